// Block and SimpleBlock data: track number, relative timecode, flags and
// the frames, unpacked from any of the four lacing modes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/shared_bytes.h"

namespace vorla {

struct ParsedBlock {
    std::vector<SharedBytes> frames;  // each holds its own copy
    uint64_t track_number = 0;
    int64_t timestamp = 0;  // cluster timecode + relative timecode, saturating
    uint8_t flags = 0;
};

inline constexpr uint8_t kBlockKeyframe = 0x80;

// Parses the data of one Block or SimpleBlock element in a cluster whose
// timecode is `cluster_timecode`. Nullopt for a malformed block.
std::optional<ParsedBlock> webm_parse_block(std::span<const uint8_t> data,
                                            uint64_t cluster_timecode);

}  // namespace vorla
