// Packets and codec configurations read by ffprobe with their bytes
// (-show_data), to feed files made by ffmpeg into our writers and to compare
// what ffmpeg's own muxers wrote.
#pragma once

#include <string>
#include <vector>

#include "support/tools.h"

namespace vt {

struct DataPacket {
    int stream_index = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    bool has_pts = false;
    bool has_dts = false;
    bool keyframe = false;
    Bytes data;
};

// Every packet of the file in file order, with its payload.
std::vector<DataPacket> ffprobe_packets_with_data(const std::string& path);
// The extradata of one stream (an avcC, hvcC, AudioSpecificConfig...).
Bytes ffprobe_extradata(const std::string& path, int stream_index);

}  // namespace vt
