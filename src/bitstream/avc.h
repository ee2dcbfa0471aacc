// H.264 configuration records (avcC) and Annex B to length-prefixed
// conversion.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "bitstream/nal.h"
#include "bitstream/picture_size.h"

namespace vorla {

struct AvcDecoderConfig {
    std::vector<SharedBytes> sps;
    std::vector<SharedBytes> pps;
    uint8_t nal_length_size = 4;
};

std::optional<AvcDecoderConfig> parse_avc_decoder_config(std::span<const uint8_t> record);

// The coded picture size an SPS (the NAL unit, header byte included)
// declares: 16 x pic_width_in_mbs by 16 x pic_height_in_map_units, twice
// that height for field coding; before cropping, saturated at 2^32 - 1.
// nullopt for an SPS that ends or breaks before frame_mbs_only_flag.
std::optional<PictureSize> parse_avc_sps_picture_size(std::span<const uint8_t> sps);
// The picture the SPS's cropping window leaves of that (the whole coded
// picture without one): 640x360 for a coded 640x368 cropped by 8 lines.
// nullopt for an SPS that ends or breaks before the window is read, or
// whose window leaves nothing.
std::optional<PictureSize> parse_avc_sps_display_size(std::span<const uint8_t> sps);

// One SPS and one PPS, 4-byte lengths; no profile extension.
std::vector<uint8_t> build_avc_decoder_config(std::span<const uint8_t> sps,
                                              std::span<const uint8_t> pps);

// Writes every NAL unit of an Annex B access unit behind a 4-byte length and
// builds an avcC from its last SPS and PPS. Anything that is not Annex B
// (length-prefixed data included) comes back as a copy without a record.
ConvertedUnit avc_annexb_to_length_prefixed(std::span<const uint8_t> access_unit);

// Appends the length-prefixed form of an Annex B access unit to `out` and
// returns the avcC built from it, or empty. The caller has checked
// is_annexb().
SharedBytes avc_append_length_prefixed(std::span<const uint8_t> annexb, std::vector<uint8_t>& out);

}  // namespace vorla
