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
    Mp3 = 8,  // reader only: `mp4a` whose `esds` names MPEG-1/2 audio
    // ProRes: a visual sample entry named by its four-cc, no configuration box.
    ProResProxy = 9,    // "apco"
    ProResLt = 10,      // "apcs"
    ProRes422 = 11,     // "apcn"
    ProResHq = 12,      // "apch"
    ProRes4444 = 13,    // "ap4h"
    ProRes4444Xq = 14,  // "ap4x"
};

// Kinds 4 and 5 are audio, and the reader's Mp3.
inline bool mp4_kind_is_audio(Mp4CodecKind k) {
    return k == Mp4CodecKind::Aac || k == Mp4CodecKind::Opus || k == Mp4CodecKind::Mp3;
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
