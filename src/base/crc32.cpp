/*
 * Computes the most-significant-bit-first CRC-32 using eight tables built at compile time. Table s
 * gives a byte's effect followed by s zero bytes, so crc32_msb folds eight input bytes per step
 * and handles the remainder one byte at a time.
 */
#include "base/crc32.h"

#include <array>

namespace vorla {

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[0][i] = c;
    }
    for (int s = 1; s < 8; ++s)
        for (uint32_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] << 8) ^ t[0][t[s - 1][i] >> 24];
    return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

uint32_t crc32_msb(std::span<const uint8_t> bytes, uint32_t crc) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    const auto& t = kTables;
    for (; n >= 8; n -= 8, p += 8) {
        // The CRC is 32 bits wide, so only the first four bytes of each group mix with it; the
        // other four index their tables directly.
        uint32_t hi = crc ^ (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
        crc = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; --n, ++p) crc = (crc << 8) ^ t[0][((crc >> 24) ^ *p) & 0xFF];
    return crc;
}

}  // namespace vorla
