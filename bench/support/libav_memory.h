// libavformat reading from memory, for side-by-side measurements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct AVFormatContext;
struct AVPacket;

namespace vb {

// Demuxes `bytes` as `format` (e.g. "aac", "mp4", "webm") through a custom
// AVIOContext and an av_read_frame loop; returns the number of packets.
// `options` are demuxer options (e.g. {"decryption_key", hex}).
size_t libav_demux_all(const std::vector<uint8_t>& bytes, const char* format,
                       const std::vector<std::pair<std::string, std::string>>& options = {});

// Writes through `fmt` (an output context whose streams are set up) into
// memory, live-style: the output is not seekable. `next` fills the packet
// and answers false when there are no more. Frees `fmt`; returns the number
// of bytes written.
size_t libav_mux_to_memory(AVFormatContext* fmt,
                           const std::vector<std::pair<std::string, std::string>>& options,
                           const std::function<bool(AVPacket*)>& next);

}  // namespace vb
