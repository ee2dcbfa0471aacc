// Removal of an ADTS header from one AAC frame, with the AudioSpecificConfig
// its fields describe.
#pragma once

#include <span>

#include "bitstream/nal.h"

namespace vorla {

// A frame behind a complete ADTS header (7 bytes, 9 with CRC) comes back
// without it, with a 2-byte AudioSpecificConfig; anything else comes back as
// a copy without one.
ConvertedUnit adts_to_raw_aac(std::span<const uint8_t> frame);

// The header length of an ADTS frame at the front of `frame` and its
// AudioSpecificConfig, or 0 when the bytes do not start one.
size_t adts_strip_header(std::span<const uint8_t> frame, uint8_t (&asc)[2]);

}  // namespace vorla
