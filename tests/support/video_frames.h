// Raw NV12 clips made by ffmpeg at test time, a clip through an encode
// session, decoding files back to NV12 with ffmpeg, and the PSNR between two
// clips.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/tools.h"

namespace vt {

struct Nv12Clip {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t frames = 0;
    Bytes bytes;  // frames x frame_size() bytes
    size_t frame_size() const { return size_t(width) * height * 3 / 2; }
    const uint8_t* frame(size_t i) const { return bytes.data() + i * frame_size(); }
};

// `frames` pictures of ffmpeg's lavfi `source` (testsrc2 by default) at 30
// frames per second, as `-pix_fmt nv12 -f rawvideo`.
Nv12Clip make_nv12_clip(uint32_t width, uint32_t height, size_t frames,
                        const std::string& source = "testsrc2");

// Encodes `clip` through the C interface's auto encoder and encode session
// (`codec`, time base num/den, `keyframe_interval`, `bitrate`), frame i at
// pts(i) lasting duration(i); the whole file. Every call must succeed.
Bytes encode_session_file(const Nv12Clip& clip, uint32_t codec, uint64_t num, uint32_t den,
                          uint32_t keyframe_interval, uint32_t bitrate, const std::function<int64_t(size_t)>& pts,
                          const std::function<int64_t(size_t)>& duration);

// ffmpeg decodes `path` (demuxed as `input_format` when given) to NV12.
// Its standard error, with -v error, goes to `log` when given.
Bytes ffmpeg_decode_nv12(const std::string& path, std::string* log = nullptr,
                         const std::string& input_format = "");

// PSNR in dB over every byte of two equally long clips; 100 when equal.
double psnr(const Bytes& a, const Bytes& b);

}  // namespace vt
