// AV1 open bitstream units (OBUs) as temporal units and the configOBUs of
// an av1C carry them, and the largest frame a sequence header allows
// (max_frame_width_minus_1 + 1 by max_frame_height_minus_1 + 1): what a
// decoder sizes its pictures by before any frame is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bitstream/picture_size.h"

namespace vorla {

// The maximum frame size a sequence_header_obu payload states; nullopt when
// the payload ends before it.
std::optional<PictureSize> av1_sequence_header_size(std::span<const uint8_t> payload);

// The sizes stated by every sequence header among `obus` (OBUs one after
// the other, each with its size field or, for the last, without one). The
// walk stops at the first OBU header that is not one or runs past the end.
std::vector<PictureSize> av1_stated_sizes(std::span<const uint8_t> obus);

// The configOBUs of an av1C body: the bytes after its 4 fixed ones.
inline std::span<const uint8_t> av1c_config_obus(std::span<const uint8_t> av1c) {
    return av1c.size() > 4 ? av1c.subspan(4) : std::span<const uint8_t>{};
}

}  // namespace vorla
