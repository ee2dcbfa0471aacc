// CRC-32 over the polynomial 0x04C11DB7, most significant bit first, with no
// reflection and no final XOR. MPEG-2 sections start it at 0xFFFFFFFF, Ogg
// pages at 0.
#pragma once

#include <cstdint>
#include <span>

namespace vorla {

inline constexpr uint32_t kCrc32MpegInit = 0xFFFFFFFFu;
inline constexpr uint32_t kCrc32OggInit = 0;

// Continues `crc` over `bytes`.
uint32_t crc32_msb(std::span<const uint8_t> bytes, uint32_t crc);

}  // namespace vorla
