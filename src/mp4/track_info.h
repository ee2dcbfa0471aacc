// The MP4 track description shared by the reader and the writer.
#pragma once

#include <cstdint>

#include "base/media.h"

namespace vorla {

enum class Mp4CodecKind : uint8_t {
    H264 = 0,
    Hevc = 1,
    Av1 = 2,
    Vp9 = 3,
    Aac = 4,
    Opus = 5,
    Kind6 = 6,  // audio kinds only the writer side carries
    Kind7 = 7,
    // ProRes: a visual sample entry named by its four-cc, no configuration box.
    ProResProxy = 8,  // "apco"
    ProResLt = 9,     // "apcs"
    ProRes422 = 10,   // "apcn"
    ProResHq = 11,    // "apch"
    ProRes4444 = 12,  // "ap4h"
    ProRes4444Xq = 13,  // "ap4x"
};

// Kinds 4 and 5 are audio.
inline bool mp4_kind_is_audio(Mp4CodecKind k) {
    return k == Mp4CodecKind::Aac || k == Mp4CodecKind::Opus;
}

struct TrackInfo {
    SharedBytes codec_config;  // avcC/hvcC/av1C/vpcC payload, AudioSpecificConfig, OpusHead...
    TimeBase time_base{1, 1000};
    uint32_t track_id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    Mp4CodecKind kind = Mp4CodecKind::H264;
};

}  // namespace vorla
