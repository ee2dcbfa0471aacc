// The leading fields of an MPEG-4 AudioSpecificConfig: audio object type,
// sampling rate and channel configuration, as MP4 `esds` descriptors and
// Matroska CodecPrivate carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vorla {

struct AacConfig {
    // audioObjectType, escape 31 resolved (32 and above); with explicit SBR
    // or PS signalling, the core object type that follows it.
    uint8_t object_type = 0;
    uint32_t sample_rate = 0;   // the core rate, table entry or explicit 24-bit value
    uint8_t channel_configuration = 0;
    uint16_t channels = 0;      // from the configuration; 0 when it is 0 or reserved
    // Explicit SBR or PS signalling (object type 5 or 29): the rate the
    // decoder outputs after SBR, 0 without it.
    uint32_t extension_sample_rate = 0;
};

// Reads the fields above; none when the bytes end first or the rate index
// is reserved.
std::optional<AacConfig> parse_aac_config(std::span<const uint8_t> asc);

}  // namespace vorla
