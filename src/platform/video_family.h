// The video codec families of the platform layer: what decides how samples
// and parameter sets are carried, and the picture an encoder takes.
#pragma once

#include <cstdint>

#include "bitstream/nal.h"

namespace vorla::platform {

enum class VideoFamily : uint8_t { H264, Hevc, Av1, Vp9, ProRes };

// The planes an encoder takes; NV12 goes in as it is, the others through
// libswscale.
enum class EncoderPicture : uint8_t { Nv12, Yuv420p, Yuv422p10, Yuv444p10 };

// H.264 and HEVC: NAL units behind lengths, parameter sets in the
// description.
inline bool has_parameter_sets(VideoFamily family) {
    return family == VideoFamily::H264 || family == VideoFamily::Hevc;
}

// The NAL syntax of a family with parameter sets.
inline NalCodec nal_codec(VideoFamily family) {
    return family == VideoFamily::H264 ? NalCodec::H264 : NalCodec::Hevc;
}

}  // namespace vorla::platform
