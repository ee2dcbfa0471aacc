// Push demuxer for progressive and fragmented MP4. Bytes arrive in file
// order; complete `moov` and `moof` boxes are read, an `mdat` is read as
// its bytes arrive, and the rest are stepped over as their bytes arrive,
// never buffered. Progressive samples come out in file order across the
// tracks, each as soon as its bytes are buffered; a fragment's samples come
// out run after run, in `trun` order, each as soon as its bytes in the
// `mdat` after their `moof` are buffered (the `moof` says where every one
// lies), so only samples still incomplete are held, never a whole `mdat`.
// The two kinds come out in file order too: a movie box's samples before
// the fragments that follow them.
//
// Nothing is copied before the poll: a queued packet is a view of the input
// segments that hold its bytes (samples located together are queued as one
// entry and read record by record), and input no queued or pending sample
// needs is dropped as the walk passes it. Progressive sample tables are
// walked by cursors, so state grows with the table bytes, never with
// declared counts. An `mdat` before the movie box is kept once, as a view
// of the input segments it arrived in. A poll copies one payload into the
// caller's block and decrypts it there, with the key that was set when it
// was queued.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/byte_queue.h"
#include "base/media.h"
#include "mp4/cenc.h"
#include "mp4/fragment.h"
#include "mp4/moov.h"
#include "mp4/progressive.h"

