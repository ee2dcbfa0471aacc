// HEVC configuration records (hvcC) and Annex B to length-prefixed
// conversion.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "bitstream/nal.h"

namespace vorla {

struct HevcDecoderConfig {
    std::vector<SharedBytes> vps;
    std::vector<SharedBytes> sps;
    std::vector<SharedBytes> pps;
    uint8_t nal_length_size = 4;
};

std::optional<HevcDecoderConfig> parse_hevc_decoder_config(std::span<const uint8_t> record);

// One VPS, SPS and PPS, 4-byte lengths, 4:2:0 8-bit. The profile, tier and
// level bytes come from the SPS with its emulation-prevention bytes removed.
std::vector<uint8_t> build_hevc_decoder_config(std::span<const uint8_t> vps,
                                               std::span<const uint8_t> sps,
                                               std::span<const uint8_t> pps);

// Writes every NAL unit of 2 bytes or more behind a 4-byte length and builds
// an hvcC from the last VPS, SPS and PPS. Anything that is not Annex B comes
// back as a copy without a record.
ConvertedUnit hevc_annexb_to_length_prefixed(std::span<const uint8_t> access_unit);

// The first `limit` bytes of a NAL unit with every 00 00 03 reduced to 00 00.
std::vector<uint8_t> remove_emulation_prevention(std::span<const uint8_t> nal, size_t limit);

}  // namespace vorla
