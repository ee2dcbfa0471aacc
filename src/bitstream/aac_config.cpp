/*
 * Reads the leading fields of an AudioSpecificConfig bit by bit and writes a plain AAC-LC one.
 * parse_aac_config reads object type, rate and channel configuration in that order; each helper
 * returns none when too few bits remain. build_aac_lc_config writes the same fields with
 * BitWriter.
 */
#include "bitstream/aac_config.h"

#include "base/bit_reader.h"
#include "bitstream/adts_header.h"

namespace vorla {

namespace {

constexpr uint8_t kAotSbr = 5;
constexpr uint8_t kAotPs = 29;

std::optional<uint8_t> object_type(BitReader& r) {
    if (r.bits_left() < 5) return std::nullopt;
    uint8_t aot = uint8_t(r.bits(5));
    // Escape 31 is followed by 6 more bits added to 32: a value of 3 there gives type 35.
    if (aot != 31) return aot;
    if (r.bits_left() < 6) return std::nullopt;
    return uint8_t(32 + r.bits(6));
}

// A 4-bit index, or 15 and an explicit 24-bit rate.
std::optional<uint32_t> sampling_rate(BitReader& r) {
    if (r.bits_left() < 4) return std::nullopt;
    uint8_t index = uint8_t(r.bits(4));
    if (index != 15) return aac_sampling_rate(index);
    if (r.bits_left() < 24) return std::nullopt;
    return r.bits(24);
}

uint8_t channel_configuration(uint32_t channels) {
    if (channels == 0) return 2;  // unknown: the common case
    if (channels <= 6) return uint8_t(channels);
    // 8 channels map to configuration 7; 7 or more than 8 map to 0.
    return channels == 8 ? 7 : 0;
}

}  // namespace

std::optional<AacConfig> parse_aac_config(std::span<const uint8_t> asc) {
    BitReader r(asc);
    AacConfig c;
    auto aot = object_type(r);
    if (!aot) return std::nullopt;
    c.object_type = *aot;
    auto rate = sampling_rate(r);
    // The 4-bit channel configuration must also be present, else the whole parse fails.
    if (!rate || r.bits_left() < 4) return std::nullopt;
    c.sample_rate = *rate;
    c.channel_configuration = uint8_t(r.bits(4));
    c.channels = adts_channels_for_configuration(c.channel_configuration);
    if (c.object_type == kAotSbr || c.object_type == kAotPs) {
        // Explicit signalling: the output rate after SBR, then the core
        // object type; the rate above stays the core one.
        if (auto ext = sampling_rate(r)) c.extension_sample_rate = *ext;
        if (auto core = object_type(r)) c.object_type = *core;
    }
    return c;
}

std::vector<uint8_t> build_aac_lc_config(uint32_t sample_rate, uint32_t channels) {
    BitWriter w;
    w.bits(2, 5);  // AAC LC
    if (auto index = adts_sampling_index(sample_rate)) {
        w.bits(*index, 4);
    } else {
        w.bits(15, 4);
        w.bits(sample_rate > 0xFFFFFF ? 0xFFFFFF : sample_rate, 24);
    }
    w.bits(channel_configuration(channels), 4);
    // Fields total 5+4+4+3 = 16 bits (two bytes), or 5+4+24+4+3 = 40 bits (five bytes) with an
    // explicit rate.
    w.bits(0, 3);  // frameLengthFlag, dependsOnCoreCoder, extensionFlag
    return w.take();
}

}  // namespace vorla
