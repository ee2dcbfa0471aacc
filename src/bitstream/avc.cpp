/*
 * Reads and writes H.264 configuration. avcC records are parsed into their SPS and PPS lists or
 * built from one of each, and an SPS is walked bit by bit after emulation-prevention removal to
 * get its coded size and cropping window. Annex B conversion goes through a NAL iterator and
 * writes each unit behind a 4-byte big-endian length into the caller's buffer. It keeps spans to
 * the last SPS and PPS seen, so the record is built from them while the input is still alive.
 * Input that is not Annex B passes through as a copy with no record.
 */
#include "bitstream/avc.h"

#include <algorithm>

#include "base/bit_reader.h"
#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "bitstream/hevc.h"

namespace vorla {

namespace {

// A u16 length and that many bytes; false when they overrun the record.
bool read_parameter_set(ByteReader& r, std::vector<SharedBytes>& into) {
    // The length and its bytes are checked separately, so a record cut inside either one fails
    // instead of reading past its end.
    if (!r.has(2)) return false;
    uint16_t len = r.u16be();
    if (!r.has(len)) return false;
    into.push_back(SharedBytes::copy(r.bytes(len)));
    return true;
}

// The profiles whose SPS carries chroma format, bit depths and scaling
// matrices.
bool has_format_fields(uint32_t profile) {
    constexpr uint32_t kProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(kProfiles), std::end(kProfiles), profile) != std::end(kProfiles);
}

bool skip_scaling_list(BitReader& r, unsigned size) {
    // Once next becomes 0, no more deltas are read and each remaining entry reuses last. For
    // example, delta -8 at j = 0 gives (8 - 8 + 256) % 256 = 0, so the rest of the list costs no
    // bits.
    int32_t last = 8, next = 8, delta = 0;
    for (unsigned j = 0; j < size; ++j) {
        if (next != 0) {
            if (!r.try_se(delta)) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

}  // namespace

namespace {

// The sizes an SPS states: the coded picture, and the picture its cropping
// window leaves (absent when the SPS ends before the window is read, or
// when the window leaves nothing).
struct AvcSpsSizes {
    PictureSize coded;
    std::optional<PictureSize> display;
};

// Nullopt for an SPS that ends or breaks before frame_mbs_only_flag.
std::optional<AvcSpsSizes> read_avc_sps_sizes(std::span<const uint8_t> sps) {
    // Emulation-prevention bytes are removed first, so Exp-Golomb codes that span a 00 00 03 read
    // correctly.
    std::vector<uint8_t> rbsp = remove_emulation_prevention(sps, sps.size());
    BitReader r(rbsp);
    uint32_t profile = 0, v = 0;
    // Skips the NAL header byte, reads profile_idc, skips the constraint flags and level_idc, then
    // reads seq_parameter_set_id.
    if (!r.try_skip(8) || !r.try_bits(8, profile) || !r.try_skip(16) || !r.try_ue(v)) return std::nullopt;
    // ChromaArrayType: chroma_format_idc (4:2:0 unless the profile says),
    // 0 when the colour planes are coded separately.
    uint32_t chroma_array_type = 1;
    if (has_format_fields(profile)) {
        uint32_t chroma = 0, matrices = 0, separate = 0;
        // chroma_format_idc above 3 is rejected; separate_colour_plane_flag is present only for
        // 4:4:4.
        if (!r.try_ue(chroma) || chroma > 3 || (chroma == 3 && !r.try_bits(1, separate))) return std::nullopt;
        chroma_array_type = separate ? 0 : chroma;
        // Reads the luma and chroma bit depths, skips qpprime_y_zero_transform_bypass_flag, then
        // reads seq_scaling_matrix_present_flag.
        if (!r.try_ue(v) || !r.try_ue(v) || !r.try_skip(1) || !r.try_bits(1, matrices)) return std::nullopt;
        // There are eight lists, or twelve for 4:4:4. The first six are 4x4 (16 entries) and the
        // rest 8x8 (64).
        for (unsigned i = 0; matrices && i < (chroma == 3 ? 12u : 8u); ++i) {
            uint32_t present = 0;
            if (!r.try_bits(1, present) || (present && !skip_scaling_list(r, i < 6 ? 16 : 64))) return std::nullopt;
        }
    }
    uint32_t poc_type = 0;
    if (!r.try_ue(v) || !r.try_ue(poc_type)) return std::nullopt;  // log2_max_frame_num_minus4
    // Type 0 carries log2_max_pic_order_cnt_lsb_minus4; type 2 carries nothing more.
    if (poc_type == 0 && !r.try_ue(v)) return std::nullopt;
    if (poc_type == 1) {
        int32_t offset = 0;
        uint32_t cycle = 0;
        // delta_pic_order_always_zero_flag, two signed offsets, then the cycle length. The length
        // is capped at 255 before that many more offsets are read.
        if (!r.try_skip(1) || !r.try_se(offset) || !r.try_se(offset) || !r.try_ue(cycle) || cycle > 255)
            return std::nullopt;
        for (uint32_t i = 0; i < cycle; ++i)
            if (!r.try_se(offset)) return std::nullopt;
    }
    if (poc_type > 2) return std::nullopt;
    uint32_t mbs_w = 0, map_units_h = 0, frame_mbs_only = 0;
    // max_num_ref_frames, then gaps_in_frame_num_value_allowed_flag, then the size in macroblocks
    // and map units.
    if (!r.try_ue(v) || !r.try_skip(1) || !r.try_ue(mbs_w) || !r.try_ue(map_units_h) ||
        !r.try_bits(1, frame_mbs_only))
        return std::nullopt;
    auto saturate = [](uint64_t x) { return uint32_t(std::min<uint64_t>(x, UINT32_MAX)); };
    const uint64_t width = (uint64_t(mbs_w) + 1) * 16;
    // Map units are field rows without frame_mbs_only, hence the doubling. For example, mbs_w 39
    // and map_units_h 22 give 640 x 368 for frame coding and 640 x 736 for field coding.
    const uint64_t height = (uint64_t(map_units_h) + 1) * 16 * (frame_mbs_only ? 1 : 2);
    AvcSpsSizes sizes{{saturate(width), saturate(height)}, std::nullopt};

    // mb_adaptive_frame_field_flag, direct_8x8_inference_flag, then the
    // cropping window in units of the chroma sampling (of field pairs).
    uint32_t cropping = 0, left = 0, right = 0, top = 0, bottom = 0;
    // An SPS ending here still yields the coded size, with display left absent.
    if (!r.try_skip(frame_mbs_only ? 1 : 2) || !r.try_bits(1, cropping)) return sizes;
    if (cropping && (!r.try_ue(left) || !r.try_ue(right) || !r.try_ue(top) || !r.try_ue(bottom))) return sizes;
    const uint64_t unit_x = chroma_array_type == 1 || chroma_array_type == 2 ? 2 : 1;
    // For field coding each vertical unit is doubled. At 4:2:0 with top 0 and bottom 4, unit_y is
    // 4 and cut_h is 16.
    const uint64_t unit_y = (chroma_array_type == 1 ? 2 : 1) * (frame_mbs_only ? 1 : 2);
    const uint64_t cut_w = unit_x * (uint64_t(left) + right), cut_h = unit_y * (uint64_t(top) + bottom);
    // A window that cuts the whole width or height, or more, leaves display absent rather than
    // wrapping.
    if (cut_w < width && cut_h < height) sizes.display = PictureSize{saturate(width - cut_w), saturate(height - cut_h)};
    return sizes;
}

}  // namespace

std::optional<PictureSize> parse_avc_sps_picture_size(std::span<const uint8_t> sps) {
    auto sizes = read_avc_sps_sizes(sps);
    if (!sizes) return std::nullopt;
    return sizes->coded;
}

// Parses the whole SPS again, independently of parse_avc_sps_picture_size.
std::optional<PictureSize> parse_avc_sps_display_size(std::span<const uint8_t> sps) {
    auto sizes = read_avc_sps_sizes(sps);
    if (!sizes) return std::nullopt;
    return sizes->display;
}

std::optional<AvcDecoderConfig> parse_avc_decoder_config(std::span<const uint8_t> record) {
    // Seven bytes is the five fixed bytes plus the SPS and PPS count bytes; version must be 1.
    if (record.size() < 7 || record[0] != 1) return std::nullopt;
    AvcDecoderConfig c;
    // lengthSizeMinusOne is in the low two bits of byte 4, so 3 means 4-byte lengths.
    c.nal_length_size = uint8_t((record[4] & 3) + 1);
    ByteReader r(record);
    r.skip(5);
    // Only the low five bits of byte 5 count SPS; the top three are not used.
    unsigned sps_count = r.u8() & 31;
    for (unsigned i = 0; i < sps_count; ++i)
        if (!read_parameter_set(r, c.sps)) return std::nullopt;
    if (!r.has(1)) return std::nullopt;
    unsigned pps_count = r.u8();
    for (unsigned i = 0; i < pps_count; ++i)
        if (!read_parameter_set(r, c.pps)) return std::nullopt;
    // Any bytes after the last PPS are not read.
    return c;
}

std::vector<uint8_t> build_avc_decoder_config(std::span<const uint8_t> sps,
                                              std::span<const uint8_t> pps) {
    std::vector<uint8_t> out;
    out.reserve(11 + sps.size() + pps.size());
    ByteWriter w(out);
    w.u8(1);
    // Bytes 1 to 3 of the SPS NAL are profile_idc, the constraint flags and level_idc, which avcC
    // repeats. A shorter SPS gets fixed fallback bytes.
    if (sps.size() > 3) {
        w.bytes(sps.subspan(1, 3));
    } else {
        w.u8(0x42);
        w.u8(0x00);
        w.u8(0x1E);
    }
    // 0xFF leaves lengthSizeMinusOne at 3 (4-byte lengths), and the low five bits of 0xE1 count
    // one SPS.
    w.u8(0xFF);
    w.u8(0xE1);
    // Checked before the u16 lengths are written, so the casts never truncate.
    check(sps.size() <= 0xFFFF && pps.size() <= 0xFFFF, "parameter set too long for avcC");
    w.u16be(uint16_t(sps.size()));
    w.bytes(sps);
    w.u8(1);
    w.u16be(uint16_t(pps.size()));
    w.bytes(pps);
    return out;
}

SharedBytes avc_append_length_prefixed(std::span<const uint8_t> annexb, std::vector<uint8_t>& out) {
    ByteWriter w(out);
    std::span<const uint8_t> sps, pps;
    bool have_sps = false, have_pps = false;
    NalIterator it(annexb);
    while (auto nal = next_nal(it)) {
        unsigned type = avc_nal_type((*nal)[0]);
        // A later SPS or PPS replaces an earlier one. The spans point into annexb and stay valid
        // until the record is built below.
        if (type == kAvcNalSps) sps = *nal, have_sps = true;
        if (type == kAvcNalPps) pps = *nal, have_pps = true;
        check(nal->size() <= 0xFFFFFFFF, "NAL unit too long for a 4-byte length");
        w.u32be(uint32_t(nal->size()));
        w.bytes(*nal);
    }
    // Parameter sets longer than a u16 length cannot be described in avcC.
    if (!have_sps || !have_pps || sps.size() > 0xFFFF || pps.size() > 0xFFFF) return {};
    return SharedBytes::adopt(build_avc_decoder_config(sps, pps));
}

ConvertedUnit avc_annexb_to_length_prefixed(std::span<const uint8_t> access_unit) {
    // Length-prefixed or other non-Annex B input is copied unchanged, with no record.
    if (!is_annexb(access_unit, NalCodec::H264)) return {SharedBytes::copy(access_unit), {}};
    std::vector<uint8_t> out;
    out.reserve(access_unit.size() + 16);
    SharedBytes config = avc_append_length_prefixed(access_unit, out);
    return {SharedBytes::adopt(std::move(out)), std::move(config)};
}

}  // namespace vorla
