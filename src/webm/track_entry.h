// One track as a Tracks element describes it: what the WebM reader collects
// and what the writer writes.
#pragma once

#include <cstdint>
#include <string>

#include "base/shared_bytes.h"

namespace vorla {

struct TrackEntry {
    std::string codec_id;
    uint64_t track_number = 0;
    SharedBytes codec_private;  // empty when absent
    double sampling_frequency = 8000.0;
    uint32_t pixel_width = 0;
    uint32_t pixel_height = 0;
    uint32_t channels = 1;
    uint8_t track_type = 0;  // 1 video, 2 audio
};

}  // namespace vorla
