// libavformat reading from memory, for side-by-side measurements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vb {

// Demuxes `bytes` as `format` (e.g. "aac", "mp4", "webm") through a custom
// AVIOContext and an av_read_frame loop; returns the number of packets.
// `options` are demuxer options (e.g. {"decryption_key", hex}).
size_t libav_demux_all(const std::vector<uint8_t>& bytes, const char* format,
                       const std::vector<std::pair<std::string, std::string>>& options = {});

}  // namespace vb
