// Push-driven WebM/Matroska demuxer: an incremental EBML walk over the
// pushed bytes. Masters are entered as soon as their header is buffered;
// leaves that are read wait until they are whole; everything else is skipped
// as its bytes arrive, so it is never held.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/byte_queue.h"
#include "base/media.h"
#include "webm/block.h"
#include "webm/track_entry.h"

namespace vorla {

// A master element entered and not yet ended. Ends are stream offsets (from
// the first byte ever pushed), so dropping consumed input never moves them.
struct OpenElement {
    uint32_t id = 0;
    std::optional<uint64_t> end;  // nullopt: unknown size
};

struct TrackEntryBuilder {
    std::optional<uint64_t> track_number;
    std::optional<double> sampling_frequency;
    std::optional<std::string> codec_id;
    std::optional<uint32_t> channels;
    std::optional<SharedBytes> codec_private;
    std::optional<uint8_t> track_type;
    uint32_t pixel_width = 0;
    uint32_t pixel_height = 0;
    // A ContentEncoding (compression or encryption) was seen: the frames
    // are not the codec's own bytes, so the track gives no stream.
    bool content_encoded = false;
};

struct BlockGroupState {
    std::optional<uint64_t> duration;
    std::optional<ParsedBlock> block;
    QueuedBytes block_data;  // the Block's data, a view of the input
    bool reference_seen = false;
};

// The frames of one block still to hand out: a view of the block's data
// and the cursor of its lace.
struct WebmFrame {
    std::optional<uint64_t> duration;
    QueuedBytes data;  // one piece when the lace sizes are read from it
    LaceCursor lace;
    uint64_t track_number = 0;
    int64_t timestamp = 0;  // TimecodeScale units
    bool keyframe = false;
};

struct WebmDemuxer {
    std::vector<OpenElement> open;
    std::vector<TrackEntry> tracks;
    std::optional<TrackEntryBuilder> builder;
    std::optional<BlockGroupState> group;
    ByteQueue input;
    // Stream offset of the first unconsumed byte minus input.consumed_total(): bytes
    // of skipped elements that were dropped before they reached the input.
    uint64_t bypassed = 0;
    // Stream offset where the element being skipped ends; at or below the
    // read position when nothing is being skipped.
    uint64_t skip_end = 0;
    std::deque<WebmFrame> frames;
    uint64_t timecode_scale = 1000000;
    uint64_t cluster_timecode = 0;
    bool failed = false;
    // Built from `tracks` after a push that added one or changed the scale.
    std::vector<StreamInfo> streams;
    size_t streams_built_from = 0;     // tracks.size() when built
    uint64_t streams_scale = 1000000;  // timecode_scale when built
};

WebmDemuxer webm_demuxer_create();
// Parses as far as the bytes allow, then rebuilds `streams` when a track
// or the timecode scale changed. Cannot fail: malformed input yields fewer
// packets or none.
void webm_demuxer_push_bytes(WebmDemuxer& d, std::span<const uint8_t> bytes);
// The oldest queued frame of a track that has a stream, as a Packet whose
// payload is a view of the input (copied out by the caller).
std::optional<Packet> webm_demuxer_poll_packet(WebmDemuxer& d);

std::vector<StreamInfo> webm_tracks_to_streams(std::span<const TrackEntry> tracks, TimeBase tb);

// Bytes the demuxer holds in its input buffer (consumed or not yet).
size_t webm_demuxer_buffered_bytes(const WebmDemuxer& d);

}  // namespace vorla
