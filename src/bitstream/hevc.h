// HEVC configuration records (hvcC) and Annex B to length-prefixed
// conversion.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "bitstream/nal.h"
#include "bitstream/picture_size.h"

namespace vorla {

struct HevcDecoderConfig {
    std::vector<SharedBytes> vps;
    std::vector<SharedBytes> sps;
    std::vector<SharedBytes> pps;
    uint8_t nal_length_size = 4;
};

std::optional<HevcDecoderConfig> parse_hevc_decoder_config(std::span<const uint8_t> record);

// The SPS fields an hvcC repeats: the general profile_tier_level (12 bytes
// after the emulation-prevention bytes are removed), sub-layer count and
// nesting, chroma format and bit depths; and the picture size it declares
// (pic_width / pic_height_in_luma_samples, nullopt when not reached) with
// the size after its conformance window. An SPS
// cut short keeps the values read before its end and 4:2:0 8-bit for the
// rest; a profile_tier_level cut short is all zeros.
struct HevcSpsSummary {
    uint8_t general_profile_tier_level[12] = {};
    uint8_t max_sub_layers_minus1 = 0;
    bool temporal_id_nested = false;
    uint8_t chroma_format_idc = 1;
    uint8_t bit_depth_luma_minus8 = 0;
    uint8_t bit_depth_chroma_minus8 = 0;
    std::optional<PictureSize> picture_size;
    // What the conformance window leaves of that picture (all of it without
    // a window); nullopt when not reached or when the window leaves nothing.
    std::optional<PictureSize> display_size;
};

HevcSpsSummary parse_hevc_sps_summary(std::span<const uint8_t> sps);

// Parameter sets of an hvcC, each array in the order given.
struct HevcParameterSets {
    std::vector<std::span<const uint8_t>> vps, sps, pps;
};

// hvcC with 4-byte lengths, the fields of the first SPS, and one array per
// non-empty kind (VPS, SPS, PPS). No spatial segmentation, parallelism or
// frame rate is announced. Units or arrays over 0xFFFF are an internal fault.
std::vector<uint8_t> build_hevc_decoder_config(const HevcParameterSets& sets);
// One VPS, SPS and PPS.
std::vector<uint8_t> build_hevc_decoder_config(std::span<const uint8_t> vps,
                                               std::span<const uint8_t> sps,
                                               std::span<const uint8_t> pps);

// Writes every NAL unit of 2 bytes or more behind a 4-byte length and builds
// an hvcC from every VPS, SPS and PPS. Anything that is not Annex B comes
// back as a copy without a record.
ConvertedUnit hevc_annexb_to_length_prefixed(std::span<const uint8_t> access_unit);

// Appends the length-prefixed form of an Annex B access unit to `out` (units
// under 2 bytes left out) and returns the hvcC built from its parameter
// sets, or empty without a VPS, an SPS and a PPS. The caller has checked
// is_annexb().
SharedBytes hevc_append_length_prefixed(std::span<const uint8_t> annexb, std::vector<uint8_t>& out);

// The first `limit` bytes of a NAL unit with every 00 00 03 reduced to 00 00.
std::vector<uint8_t> remove_emulation_prevention(std::span<const uint8_t> nal, size_t limit);

}  // namespace vorla
