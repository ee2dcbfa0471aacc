// libavformat reading from memory, for side-by-side measurements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/synthetic_av.h"

struct AVFormatContext;
struct AVPacket;
struct AVStream;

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

// New streams of `fmt` with a time base of 1/`time_base_den` and the codec
// configuration (when given) as extradata: video of width x height, stereo
// audio at sample_rate (frame_size samples a frame, 0 when not fixed).
// `codec_id` is an AVCodecID.
AVStream* add_video_stream(AVFormatContext* fmt, int codec_id, int time_base_den, int width, int height,
                           const uint8_t* config = nullptr, size_t config_len = 0);
AVStream* add_audio_stream(AVFormatContext* fmt, int codec_id, int time_base_den, int sample_rate, int frame_size,
                           const uint8_t* config = nullptr, size_t config_len = 0);

// libav_mux_to_memory of synthetic packets: stream 0 video and 1 audio (or
// 0 alone when `fmt` has one stream), pts = dts = time(p), duration
// duration(p) when that is given.
size_t libav_mux_packets(AVFormatContext* fmt, const std::vector<std::pair<std::string, std::string>>& options,
                         const std::vector<SyntheticPacket>& packets, int64_t (*time)(const SyntheticPacket&),
                         int64_t (*duration)(const SyntheticPacket&) = nullptr);

}  // namespace vb
