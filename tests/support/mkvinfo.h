// Test support: the frames of a Matroska file as mkvinfo lists them, and
// their tracks' CodecPrivate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/tools.h"

namespace vt {

// One frame of a SimpleBlock or of a BlockGroup's Block, in file order.
struct MkvFrame {
    uint64_t track = 0;
    int64_t timestamp_ns = 0;
    bool keyframe = false;         // SimpleBlock: its key flag; group: no ReferenceBlock
    bool has_duration = false;     // group with BlockDuration
    int64_t duration_ns = 0;
    size_t size = 0;
};

// `mkvinfo -v -v` over the file.
std::vector<MkvFrame> mkvinfo_frames(const std::string& path);
// Byte positions of the Cluster elements' IDs.
std::vector<size_t> mkvinfo_cluster_positions(const std::string& path);

// Each TrackEntry's CodecPrivate (empty when it has none), in track order.
std::vector<Bytes> mkvinfo_codec_private(const std::string& path);

}  // namespace vt
