// Push demuxer for progressive and fragmented MP4. Bytes arrive in file
// order; complete top-level boxes are acted on (`moov`, `moof`, `mdat`), the
// rest are stepped over. Progressive samples are cut out as soon as their
// bytes are buffered, track after track; fragment samples when the `mdat`
// after their `moof` is complete. Protected samples are decrypted with the
// demuxer's key at the moment they become packets.
#pragma once

#include <cstdint>
#include <deque>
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

struct PendingSample {
    Mp4Sample sample;
    uint32_t track_id = 0;
};

// Copy of an `mdat` payload that progressive samples described later may need.
struct KeptMdat {
    SharedBytes payload;
    uint64_t file_offset = 0;
};

// A fragment run waiting for its `mdat`, with its `senc` entries.
struct QueuedRun {
    FragmentRun run;
    std::vector<SencEntry> senc;
};

struct Mp4Demuxer {
    std::vector<TrackInfo> tracks;
    std::vector<std::optional<TrackProtection>> protections;  // parallel to tracks
    std::vector<std::vector<SencEntry>> progressive_senc;     // parallel to tracks
    std::vector<TrackExtends> extends;
    ByteQueue input;        // data()[0] is at file offset input.consumed_total()
    size_t parse_pos = 0;   // next top-level box, from input.data()
    std::deque<Packet> packets;
    std::vector<PendingSample> pending;
    size_t pending_head = 0;
    std::vector<KeptMdat> kept;
    std::vector<QueuedRun> fragment;
    // Where each track's next fragment starts without a `tfdt`.
    std::vector<std::pair<uint32_t, uint64_t>> fragment_next_dts;
    DecryptionKey key;
};

void mp4_demuxer_push_bytes(Mp4Demuxer& d, std::span<const uint8_t> bytes);
std::optional<Packet> mp4_demuxer_poll_packet(Mp4Demuxer& d);
inline const std::vector<TrackInfo>& mp4_track_list(const Mp4Demuxer& d) { return d.tracks; }

}  // namespace vorla
