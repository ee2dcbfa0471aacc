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

std::optional<PictureSize> parse_avc_sps_picture_size(std::span<const uint8_t> sps) {
    std::vector<uint8_t> rbsp = remove_emulation_prevention(sps, sps.size());
    BitReader r(rbsp);
    uint32_t profile = 0, v = 0;
    if (!r.try_skip(8) || !r.try_bits(8, profile) || !r.try_skip(16) || !r.try_ue(v)) return std::nullopt;
    if (has_format_fields(profile)) {
        uint32_t chroma = 0, matrices = 0;
        if (!r.try_ue(chroma) || chroma > 3 || (chroma == 3 && !r.try_skip(1))) return std::nullopt;
        if (!r.try_ue(v) || !r.try_ue(v) || !r.try_skip(1) || !r.try_bits(1, matrices)) return std::nullopt;
        for (unsigned i = 0; matrices && i < (chroma == 3 ? 12u : 8u); ++i) {
            uint32_t present = 0;
            if (!r.try_bits(1, present) || (present && !skip_scaling_list(r, i < 6 ? 16 : 64))) return std::nullopt;
        }
    }
    uint32_t poc_type = 0;
    if (!r.try_ue(v) || !r.try_ue(poc_type)) return std::nullopt;  // log2_max_frame_num_minus4
    if (poc_type == 0 && !r.try_ue(v)) return std::nullopt;
    if (poc_type == 1) {
        int32_t offset = 0;
        uint32_t cycle = 0;
        if (!r.try_skip(1) || !r.try_se(offset) || !r.try_se(offset) || !r.try_ue(cycle) || cycle > 255)
            return std::nullopt;
        for (uint32_t i = 0; i < cycle; ++i)
            if (!r.try_se(offset)) return std::nullopt;
    }
    if (poc_type > 2) return std::nullopt;
    uint32_t mbs_w = 0, map_units_h = 0, frame_mbs_only = 0;
    if (!r.try_ue(v) || !r.try_skip(1) || !r.try_ue(mbs_w) || !r.try_ue(map_units_h) ||
        !r.try_bits(1, frame_mbs_only))
        return std::nullopt;
    auto saturate = [](uint64_t x) { return uint32_t(std::min<uint64_t>(x, UINT32_MAX)); };
    return PictureSize{saturate((uint64_t(mbs_w) + 1) * 16),
                       saturate((uint64_t(map_units_h) + 1) * 16 * (frame_mbs_only ? 1 : 2))};
}

std::optional<AvcDecoderConfig> parse_avc_decoder_config(std::span<const uint8_t> record) {
    if (record.size() < 7 || record[0] != 1) return std::nullopt;
    AvcDecoderConfig c;
    c.nal_length_size = uint8_t((record[4] & 3) + 1);
    ByteReader r(record);
    r.skip(5);
    unsigned sps_count = r.u8() & 31;
    for (unsigned i = 0; i < sps_count; ++i)
        if (!read_parameter_set(r, c.sps)) return std::nullopt;
    if (!r.has(1)) return std::nullopt;
    unsigned pps_count = r.u8();
    for (unsigned i = 0; i < pps_count; ++i)
        if (!read_parameter_set(r, c.pps)) return std::nullopt;
    return c;
}

std::vector<uint8_t> build_avc_decoder_config(std::span<const uint8_t> sps,
                                              std::span<const uint8_t> pps) {
    std::vector<uint8_t> out;
    out.reserve(11 + sps.size() + pps.size());
    ByteWriter w(out);
    w.u8(1);
    if (sps.size() > 3) {
        w.bytes(sps.subspan(1, 3));
    } else {
        w.u8(0x42);
        w.u8(0x00);
        w.u8(0x1E);
    }
    w.u8(0xFF);
    w.u8(0xE1);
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
    if (!is_annexb(access_unit, NalCodec::H264)) return {SharedBytes::copy(access_unit), {}};
    std::vector<uint8_t> out;
    out.reserve(access_unit.size() + 16);
    SharedBytes config = avc_append_length_prefixed(access_unit, out);
    return {SharedBytes::adopt(std::move(out)), std::move(config)};
}

}  // namespace vorla
