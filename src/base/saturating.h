// Saturating arithmetic for timestamps and file offsets read from input.
#pragma once

#include <cstdint>
#include <limits>

namespace vorla {

inline uint64_t sat_add_u64(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline int64_t sat_add_i64(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

inline int64_t sat_sub_i64(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// A file offset plus a signed displacement, kept within [0, 2^64 - 1].
inline uint64_t sat_offset(uint64_t base, int64_t delta) {
    if (delta >= 0) return sat_add_u64(base, uint64_t(delta));
    uint64_t back = uint64_t(-(delta + 1)) + 1;
    return back > base ? 0 : base - back;
}

inline uint64_t sat_mul_u64(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline int64_t sat_mul_i64(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
}

// Narrowing that clamps instead of wrapping.
inline uint32_t sat_u32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); }

template <class T>
inline T clamp_i64(int64_t v, int64_t lo, int64_t hi) {
    return T(v < lo ? lo : v > hi ? hi : v);
}

// An unsigned count or tick total as a signed timestamp, at most 2^63 - 1.
inline int64_t clamp_to_i64(uint64_t v) {
    return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : int64_t(v);
}

// Rescaling of timestamps, for the two roundings the formats fix. Operands
// are 64-bit, so each product is exact in 128 bits.

// n / d rounded toward zero, clamped to the int64 range; 0 when d is 0.
inline int64_t div_toward_zero_i64(__int128 n, __int128 d) {
    if (d == 0) return 0;
    const __int128 q = n / d;
    if (q > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (q < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return int64_t(q);
}

// v x mul / div rounded toward zero, clamped to the int64 range; 0 when div
// is 0. Exact: v x mul always fits in 128 bits, and so does a divisor made
// of a 64-bit and a 32-bit factor.
inline int64_t rescale_toward_zero(int64_t v, uint64_t mul, __int128 div) {
    return div_toward_zero_i64(__int128(v) * mul, div);
}

// a x b / c rounded to nearest (halves up), at most 2^63 - 1; 0 when c is 0.
inline int64_t mul_div_nearest_u64(uint64_t a, uint64_t b, uint64_t c) {
    if (c == 0) return 0;
    const unsigned __int128 q = ((unsigned __int128)a * b + c / 2) / c;
    return q > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : int64_t(q);
}

}  // namespace vorla
