/*
 * Handles H.265 configuration records and SPS fields. parse_hevc_decoder_config splits an hvcC
 * into VPS, SPS and PPS lists. parse_hevc_sps_summary reads an SPS after
 * remove_emulation_prevention, which avc.cpp also uses, for its profile_tier_level bytes, chroma
 * format, bit depths and picture sizes. build_hevc_decoder_config writes an hvcC whose profile and
 * format fields come from the first SPS given. hevc_append_length_prefixed rewrites an Annex B
 * access unit with 4-byte lengths and collects spans of its parameter sets for that builder.
 */
#include "bitstream/hevc.h"

#include <algorithm>

#include "base/bit_reader.h"
#include "base/byte_reader.h"
#include "base/byte_writer.h"

namespace vorla {

std::optional<HevcDecoderConfig> parse_hevc_decoder_config(std::span<const uint8_t> record) {
    // 23 bytes is the fixed hvcC header up to numOfArrays, and byte 0, configurationVersion, must
    // be 1.
    if (record.size() < 23 || record[0] != 1) return std::nullopt;
    HevcDecoderConfig c;
    // lengthSizeMinusOne is in the low two bits of byte 21, and numOfArrays is byte 22.
    c.nal_length_size = uint8_t((record[21] & 3) + 1);
    unsigned arrays = record[22];
    ByteReader r(record);
    r.skip(23);
    for (unsigned a = 0; a < arrays; ++a) {
        if (!r.has(3)) return std::nullopt;
        // The low six bits are the NAL type; array_completeness and the reserved bit are dropped.
        uint8_t type = r.u8() & 63;
        uint16_t count = r.u16be();
        // Arrays of other types are still walked, so their units are bounds-checked and skipped
        // but not kept.
        std::vector<SharedBytes>* into = type == 32 ? &c.vps : type == 33 ? &c.sps : type == 34 ? &c.pps : nullptr;
        for (unsigned i = 0; i < count; ++i) {
            if (!r.has(2)) return std::nullopt;
            uint16_t len = r.u16be();
            if (!r.has(len)) return std::nullopt;
            auto unit = r.bytes(len);
            if (into) into->push_back(SharedBytes::copy(unit));
        }
    }
    return c;
}

std::vector<uint8_t> remove_emulation_prevention(std::span<const uint8_t> nal, size_t limit) {
    std::vector<uint8_t> out;
    out.reserve(std::min(limit, nal.size()));
    unsigned zeros = 0;
    // limit caps the output size, so a caller needing only the front of a NAL stops early.
    for (size_t i = 0; i < nal.size() && out.size() < limit; ++i) {
        uint8_t b = nal[i];
        // A 03 after two zeros is an emulation-prevention byte and is dropped, so 00 00 03 01
        // becomes 00 00 01. Resetting zeros means 00 00 03 03 keeps the second 03.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

namespace {

// sps_seq_parameter_set_id up to bit_depth_chroma_minus8, after the
// profile_tier_level. False when the SPS ends first; the picture size is
// kept when it was read.
bool read_sps_formats(BitReader& r, HevcSpsSummary& s) {
    uint32_t v = 0, chroma = 0, separate = 0, luma8 = 0, chroma8 = 0, width = 0, height = 0;
    // Reads sps_seq_parameter_set_id, then chroma_format_idc; values above 3 are rejected.
    if (!r.try_ue(v) || !r.try_ue(chroma) || chroma > 3) return false;
    if (chroma == 3 && !r.try_bits(1, separate)) return false;  // separate_colour_plane_flag
    if (!r.try_ue(width) || !r.try_ue(height)) return false;
    // Stored before any later field can fail, so the caller can keep the size of an SPS that ends
    // early.
    s.picture_size = PictureSize{width, height};
    // The conformance window's offsets count chroma samples: SubWidthC and
    // SubHeightC luma samples each (1 with separate colour planes).
    uint32_t window = 0, offsets[4] = {};  // left, right, top, bottom
    if (!r.try_bits(1, window)) return false;
    for (int i = 0; window && i < 4; ++i)
        if (!r.try_ue(offsets[i])) return false;
    // At 4:2:0 the offsets double in both directions, and at 4:2:2 only horizontally. For example,
    // 1920x1088 at 4:2:0 with bottom offset 4 cuts 8 rows and yields 1920x1080.
    const uint64_t unit_x = !separate && (chroma == 1 || chroma == 2) ? 2 : 1;
    const uint64_t unit_y = !separate && chroma == 1 ? 2 : 1;
    const uint64_t cut_w = unit_x * (uint64_t(offsets[0]) + offsets[1]);
    const uint64_t cut_h = unit_y * (uint64_t(offsets[2]) + offsets[3]);
    // A window as large as the picture leaves display_size unset.
    if (cut_w < width && cut_h < height) s.display_size = PictureSize{uint32_t(width - cut_w), uint32_t(height - cut_h)};
    // Bit depths beyond 16 bits (minus8 above 8) are rejected. The format fields below are
    // assigned only after both depths read.
    if (!r.try_ue(luma8) || !r.try_ue(chroma8) || luma8 > 8 || chroma8 > 8) return false;
    s.chroma_format_idc = uint8_t(chroma);
    s.bit_depth_luma_minus8 = uint8_t(luma8);
    s.bit_depth_chroma_minus8 = uint8_t(chroma8);
    return true;
}

}  // namespace

HevcSpsSummary parse_hevc_sps_summary(std::span<const uint8_t> sps) {
    HevcSpsSummary s;
    std::vector<uint8_t> rbsp = remove_emulation_prevention(sps, sps.size());
    // Fewer than 15 bytes cannot hold the 2-byte NAL header, the byte with
    // sps_max_sub_layers_minus1 and the 12 general profile_tier_level bytes, so defaults come
    // back.
    if (rbsp.size() < 15) return s;
    // Byte 2 holds sps_video_parameter_set_id in its top four bits, max_sub_layers_minus1 in bits
    // 3-1 and temporal_id_nesting in bit 0.
    s.max_sub_layers_minus1 = uint8_t((rbsp[2] >> 1) & 7);
    s.temporal_id_nested = (rbsp[2] & 1) != 0;
    // The 12 general profile_tier_level bytes are kept verbatim, because the hvcC writes them
    // unchanged.
    std::copy(rbsp.begin() + 3, rbsp.begin() + 15, s.general_profile_tier_level);
    BitReader r(rbsp);
    r.skip(15 * 8);
    // Sub-layer profile and level presence, then what they announce.
    unsigned sub = s.max_sub_layers_minus1;
    bool profile_present[8] = {}, level_present[8] = {};
    for (unsigned i = 0; i < sub; ++i) {
        uint32_t p = 0, l = 0;
        if (!r.try_bits(1, p) || !r.try_bits(1, l)) return s;
        profile_present[i] = p != 0;
        level_present[i] = l != 0;
    }
    // With any sub-layers, the flag pairs are padded to eight entries with 2-bit reserved fields.
    // For example, sub 2 reads 4 flag bits and then skips 12.
    if (sub > 0 && !r.try_skip(2 * (8 - sub))) return s;
    for (unsigned i = 0; i < sub; ++i)
        if (!r.try_skip((profile_present[i] ? 88 : 0) + (level_present[i] ? 8 : 0))) return s;
    // Parsed into a copy: on success all of it is taken, and on failure only the sizes read before
    // the failure.
    HevcSpsSummary formats = s;
    if (read_sps_formats(r, formats)) {
        s = formats;
    } else {
        s.picture_size = formats.picture_size;
        s.display_size = formats.display_size;
    }
    return s;
}

std::vector<uint8_t> build_hevc_decoder_config(const HevcParameterSets& sets) {
    // total is the exact output size: 23 header bytes, 3 per non-empty array, and 2 plus the
    // length for each unit.
    size_t total = 23;
    const std::vector<std::span<const uint8_t>>* arrays[] = {&sets.vps, &sets.sps, &sets.pps};
    uint8_t array_count = 0;
    for (const auto* a : arrays) {
        // The counts and lengths are checked here because they are narrowed to u16 when written
        // below.
        check(a->size() <= 0xFFFF, "too many parameter sets for hvcC");
        if (!a->empty()) total += 3, ++array_count;
        for (auto unit : *a) {
            check(unit.size() <= 0xFFFF, "parameter set too long for hvcC");
            total += 2 + unit.size();
        }
    }
    HevcSpsSummary s;
    // Profile, format and layer fields come from the first SPS only; with no SPS the summary's
    // defaults are written.
    if (!sets.sps.empty()) s = parse_hevc_sps_summary(sets.sps.front());
    std::vector<uint8_t> out;
    out.reserve(total);
    ByteWriter w(out);
    w.u8(1);
    w.bytes(s.general_profile_tier_level, sizeof s.general_profile_tier_level);
    // No spatial segmentation or parallelism announced (the VUI and PPS
    // fields that would are not read), frame rate unspecified.
    w.u16be(0xF000);
    w.u8(0xFC);
    // Reserved 1 bits fill the bytes above the 2-bit chroma format and the 3-bit bit depths.
    w.u8(uint8_t(0xFC | s.chroma_format_idc));
    w.u8(uint8_t(0xF8 | s.bit_depth_luma_minus8));
    w.u8(uint8_t(0xF8 | s.bit_depth_chroma_minus8));
    // avgFrameRate 0.
    w.u16be(0);
    // constantFrameRate 0, numTemporalLayers, temporalIdNested, 4-byte lengths.
    w.u8(uint8_t((s.max_sub_layers_minus1 + 1) << 3 | (s.temporal_id_nested ? 4 : 0) | 3));
    w.u8(array_count);
    for (uint8_t i = 0; i < 3; ++i) {
        if (arrays[i]->empty()) continue;
        // 0x80 is array_completeness, and 0x20 + i is the type. The arrays are written in VPS,
        // SPS, PPS order.
        w.u8(uint8_t(0xA0 + i));  // array_completeness 1, types 32, 33, 34
        w.u16be(uint16_t(arrays[i]->size()));
        for (auto unit : *arrays[i]) {
            w.u16be(uint16_t(unit.size()));
            w.bytes(unit);
        }
    }
    return out;
}

std::vector<uint8_t> build_hevc_decoder_config(std::span<const uint8_t> vps,
                                               std::span<const uint8_t> sps,
                                               std::span<const uint8_t> pps) {
    // The spans refer to the caller's buffers, which only need to live until the record is
    // returned.
    HevcParameterSets sets;
    sets.vps.push_back(vps);
    sets.sps.push_back(sps);
    sets.pps.push_back(pps);
    return build_hevc_decoder_config(sets);
}

SharedBytes hevc_append_length_prefixed(std::span<const uint8_t> annexb, std::vector<uint8_t>& out) {
    ByteWriter w(out);
    HevcParameterSets sets;
    bool fits = true;
    NalIterator it(annexb);
    while (auto nal = next_nal(it)) {
        // Units shorter than the 2-byte HEVC NAL header are skipped entirely and are not written
        // to out.
        if (nal->size() < 2) continue;
        unsigned type = hevc_nal_type((*nal)[0]);
        std::vector<std::span<const uint8_t>>* into = type == kHevcNalVps   ? &sets.vps
                                                      : type == kHevcNalSps ? &sets.sps
                                                      : type == kHevcNalPps ? &sets.pps
                                                                            : nullptr;
        if (into) {
            // fits turns false for a set longer than a u16 length or an array that would exceed
            // 65535 entries. The units are still written, but no record comes back.
            fits = fits && nal->size() <= 0xFFFF && into->size() < 0xFFFF;
            into->push_back(*nal);
        }
        check(nal->size() <= 0xFFFFFFFF, "NAL unit too long for a 4-byte length");
        w.u32be(uint32_t(nal->size()));
        w.bytes(*nal);
    }
    // A record needs at least one VPS, one SPS and one PPS.
    if (sets.vps.empty() || sets.sps.empty() || sets.pps.empty() || !fits) return {};
    return SharedBytes::adopt(build_hevc_decoder_config(sets));
}

ConvertedUnit hevc_annexb_to_length_prefixed(std::span<const uint8_t> access_unit) {
    if (!is_annexb(access_unit, NalCodec::Hevc)) return {SharedBytes::copy(access_unit), {}};
    std::vector<uint8_t> out;
    out.reserve(access_unit.size() + 16);
    SharedBytes config = hevc_append_length_prefixed(access_unit, out);
    return {SharedBytes::adopt(std::move(out)), std::move(config)};
}

}  // namespace vorla
