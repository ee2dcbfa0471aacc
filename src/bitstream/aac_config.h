// The MPEG-4 AudioSpecificConfig, as MP4 `esds` descriptors and Matroska
// CodecPrivate carry it: its leading fields read (audio object type,
// sampling rate, channel configuration), and the plain AAC-LC configuration
// built from a sample rate and a channel count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// For tracks whose configuration the host did not give: an AAC-LC
// configuration of audio object type 2, then the sampling-frequency index of the rate (one of
// the thirteen standard rates) or index 15 followed by the rate in 24 bits
// (saturated), then the channel configuration: 1 to 6 channels as
// themselves, 8 as configuration 7, an unknown count (0) as stereo; 7 or more
// than 8 channels as configuration 0, which leaves the layout to the program
// config element in the stream. GASpecificConfig: 1024-sample frames, no core coder, no
// extension. Two bytes, or five with an explicit rate.
std::vector<uint8_t> build_aac_lc_config(uint32_t sample_rate, uint32_t channels);

}  // namespace vorla