namespace vorla {

// A track with samples or protection: how its samples are found and
// decrypted. Tracks with neither are their stream description alone.
struct Mp4Media {
    uint32_t track_id = 0;
    TrackMedia m;
};

// Progressive samples located together: after passing over `skip`
// samples whose bytes never come, the next `count` samples of the walk in
// file order (of any tracks), their bytes in the entry's `bytes` at their
// file offsets.
struct ProgressiveRun {
    uint64_t skip = 0;
    uint64_t count = 0;
};

// An `mdat` payload (as much of it as has arrived) that progressive samples
// described later may need.
struct KeptMdat {
    QueuedBytes payload;
    uint64_t file_offset = 0;
};

// The runs of one `moof`, shared by the entries that read them: their
// spans point into `moof`, a copy of the box that keeps their bytes apart
// from the input.
struct QueuedFragment {
    SharedBytes moof;
    std::vector<FragmentRun> runs;
    // The `senc` entries of the runs that have any, by run.
    std::vector<std::pair<size_t, SencTable>> senc;
};

// The fragment whose `mdat` is arriving: its runs are located in order,
// sample after sample, as their bytes come. `next` is the sample to locate
// next (read from `at`; `after` is past it), the first of the run that lies
// inside the `mdat` payload.
struct ActiveFragment {
    std::shared_ptr<const QueuedFragment> fragment;
    size_t run = 0;    // the run being located
    RunCursor at;      // its next sample
    RunCursor after;   // past it
    TrunSample next;
    uint64_t next_start = 0;  // file offset of `next`'s data
    bool has_next = false;    // false once every run has ended
    uint64_t dts = 0;  // `next`'s decode time
    bool started = false;  // whether `dts` holds the run's base yet
    uint64_t mdat_offset = 0, mdat_end = 0;  // file offsets of the `mdat` payload
    // Per `trun` of the runs, in order: the lowest data start of the truns
    // from it on that lies inside the payload, and where each run's truns
    // begin among them.
    std::vector<uint64_t> low;
    std::vector<size_t> first_trun;
};

// How a sample is decrypted: with the key set when it was queued, when its
// track is protected.
struct SampleKey {
    std::shared_ptr<const HeldKey> key;  // nullptr: copied as it stands
    const TrackProtection* protection = nullptr;
};

// One queued entry: samples of a fragment run (`fragment` set), or progressive
// samples. Their bytes are in `bytes`, at their file offsets from
// `bytes_offset`.
struct Mp4Output {
    QueuedBytes bytes;
    uint64_t bytes_offset = 0;
    std::shared_ptr<const HeldKey> key;  // the key set when they were queued
    // Samples [cursor.sample, end) of run `run` of `fragment`.
    std::shared_ptr<const QueuedFragment> fragment;
    size_t run = 0;
    const SencTable* senc = nullptr;  // the run's, when it has one
    RunCursor cursor;
    uint32_t end = 0;
    uint64_t dts = 0;
    uint64_t mdat_offset = 0;  // where offsets counted from the `mdat` start
    ProgressiveRun progressive;
};

// The next packet with its payload still in retained input.
struct Mp4Ready {
    Packet packet;      // payload: empty; the bytes are `bytes`
    QueuedBytes bytes;  // a view, to be copied out
    std::optional<SencEntry> entry;  // views of the track's or the run's `senc` table
    SampleKey key;
    std::shared_ptr<const QueuedFragment> hold;  // keeps `entry` alive
};

struct Mp4Demuxer {
    // One stream per track of the movie box whose sample entry names a codec
    // of the library, in `trak` order.
    std::vector<StreamInfo> streams;
    bool movie = false;  // a movie box with tracks was read
    std::vector<Mp4Media> media;
    // (track id, position in `media`, kNoMedia or kNoStream), by id; of
    // several tracks with one id, the first with a stream in `trak` order
    // counts, else the first.
    std::vector<std::pair<uint32_t, uint32_t>> track_index;
    std::vector<TrackExtends> extends;
    ByteQueue input;        // its first byte is at file offset input.consumed_total() + bypassed
    size_t parse_pos = 0;   // next top-level box, from the first byte of input
    bool open_end = false;  // the walk stands at a box that runs to the end of the file
    // The walk stands at a box whose end is not buffered (or never moves on
    // from one): every buffered byte past it is that box's.
    bool waiting = false;
    // Bytes of a stepped-over box that were dropped before they reached the
    // input, and the file offset where that box ends.
    uint64_t bypassed = 0;
    uint64_t skip_end = 0;
    std::deque<Mp4Output> output;
    // The progressive samples in file order twice: `walk` as far as their
    // bytes are located, `reader` as far as they are polled.
    ProgressiveWalk walk;
    ProgressiveWalk reader;
    uint64_t skipped = 0;  // samples `walk` passed over since the last entry
    // File offset where the movie box starts: a progressive sample before
    // it lies in an `mdat` kept before the movie or nowhere.
    uint64_t movie_start = 0;
    std::vector<KeptMdat> kept;
    // An `mdat` before any movie box is kept as its bytes arrive: `keep_end`
    // is the file offset where it ends.
    uint64_t keep_end = 0;
    // The runs of the last `moof`, waiting for its `mdat` (nullptr: none).
    std::shared_ptr<QueuedFragment> fragment;
    std::optional<ActiveFragment> active;
    // Where each track's next fragment starts without a `tfdt`.
    std::unordered_map<uint32_t, uint64_t> fragment_next_dts;
    DecryptionKey key;
    CencCipher cipher;
};

constexpr uint32_t kNoMedia = UINT32_MAX;
// A track whose sample entry names no codec of the library: no stream, and
// its samples are passed over.
constexpr uint32_t kNoStream = UINT32_MAX - 1;

void mp4_demuxer_push_bytes(Mp4Demuxer& d, std::span<const uint8_t> bytes);
// Sets or clears the key for packets queued from now on; the cipher context
// is wiped either way.
void mp4_demuxer_set_key(Mp4Demuxer& d, std::optional<std::span<const uint8_t, 16>> key);
std::optional<Mp4Ready> mp4_demuxer_next(Mp4Demuxer& d);
// Copies the payload into `dst` (bytes.size() bytes) and decrypts
// it there; anything but a clean decryption marks the packet discarded.
void mp4_demuxer_finish(Mp4Demuxer& d, Mp4Ready& ready, uint8_t* dst);
// Both, into a fresh block.
std::optional<Packet> mp4_demuxer_poll_packet(Mp4Demuxer& d);
// The media of the first track of `track_id`; nullptr when there is no such
// track or it has no media.
const Mp4Media* mp4_media_by_id(const Mp4Demuxer& d, uint32_t track_id);
// Whether the movie's track of `track_id` gives no stream, so that its
// fragments are passed over.
bool mp4_track_passed_over(const Mp4Demuxer& d, uint32_t track_id);

}  // namespace vorla
