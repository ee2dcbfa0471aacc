/*
 * Packs a plain AAC-LC AudioSpecificConfig bit by bit. The object type comes first, then either a
 * table index or the escape with an explicit 24-bit rate, then a channel configuration mapped from
 * the count. Three zero flag bits end it, and the writer's buffer is handed back.
 */
#include "bitstream/aac_lc_config.h"

#include "base/bit_reader.h"
#include "bitstream/adts_header.h"

namespace vorla {

namespace {

uint8_t channel_configuration(uint32_t channels) {
    if (channels == 0) return 2;  // unknown: the common case
    if (channels <= 6) return uint8_t(channels);
    return channels == 8 ? 7 : 0;
}

}  // namespace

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
    w.bits(0, 3);  // frameLengthFlag, dependsOnCoreCoder, extensionFlag
    return w.take();
}

}  // namespace vorla
