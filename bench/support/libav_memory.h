// libavformat reading from memory, for side-by-side measurements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vb {

// Demuxes `bytes` as `format` (e.g. "aac", "mp4", "webm") through a custom
// AVIOContext and an av_read_frame loop; returns the number of packets.
size_t libav_demux_all(const std::vector<uint8_t>& bytes, const char* format);

}  // namespace vb
