#include "support/mp4_boxes.h"

namespace vt {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes be64(uint64_t v) { return cat({be32(uint32_t(v >> 32)), be32(uint32_t(v))}); }

Bytes box(const std::string& type, const Bytes& payload) {
    return cat({be32(uint32_t(8 + payload.size())), Bytes(type.begin(), type.end()), payload});
}

Bytes full_box(const std::string& type, uint8_t version, uint32_t flags, const Bytes& payload) {
    return box(type, cat({Bytes{version, uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags)}, payload}));
}

Bytes large_box(const std::string& type, const Bytes& payload) {
    return cat({be32(1), Bytes(type.begin(), type.end()), be64(16 + payload.size()), payload});
}

Bytes simple_stbl(const Bytes& stsd_entry, const std::vector<uint32_t>& sizes, uint32_t delta,
                  uint64_t chunk_offset) {
    Bytes stsz_table;
    for (uint32_t s : sizes) stsz_table = cat({stsz_table, be32(s)});
    return box("stbl", cat({full_box("stsd", 0, 0, cat({be32(1), stsd_entry})),
                            full_box("stts", 0, 0, cat({be32(1), be32(uint32_t(sizes.size())), be32(delta)})),
                            full_box("stsc", 0, 0, cat({be32(1), be32(1), be32(uint32_t(sizes.size())), be32(1)})),
                            full_box("stsz", 0, 0, cat({be32(0), be32(uint32_t(sizes.size())), stsz_table})),
                            full_box("co64", 0, 0, cat({be32(1), be64(chunk_offset)}))}));
}

Bytes visual_entry(const std::string& type, uint16_t width, uint16_t height, const Bytes& children) {
    Bytes body(78, 0);
    body[7] = 1;  // data_reference_index
    body[24] = uint8_t(width >> 8), body[25] = uint8_t(width);
    body[26] = uint8_t(height >> 8), body[27] = uint8_t(height);
    return box(type, cat({body, children}));
}

Bytes audio_entry(const std::string& type, const Bytes& children) {
    Bytes body(28, 0);
    body[7] = 1;
    body[17] = 2;   // channels
    body[19] = 16;  // sample size
    body[24] = 0xBB, body[25] = 0x80;  // 48000 << 16
    return box(type, cat({body, children}));
}

Bytes trak(uint32_t track_ID, uint32_t timescale, const std::string& handler, const Bytes& stbl,
           const Bytes& extra) {
    Bytes tkhd = full_box("tkhd", 0, 3, cat({be32(0), be32(0), be32(track_ID), Bytes(68, 0)}));
    Bytes mdhd = full_box("mdhd", 0, 0, cat({be32(0), be32(0), be32(timescale), be32(0), be32(0)}));
    Bytes hdlr = full_box("hdlr", 0, 0, cat({be32(0), Bytes(handler.begin(), handler.end()), Bytes(13, 0)}));
    return box("trak", cat({tkhd, extra, box("mdia", cat({mdhd, hdlr, box("minf", stbl)}))}));
}

}  // namespace vt
