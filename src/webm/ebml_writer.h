// EBML element writing: IDs, variable-length sizes and the leaf elements the
// WebM muxer produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/byte_writer.h"

namespace vorla {

// Largest value a variable-length integer carries (eight bytes, all-ones
// excluded); larger values are written as this one.
inline constexpr uint64_t kEbmlMaxVint = (uint64_t(1) << 56) - 2;

// Shortest length n (1..8) whose 7n value bits hold v without the all-ones
// pattern that means "unknown".
size_t ebml_vint_length(uint64_t v);
// The vint of v in its shortest length (clamped to kEbmlMaxVint).
void write_ebml_vint(ByteWriter& w, uint64_t v);
// The ID's own bytes, marker included: 0xE7 is one byte, 0x1F43B675 four.
void write_ebml_id(ByteWriter& w, uint32_t id);
// ID and size of an element whose `size` content bytes follow.
void write_element_header(ByteWriter& w, uint32_t id, uint64_t size);

// ID, size byte 0x80|n, the value in its n shortest big-endian bytes (0 is
// the single byte 0x00).
void write_uint_element(ByteWriter& w, uint32_t id, uint64_t value);
// ID, size byte 0x88, the big-endian IEEE 754 double.
void write_float_element(ByteWriter& w, uint32_t id, double value);
void write_binary_element(ByteWriter& w, uint32_t id, std::span<const uint8_t> bytes);
void write_string_element(ByteWriter& w, uint32_t id, std::string_view text);

// SimpleBlock: track number vint, signed 16-bit relative timecode, flags
// (0x80 keyframe, no lacing), payload.
void write_simple_block(ByteWriter& w, uint64_t track_number, int16_t relative_timecode,
                        bool keyframe, std::span<const uint8_t> data);

}  // namespace vorla
