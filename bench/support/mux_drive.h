// One packet list for both sides of a mux benchmark, and the vorla side's
// push-and-poll loop through the C interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorla/vorla.h"

namespace vb {

struct MuxPacket {
    int stream = 0;  // libav stream index; vorla track id = stream + track_base
    int64_t pts = 0, dts = 0, duration = 0;
    bool keyframe = false;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Pushes every packet into a begun muxer, polling (and freeing) after each,
// flushes, polls, closes the muxer and returns the number of bytes polled.
size_t vorla_mux_all(vorla_muxer* m, const std::vector<MuxPacket>& packets, uint32_t track_base);

}  // namespace vb
