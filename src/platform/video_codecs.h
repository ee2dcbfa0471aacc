// The one table of the platform's video codec types, for both directions:
// the library's codec, the family that decides how samples and parameter
// sets are carried, the libavcodec encoder (none for AV1 and VP9, decoded
// only) with the picture it takes and its ProRes profile, the decoder, and
// the sample-description extension atom that carries the configuration
// record of AV1 and VP9.
#pragma once

#include <cstdint>

#include "base/media.h"
#include "platform/core_media.h"
#include "platform/video_family.h"

namespace vorla::platform {

struct VideoCodec {
    CodecId codec;
    CMVideoCodecType type;
    VideoFamily family;
    const char* encoder;  // nullptr: decoded only
    EncoderPicture picture;
    int prores_profile;  // -1 unless ProRes
    const char* decoder;
    const char* config_atom;  // nullptr: none (parameter sets, or nothing)
};

inline constexpr VideoCodec kVideoCodecs[] = {
    {CodecId::H264, kCMVideoCodecType_H264, VideoFamily::H264, "libx264", EncoderPicture::Nv12, -1, "h264", nullptr},
    {CodecId::Hevc, kCMVideoCodecType_HEVC, VideoFamily::Hevc, "libx265", EncoderPicture::Yuv420p, -1, "hevc", nullptr},
    {CodecId::Av1, kCMVideoCodecType_AV1, VideoFamily::Av1, nullptr, EncoderPicture::Nv12, -1, "libdav1d", "av1C"},
    {CodecId::Vp9, kCMVideoCodecType_VP9, VideoFamily::Vp9, nullptr, EncoderPicture::Nv12, -1, "vp9", "vpcC"},
    {CodecId::ProResProxy, kCMVideoCodecType_AppleProRes422Proxy, VideoFamily::ProRes, "prores_ks",
     EncoderPicture::Yuv422p10, 0, "prores", nullptr},
    {CodecId::ProResLt, kCMVideoCodecType_AppleProRes422LT, VideoFamily::ProRes, "prores_ks",
     EncoderPicture::Yuv422p10, 1, "prores", nullptr},
    {CodecId::ProRes422, kCMVideoCodecType_AppleProRes422, VideoFamily::ProRes, "prores_ks",
     EncoderPicture::Yuv422p10, 2, "prores", nullptr},
    {CodecId::ProResHq, kCMVideoCodecType_AppleProRes422HQ, VideoFamily::ProRes, "prores_ks",
     EncoderPicture::Yuv422p10, 3, "prores", nullptr},
    {CodecId::ProRes4444, kCMVideoCodecType_AppleProRes4444, VideoFamily::ProRes, "prores_ks",
     EncoderPicture::Yuv444p10, 4, "prores", nullptr},
    {CodecId::ProRes4444Xq, kCMVideoCodecType_AppleProRes4444XQ, VideoFamily::ProRes, "prores_ks",
     EncoderPicture::Yuv444p10, 5, "prores", nullptr},
};

// The row of a codec type, or nullptr.
inline const VideoCodec* video_codec_of_type(CMVideoCodecType type) {
    for (const auto& row : kVideoCodecs)
        if (row.type == type) return &row;
    return nullptr;
}

// The row of a library codec, or nullptr.
inline const VideoCodec* video_codec_of(CodecId codec) {
    for (const auto& row : kVideoCodecs)
        if (row.codec == codec) return &row;
    return nullptr;
}

// How a format description's parameter sets are read, for a family that
// has them (H.264 or HEVC).
using ParameterSetReader = OSStatus (*)(CMFormatDescriptionRef desc, size_t index, const UInt8** pointer,
                                        size_t* size, size_t* count, int* nal_length);
inline ParameterSetReader parameter_set_reader(VideoFamily family) {
    return family == VideoFamily::H264 ? &CMVideoFormatDescriptionGetH264ParameterSetAtIndex
                                       : &CMVideoFormatDescriptionGetHEVCParameterSetAtIndex;
}

}  // namespace vorla::platform
