// Push demuxer for progressive and fragmented MP4. Bytes arrive in file
// order; complete top-level boxes are acted on (`moov`, `moof`, `mdat`), the
// rest are stepped over as their bytes arrive, never buffered. Progressive samples come out track after track as
// soon as their bytes are buffered; fragment samples when the `mdat` after
// their `moof` is complete.
//
// Nothing is copied before the poll: a queued packet is a view of the input
// block that holds its bytes (a fragment run is queued as one entry and read
// record by record, and so is each batch of progressive samples located
// together), and input no queued or pending sample needs is dropped as the
// walk passes it. Progressive sample tables are walked by cursors, so state
// grows with the table bytes, never with declared counts. An `mdat` before
// the movie box is kept once, in blocks filled as it arrives. A poll copies one payload into the caller's block
// and decrypts it there, with the key that was set when it was queued.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_queue.h"
#include "base/media.h"
#include "mp4/cenc.h"
#include "mp4/fragment.h"
#include "mp4/moov.h"
#include "mp4/track_info.h"

namespace vorla {

// One track of the movie: what the stream list shows and how its samples
// are decrypted.
struct Mp4Track {
    TrackInfo info;
    std::optional<TrackProtection> protection;  // an encrypted entry with a valid `tenc`
    SencTable senc;                             // progressive samples, by sample index
    TrackSamples samples;                       // progressive sample tables and edits
};

// Progressive samples of one track located together: `count` samples from
// `cursor`, their bytes in `bytes`, at their file offsets from
// `bytes_offset`, or one after another (`packed`) when they were copied out
// of the input to wait for their turn.
struct ProgressiveRun {
    uint32_t track = 0;  // position in Mp4Demuxer::tracks
    EditCursor cursor;
    uint64_t count = 0;
    SharedBytes bytes;
    uint64_t bytes_offset = 0;
    bool packed = false;
    size_t packed_pos = 0;
};

// Where the walk over a track's samples stands.
struct ProgressiveTrack {
    EditCursor next;  // the first sample whose bytes are not located yet
    bool located_all = false;
    // Runs located while an earlier track still goes out.
    std::deque<ProgressiveRun> waiting;
};

// An `mdat` payload that progressive samples described later may need.
struct KeptMdat {
    SharedBytes payload;
    uint64_t file_offset = 0;
};

// A fragment run waiting for (or reading from) its `mdat`: the run's spans
// point into `moof`, which keeps their bytes.
struct QueuedRun {
    FragmentRun run;
    SharedBytes moof;
    SencTable senc;
    const Mp4Track* track = nullptr;  // nullptr: no track of this id
};

// How a queued sample is decrypted, fixed when it is queued.
struct SampleKey {
    std::shared_ptr<const HeldKey> key;  // nullptr: copied as it stands
    const TrackProtection* protection = nullptr;
};

// One queued packet, or the samples of a fragment run still to read.
struct Mp4Output {
    // A run: samples [cursor.sample, count) of `run`, data in `mdat`.
    std::shared_ptr<const QueuedRun> run;
    RunCursor cursor;
    uint32_t count = 0;
    uint64_t dts = 0;
    SharedBytes mdat;
    uint64_t mdat_offset = 0;  // file offset of mdat.data()[0]
    // Progressive samples, read one by one at the poll.
    std::unique_ptr<ProgressiveRun> progressive;
    // A single packet: payload is a view of retained input.
    Packet packet;
    std::optional<SencEntry> entry;  // views of the track's or the run's `senc` table
    SampleKey key;
};

// The next packet with its payload still in retained input.
struct Mp4Ready {
    Packet packet;  // payload: a view, to be copied out
    std::optional<SencEntry> entry;  // views of the track's or the run's `senc` table
    SampleKey key;
    std::shared_ptr<const QueuedRun> hold;  // keeps `entry` alive
};

struct Mp4Demuxer {
    std::vector<Mp4Track> tracks;
    std::vector<std::pair<uint32_t, uint32_t>> track_index;  // (track id, position), sorted
    std::vector<TrackExtends> extends;
    ByteQueue input;        // data()[0] is at file offset input.consumed_total() + bypassed
    size_t parse_pos = 0;   // next top-level box, from input.data()
    // Bytes of a stepped-over box that were dropped before they reached the
    // input, and the file offset where that box ends.
    uint64_t bypassed = 0;
    uint64_t skip_end = 0;
    std::deque<Mp4Output> output;
    // Progressive samples go out track after track: `head` is the track
    // whose samples go out now; later tracks' located runs wait.
    std::vector<ProgressiveTrack> progressive;  // one per track
    size_t head = 0;
    std::vector<KeptMdat> kept;
    // An `mdat` before any movie box is kept as its bytes arrive, in blocks
    // of its own, not buffered whole: `keep_end` is the file offset where it ends.
    uint64_t keep_end = 0;
    std::shared_ptr<std::vector<uint8_t>> keep_block;
    size_t keep_block_size = 0;  // of the last block; doubles up to kKeepBlock
    // Bytes of located samples that wait behind another track, moved out of
    // the input so that the input block is not held for them.
    SharedArena owed;
    std::vector<QueuedRun> fragment;
    // Where each track's next fragment starts without a `tfdt`.
    std::vector<std::pair<uint32_t, uint64_t>> fragment_next_dts;
    DecryptionKey key;
    CencCipher cipher;
};

// Size of the blocks an `mdat` before the movie box is kept in.
constexpr size_t kKeepBlock = size_t(16) << 20;

void mp4_demuxer_push_bytes(Mp4Demuxer& d, std::span<const uint8_t> bytes);
// Sets or clears the key for packets queued from now on; the cipher context
// is wiped either way.
void mp4_demuxer_set_key(Mp4Demuxer& d, std::optional<std::span<const uint8_t, 16>> key);
std::optional<Mp4Ready> mp4_demuxer_next(Mp4Demuxer& d);
// Copies the payload into `dst` (packet.payload.size() bytes) and decrypts
// it there; anything but a clean decryption marks the packet discarded.
void mp4_demuxer_finish(Mp4Demuxer& d, Mp4Ready& ready, uint8_t* dst);
// Both, into a fresh block.
std::optional<Packet> mp4_demuxer_poll_packet(Mp4Demuxer& d);
inline std::span<const Mp4Track> mp4_track_list(const Mp4Demuxer& d) { return d.tracks; }
// The track of `track_id`, nullptr when there is none.
const Mp4Track* mp4_track_by_id(const Mp4Demuxer& d, uint32_t track_id);

}  // namespace vorla
