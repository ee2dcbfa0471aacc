#include "bitstream/hevc.h"

#include "base/byte_reader.h"
#include "base/byte_writer.h"

namespace vorla {

std::optional<HevcDecoderConfig> parse_hevc_decoder_config(std::span<const uint8_t> record) {
    if (record.size() < 23 || record[0] != 1) return std::nullopt;
    HevcDecoderConfig c;
    c.nal_length_size = uint8_t((record[21] & 3) + 1);
    unsigned arrays = record[22];
    ByteReader r(record);
    r.skip(23);
    for (unsigned a = 0; a < arrays; ++a) {
        if (!r.has(3)) return std::nullopt;
        uint8_t type = r.u8() & 63;
        uint16_t count = r.u16be();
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
    out.reserve(limit);
    unsigned zeros = 0;
    for (size_t i = 0; i < nal.size() && out.size() < limit; ++i) {
        uint8_t b = nal[i];
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

std::vector<uint8_t> build_hevc_decoder_config(std::span<const uint8_t> vps,
                                               std::span<const uint8_t> sps,
                                               std::span<const uint8_t> pps) {
    check(vps.size() <= 0xFFFF && sps.size() <= 0xFFFF && pps.size() <= 0xFFFF,
          "parameter set too long for hvcC");
    std::vector<uint8_t> out;
    out.reserve(38 + vps.size() + sps.size() + pps.size());
    ByteWriter w(out);
    w.u8(1);
    // profile_tier_level: RBSP bytes 3..14 (after the 2-byte NAL header and
    // the VPS id / sub-layer byte).
    auto rbsp = remove_emulation_prevention(sps, 15);
    if (rbsp.size() >= 15)
        w.bytes(std::span<const uint8_t>(rbsp).subspan(3, 12));
    else
        w.zeros(12);
    constexpr uint8_t kFixed[] = {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0B, 0x03};
    w.bytes(kFixed, sizeof kFixed);
    const std::span<const uint8_t> sets[] = {vps, sps, pps};
    for (uint8_t i = 0; i < 3; ++i) {
        w.u8(uint8_t(0xA0 + i));  // array_completeness 1, types 32, 33, 34
        w.u16be(1);
        w.u16be(uint16_t(sets[i].size()));
        w.bytes(sets[i]);
    }
    return out;
}

ConvertedUnit hevc_annexb_to_length_prefixed(std::span<const uint8_t> access_unit) {
    if (!is_annexb(access_unit, NalCodec::Hevc)) return {SharedBytes::copy(access_unit), {}};
    std::vector<uint8_t> out;
    out.reserve(access_unit.size() + 16);
    ByteWriter w(out);
    std::span<const uint8_t> sets[3];
    bool seen[3] = {false, false, false};
    NalIterator it(access_unit);
    while (auto nal = hevc_next_nal(it)) {
        if (nal->size() < 2) continue;
        unsigned type = ((*nal)[0] >> 1) & 63;
        if (type >= 32 && type <= 34) sets[type - 32] = *nal, seen[type - 32] = true;
        check(nal->size() <= 0xFFFFFFFF, "NAL unit too long for a 4-byte length");
        w.u32be(uint32_t(nal->size()));
        w.bytes(*nal);
    }
    SharedBytes config;
    bool fits = sets[0].size() <= 0xFFFF && sets[1].size() <= 0xFFFF && sets[2].size() <= 0xFFFF;
    if (seen[0] && seen[1] && seen[2] && fits)
        config = SharedBytes::adopt(build_hevc_decoder_config(sets[0], sets[1], sets[2]));
    return {SharedBytes::adopt(std::move(out)), std::move(config)};
}

}  // namespace vorla
