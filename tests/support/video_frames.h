// Raw NV12 clips made by ffmpeg at test time, decoding files back to NV12
// with ffmpeg, and the PSNR between two clips.
#pragma once

#include <cstdint>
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

// ffmpeg decodes `path` (demuxed as `input_format` when given) to NV12.
// Its standard error, with -v error, goes to `log` when given.
Bytes ffmpeg_decode_nv12(const std::string& path, std::string* log = nullptr,
                         const std::string& input_format = "");

// PSNR in dB over every byte of two equally long clips; 100 when equal.
double psnr(const Bytes& a, const Bytes& b);

}  // namespace vt
