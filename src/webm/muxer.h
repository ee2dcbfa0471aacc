// Live-style WebM writing into memory: EBML header, a Segment of unknown
// size, Info, Tracks, then Clusters of SimpleBlocks. The open Cluster is
// written straight into the output buffer's held tail, behind room for its
// header; when it closes, its ID and exact size go into that room and it
// becomes visible. Nothing visible is ever patched, so output can be taken
// away while muxing goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/container_error.h"
#include "base/media.h"
#include "base/output_buffer.h"
#include "base/track_index.h"
#include "webm/codec_table.h"
#include "base/shared_bytes.h"
#include "webm/track_entry.h"

namespace vorla {

enum class WebmMuxErrorKind : uint8_t {
    ZeroTrackNumber = 0,
    DuplicateTrack = 1,
    TrackNotFound = 2,
    // A timestamp below -32768: no block of a Cluster at 0 can express it.
    TimestampOutOfRange = 3,
};

// value: the track number, or the timestamp's bits.
using WebmMuxError = FormatError<WebmMuxErrorKind>;

inline constexpr uint64_t kWebmBlockLimit = 32;

struct WebmMuxer {
    std::vector<TrackEntry> tracks;
    TrackIndex by_number;  // track number -> position in `tracks`
    bool cluster_open = false;
    int64_t cluster_timecode = 0;
    // Visible: the header and closed Clusters. Held: the open Cluster.
    OutputBuffer output;
    uint64_t timecode_scale = 1000000;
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
// Makes the open Cluster, if it holds a block, visible with its exact size
// and leaves none open.
void webm_close_cluster(WebmMuxer& m);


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
// The same for a payload the caller still owns: it is read during the call
// only, so the C interface writes a pushed packet's bytes straight into the
// open Cluster without a copy of its own.
std::optional<ContainerError> webm_muxer_push_frame(WebmPayload& p, uint32_t track_id, int64_t pts,
                                                    bool keyframe, std::span<const uint8_t> data);
// The writer's pending output (the open Cluster stays held until it
// closes); none before begin.
OutputBuffer* webm_muxer_output(WebmPayload& p);
void webm_muxer_flush(WebmPayload& p);

}  // namespace vorla
