// The MP4 track description shared by the reader and the writer.
#pragma once

#include <cstdint>

#include "base/media.h"
#include "mp4/codec_table.h"

namespace vorla {

struct TrackInfo {
    SharedBytes codec_config;  // avcC/hvcC/av1C/vpcC payload, AudioSpecificConfig, OpusHead...
    TimeBase time_base{1, 1000};
    uint32_t track_id = 0;
    uint32_t width = 0;   // video
    uint32_t height = 0;
    uint32_t sample_rate = 0;  // audio: the configuration's, else the sample entry's
    uint16_t channels = 0;
    Mp4CodecKind kind = Mp4CodecKind::H264;
};

}  // namespace vorla
