// Live-style WebM writing into memory: EBML header, a Segment of unknown
// size, Info, Tracks, then Clusters of SimpleBlocks, each Cluster written
// whole with its exact size once it closes. Nothing already produced is
// ever patched, so output can be taken away while muxing goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/container_error.h"
#include "base/media.h"
#include "webm/codec_table.h"
#include "webm/track_entry.h"
#include "base/shared_bytes.h"

namespace vorla {

enum class WebmMuxErrorKind : uint8_t {
    ZeroTrackNumber = 0,
    DuplicateTrack = 1,
    TrackNotFound = 2,
    // A timestamp below -32768: no block of a Cluster at 0 can express it.
    TimestampOutOfRange = 3,
};

struct WebmMuxError {
    WebmMuxErrorKind kind;
    uint64_t value = 0;  // the track number, or the timestamp's bits
};

inline constexpr uint64_t kWebmBlockLimit = 32;
inline constexpr size_t kWebmOutputResetSize = 65536;

struct WebmMuxer {
    std::vector<TrackEntry> tracks;
    bool cluster_open = false;
    int64_t cluster_timecode = 0;
    std::vector<uint8_t> output;
    std::vector<uint8_t> cluster_body;
    uint64_t timecode_scale = 1000000;
    uint64_t read_position = 0;
    uint64_t block_count = 0;
    uint64_t block_limit = kWebmBlockLimit;
};

WebmMuxer webm_muxer_new();
std::optional<WebmMuxError> webm_add_track_entry(WebmMuxer& m, TrackEntry entry);
// Appends the EBML header, the Segment header, Info and Tracks.
WebmMuxer webm_write_header(WebmMuxer m);
std::optional<WebmMuxError> webm_write_frame(WebmMuxer& m, uint64_t track_number,
                                             int64_t timestamp, bool keyframe,
                                             std::span<const uint8_t> data);
// Writes the open Cluster, if it holds a block, and leaves none open.
void webm_close_cluster(WebmMuxer& m);
// Bytes produced since the last take, and marking them taken.
std::span<const uint8_t> webm_pending_output(const WebmMuxer& m);
void webm_mark_output_taken(WebmMuxer& m);
// Appends the pending output to `out`; the count appended.
size_t webm_take_output(WebmMuxer& m, std::vector<uint8_t>& out);


// The state the generic muxer holds: a builder before begin, a writer after.
struct WebmPayload {
    std::optional<WebmMuxer> builder;
    std::optional<WebmMuxer> writer;
    std::vector<StreamInfo> streams;
};

WebmPayload webm_muxer_create();
std::optional<ContainerError> webm_muxer_add_track(WebmPayload& p, StreamInfo stream);
WebmPayload webm_muxer_begin(WebmPayload p);
std::optional<ContainerError> webm_muxer_push_packet(WebmPayload& p, const Packet& packet);
size_t webm_muxer_poll_bytes(WebmPayload& p, std::vector<uint8_t>& out);
void webm_muxer_flush(WebmPayload& p);

}  // namespace vorla
