// Packet payloads and codec configurations read by ffprobe, for feeding a
// real file's packets into our muxers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/tools.h"

namespace vt {

struct ProbeData {
    int stream_index = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    bool has_pts = false;  // false when ffprobe says N/A (raw streams)
    bool has_dts = false;
    bool keyframe = false;
    Bytes data;
};

// Every packet in file order with its bytes (ffprobe -show_packets -show_data).
std::vector<ProbeData> ffprobe_packet_data(const std::string& path);
// Each stream's extradata, in stream order (empty when it has none).
std::vector<Bytes> ffprobe_extradata(const std::string& path);

}  // namespace vt
