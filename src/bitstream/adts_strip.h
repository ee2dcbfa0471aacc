// Removal of an ADTS header from one AAC frame, with the AudioSpecificConfig
// its fields describe.
#pragma once

#include <span>

#include "bitstream/nal.h"

namespace vorla {

// A frame behind a complete ADTS header (7 bytes, 9 with CRC) comes back
// without it, with a 2-byte AudioSpecificConfig; anything else comes back as
// a copy without one. The header alone decides: everything after it is the
// frame, whatever its frame_length field says (0, or past the end).
ConvertedUnit adts_to_raw_aac(std::span<const uint8_t> frame);

// The length of the ADTS header at the front of `frame` and the
// AudioSpecificConfig of its fields, or 0 when the bytes do not start one;
// as above, frame_length is not looked at.
size_t adts_strip_header(std::span<const uint8_t> frame, uint8_t (&asc)[2]);

// How many ADTS frames `bytes` holds when it is nothing but whole frames
// back to back, ending exactly at its end (an MPEG-TS PES often carries
// several); 0 when it is anything else.
size_t adts_frame_count(std::span<const uint8_t> bytes);

}  // namespace vorla
