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

}  // namespace vorla
