// The one table between the library's video codecs and the platform's codec
// four-ccs, for the encoder and the decoder. AV1 and VP9 are decoded only.
#pragma once

#include <optional>

#include "base/media.h"
#include "platform/video_toolbox.h"

namespace vorla {

struct VideoToolboxCodec {
    CodecId codec;
    platform::CMVideoCodecType type;
    bool encodes;
};

inline constexpr VideoToolboxCodec kVideoToolboxCodecs[] = {
    {CodecId::H264, platform::kCMVideoCodecType_H264, true},
    {CodecId::Hevc, platform::kCMVideoCodecType_HEVC, true},
    {CodecId::Av1, platform::kCMVideoCodecType_AV1, false},
    {CodecId::Vp9, platform::kCMVideoCodecType_VP9, false},
    {CodecId::ProResProxy, platform::kCMVideoCodecType_AppleProRes422Proxy, true},
    {CodecId::ProResLt, platform::kCMVideoCodecType_AppleProRes422LT, true},
    {CodecId::ProRes422, platform::kCMVideoCodecType_AppleProRes422, true},
    {CodecId::ProResHq, platform::kCMVideoCodecType_AppleProRes422HQ, true},
    {CodecId::ProRes4444, platform::kCMVideoCodecType_AppleProRes4444, true},
    {CodecId::ProRes4444Xq, platform::kCMVideoCodecType_AppleProRes4444XQ, true},
};

// The four-cc of a codec the platform decodes (or, with `encoding`, encodes).
inline std::optional<platform::CMVideoCodecType> videotoolbox_codec_type(CodecId codec,
                                                                         bool encoding) {
    for (const auto& row : kVideoToolboxCodecs)
        if (row.codec == codec && (row.encodes || !encoding)) return row.type;
    return std::nullopt;
}

}  // namespace vorla
