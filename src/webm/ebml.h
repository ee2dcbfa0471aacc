// EBML reading: variable-length integers (element IDs, element sizes, block
// track numbers and lace sizes) and the values of integer and float leaves.
// This is the one vint reader; the WebM writer's tests read their output
// back with it too.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vorla {

enum class VintStatus : uint8_t { Ok, NeedMore, Invalid };

struct Vint {
    VintStatus status = VintStatus::NeedMore;
    uint8_t length = 0;  // bytes the vint occupies, when Ok
    uint64_t value = 0;  // the bytes big-endian; see each reader for the marker bit
};

// Length of a vint from its first byte: 1 for 0x80..0xFF down to 8 for 0x01;
// 0 for the invalid first byte 0x00.
inline unsigned vint_length(uint8_t first) {
    return first == 0 ? 0 : unsigned(std::countl_zero(first)) + 1;
}

// Largest value a vint of `length` bytes can carry: its all-ones pattern.
inline uint64_t vint_all_ones(unsigned length) { return (uint64_t(1) << (7 * length)) - 1; }

// A vint at the front of `bytes` with its marker bit cleared (element sizes,
// block track numbers, lace sizes). All-ones is returned as it stands.
Vint read_vint(std::span<const uint8_t> bytes);

// An element ID at the front of `bytes`, marker bit kept; 1 to 4 bytes, a
// first byte below 0x10 is invalid.
Vint read_element_id(std::span<const uint8_t> bytes);

// An element size at the front of `bytes`; `unknown` is set for the
// all-ones pattern of its length.
struct ElementSize {
    Vint vint;
    bool unknown = false;
};
ElementSize read_element_size(std::span<const uint8_t> bytes);

// Unsigned-integer leaf data: big-endian, empty is 0; nullopt above 8 bytes.
std::optional<uint64_t> ebml_read_uint(std::span<const uint8_t> data);

// Float leaf data: big-endian IEEE 754 double (8 bytes) or single (4 bytes,
// widened); nullopt for any other length.
std::optional<double> ebml_read_float(std::span<const uint8_t> data);

// String and UTF-8 leaf data: the bytes before the first NUL. EBML lets a
// writer pad a string with NULs (some end every CodecID with one), so
// "V_VP8\0" and "V_VP8" are the same value.
std::span<const uint8_t> ebml_string_bytes(std::span<const uint8_t> data);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool utf8_valid(std::span<const uint8_t> bytes);

}  // namespace vorla
