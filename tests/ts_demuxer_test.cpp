// MPEG-TS demuxer: packet, section and PES rules on small hand-built
// streams, the handle's finish, and agreement with ffprobe on streams that
// ffmpeg and GStreamer write at test time. (Its rows of the call x state
// table come from its descriptor, tests/stream_reader_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fixture_cache.h"
#include "support/tools.h"
#include "support/ts_units.h"
#include "vorla/vorla.h"

using vt::Bytes;

namespace {

using ts_test::Demuxed;
using ts_test::ts_demux;
using ts_test::ts_demux_whole;
using ts_test::Unit;

// ---- an independent little writer for hand-made streams ----

uint32_t crc_mpeg(const Bytes& b) { return ts_test::crc_mpeg(b.data(), b.size()); }

// Appends v big-endian in two bytes. Bits above 16 are dropped, so callers OR in reserved bits
// themselves, as in 0xE000 | pid.
void put16(Bytes& b, unsigned v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// table_id, section_length = body + 4 (or as given), body, CRC (or as given).
Bytes section(uint8_t table_id, const Bytes& body, std::optional<unsigned> length = {},
              std::optional<uint32_t> crc = {}) {
    // section_length counts everything after its own field, which is the body plus the 4-byte CRC.
    // Passing a length lets a case declare one that disagrees with the bytes written.
    unsigned len = length ? *length : unsigned(body.size() + 4);
    // 0xB0 sets section_syntax_indicator and the reserved bits above the 12-bit length, and len's
    // top nibble lands in its low nibble: len 0x011 gives 0xB0, 0x11.
    Bytes s = {table_id, uint8_t(0xB0 | (len >> 8)), uint8_t(len)};
    s.insert(s.end(), body.begin(), body.end());
    // The CRC covers the three header bytes and the body. A given crc replaces it, which is how
    // the mismatch case is built.
    uint32_t c = crc ? *crc : crc_mpeg(s);
    // The CRC is written most significant byte first.
    for (int i = 3; i >= 0; --i) s.push_back(uint8_t(c >> (8 * i)));
    return s;
}

// PAT body for (program_number, pid) entries.
Bytes pat_body(const std::vector<std::pair<unsigned, unsigned>>& programs) {
    // transport_stream_id 1, then 0xC1 (reserved bits, version 0, current_next_indicator 1),
    // section_number 0 and last_section_number 0.
    Bytes b = {0x00, 0x01, 0xC1, 0x00, 0x00};
    for (auto [number, pid] : programs) {
        put16(b, number);
        // The three reserved bits are set and the PID sits in the low 13.
        put16(b, 0xE000 | pid);
    }
    return b;
}

// One elementary-stream line of a PMT: stream_type, PID and raw descriptor bytes.
struct EsEntry {
    uint8_t stream_type;
    unsigned pid;
    Bytes descriptors;
};

Bytes pmt_body(const std::vector<EsEntry>& es, const Bytes& program_info = {}) {
    Bytes b = {0x00, 0x01, 0xC1, 0x00, 0x00};
    // PCR_PID is the null PID 0x1FFF, so no stream is named as carrying the PCR.
    put16(b, 0xE000 | 0x1FFF);
    // program_info_length sits in the low 12 bits behind four reserved ones.
    put16(b, 0xF000 | unsigned(program_info.size()));
    b.insert(b.end(), program_info.begin(), program_info.end());
    for (const auto& e : es) {
        b.push_back(e.stream_type);
        put16(b, 0xE000 | e.pid);
        put16(b, 0xF000 | unsigned(e.descriptors.size()));
        b.insert(b.end(), e.descriptors.begin(), e.descriptors.end());
    }
    return b;
}

// One packet: header, optional adaptation field (length byte, then `af`),
// payload, padded with 0xFF to 188 bytes.
Bytes packet(unsigned pid, bool pusi, const Bytes& payload, std::optional<Bytes> af = {},
             bool payload_flag = true) {
    // Sync byte 0x47. PUSI is bit 0x40 of the second byte beside the top PID bits. The fourth byte
    // sets adaptation_field_control (0x20 adaptation field, 0x10 payload) and leaves scrambling
    // and continuity_counter at 0.
    Bytes p = {0x47, uint8_t((pusi ? 0x40 : 0) | (pid >> 8)), uint8_t(pid),
               uint8_t((payload_flag ? 0x10 : 0) | (af ? 0x20 : 0))};
    if (af) {
        // adaptation_field_length is the size of af, so an empty af gives a one-byte field of
        // length 0.
        p.push_back(uint8_t(af->size()));
        p.insert(p.end(), af->begin(), af->end());
    }
    p.insert(p.end(), payload.begin(), payload.end());
    // Padding fills the rest with 0xFF. Anything past 188 bytes is cut off by resize.
    p.resize(188, 0xFF);
    return p;
}

// A section behind pointer_field 0 in one packet.
Bytes psi_packet(unsigned pid, const Bytes& sec) {
    // pointer_field 0 means the section starts right after it.
    Bytes payload = {0x00};
    payload.insert(payload.end(), sec.begin(), sec.end());
    return packet(pid, true, payload);
}

// Packs a 33-bit value into the 5-byte PES form: the prefix nibble and bits 32..30, then two
// groups of 15 bits, each group followed by a marker bit 1. For prefix 2 and t 900 this gives
// 0x21, 0x00, 0x01, 0x07, 0x09.
Bytes timestamp(unsigned prefix, uint64_t t) {
    return {uint8_t(prefix << 4 | ((t >> 30) & 7) << 1 | 1), uint8_t(t >> 22),
            uint8_t(((t >> 15) & 0x7F) << 1 | 1), uint8_t(t >> 7), uint8_t((t & 0x7F) << 1 | 1)};
}

// A PES packet with optional pts and dts (PES_packet_length 0).
Bytes pes(const Bytes& data, std::optional<uint64_t> pts, std::optional<uint64_t> dts = {},
          uint8_t stream_id = 0xE0) {
    // Start code 00 00 01, stream_id, PES_packet_length 0, then 0x80 (the '10' marker bits). Byte
    // 7 holds the flags and byte 8 PES_header_data_length.
    Bytes b = {0, 0, 1, stream_id, 0, 0, 0x80, 0, 0};
    if (pts) {
        // PTS_DTS_flags are 0x80 for PTS only and 0xC0 for both. The PTS prefix is 3 when a DTS
        // follows and 2 otherwise, and the DTS prefix is 1. A dts given without a pts is not
        // written.
        b[7] = dts ? 0xC0 : 0x80;
        Bytes t = timestamp(dts ? 3 : 2, *pts);
        b.insert(b.end(), t.begin(), t.end());
        if (dts) {
            t = timestamp(1, *dts);
            b.insert(b.end(), t.begin(), t.end());
        }
    }
    // The header data length counts only the timestamp bytes, so it is 0, 5 or 10.
    b[8] = uint8_t(b.size() - 9);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A PES packet cut into packets, the last one stuffed through its
// adaptation field; the first carries the random_access_indicator when asked.
Bytes pes_packets(unsigned pid, const Bytes& p, bool key = false) {
    Bytes out;
    size_t off = 0;
    bool first = true;
    // The loop runs at least once, so an empty PES still gives one packet.
    while (first || off < p.size()) {
        // A keyed first packet gives 2 bytes to its adaptation field (the length byte and the
        // flags byte), which leaves 182 for payload.
        size_t room = first && key ? 182 : 184;
        size_t n = std::min(room, p.size() - off);
        Bytes chunk(p.begin() + off, p.begin() + off + n);
        off += n;
        std::optional<Bytes> af;
        size_t af_total = (first && key ? 2 : 0);
        // The last packet's adaptation field takes all the room its payload leaves. With 10
        // payload bytes, af_total is 174: a length byte of 173, one flags byte and 172 bytes of
        // 0xFF, so 4 + 174 + 10 = 188.
        if (off == p.size()) af_total = 184 - n;
        if (af_total > 0) {
            af = Bytes();
            // With exactly one byte to spare (n 183), af stays empty and packet() writes that byte
            // as a length-0 adaptation field.
            if (af_total >= 2) {
                // Flags byte 0x40 is random_access_indicator, set only on the first packet of a
                // keyed PES.
                af->push_back(first && key ? 0x40 : 0x00);
                af->resize(af_total - 1, 0xFF);
            }
        }
        Bytes pkt = packet(pid, first, chunk, af);
        out.insert(out.end(), pkt.begin(), pkt.end());
        first = false;
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A PES packet whose first transport packet carries only its first `first`
// bytes (stuffed through the adaptation field), the rest following in
// continuation packets.
Bytes pes_split_after(unsigned pid, const Bytes& p, size_t first) {
    // head ends in a stuffed packet holding only the first `first` bytes. rest is cut as though it
    // were its own PES, so its first packet carries PUSI until that bit is cleared.
    Bytes head = pes_packets(pid, Bytes(p.begin(), p.begin() + std::ptrdiff_t(first)));
    Bytes rest = pes_packets(pid, Bytes(p.begin() + std::ptrdiff_t(first), p.end()));
    rest[1] &= uint8_t(~0x40);  // no PUSI: it continues the packet above
    return cat({head, rest});
}

// `n` bytes counting up from `seed`, so that units of different lengths
// and starts differ everywhere.
Bytes counting(size_t n, uint8_t seed) {
    Bytes b(n);
    // The step of 7 wraps mod 256. Since 7 is odd, any 256 consecutive bytes take every value
    // once.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// One program, number 1, mapped to pmt_pid. The PMT below uses table_id 0x02.
Bytes pat(unsigned pmt_pid) { return psi_packet(0, section(0x00, pat_body({{1, pmt_pid}}))); }
Bytes pmt(unsigned pid, const std::vector<EsEntry>& es) {
    return psi_packet(pid, section(0x02, pmt_body(es)));
}

// A program on PMT PID 0x1000 with H.264 on 0x100 and AAC on 0x101.
Bytes program_header() {
    return cat({pat(0x1000), pmt(0x1000, {{0x1B, 0x100, {}}, {0x0F, 0x101, {}}})});
}

// kC is longer than a packet's 184 payload bytes, so its PES always spans several packets.
const Bytes kA = {0xA1, 0xA2, 0xA3};
const Bytes kB = {0xB1, 0xB2};
const Bytes kC(400, 0xCC);

Unit u(uint32_t pid, int64_t pts, int64_t dts, bool key, Bytes data) {
    return {pid, pts, dts, key, std::move(data)};
}

// polled holds the units handed out by polling during the pushes, finished those handed out by
// finish at the end, and streams the expected stream count.
struct DemuxCase {
    const char* name;
    Bytes input;
    std::vector<Unit> polled;
    std::vector<Unit> finished;
    size_t streams;
};

// Lets gtest print a case by its name rather than dumping its bytes.
void PrintTo(const DemuxCase& c, std::ostream* os) { *os << c.name; }

std::vector<DemuxCase> demux_cases() {
    Bytes head = program_header();
    // Two video PES and one audio PES. The first video unit is complete once the second video PUSI
    // arrives, so it is polled, while the other two wait for finish.
    Bytes two_units = cat({head, pes_packets(0x100, pes(kA, 900, 0), true),
                           pes_packets(0x100, pes(kC, 4500, 3600)), pes_packets(0x101, pes(kB, 1000, {}, 0xC0))});
    // A PAT whose CRC field is a fixed wrong value.
    Bytes crc_bad = section(0x00, pat_body({{1, 0x1000}}), {}, 0x12345678);
    Bytes pes_no_start = pes(kA, 900);
    // The start code's third byte becomes 0x02.
    pes_no_start[2] = 0x02;
    Bytes pes_h_beyond = pes(kA, 900);
    // PES_header_data_length 200 runs past the bytes that follow it.
    pes_h_beyond[8] = 200;
    // 183 bytes of PES behind an adaptation field of length 0.
    const Bytes kD(169, 0xDD);
    // packet() with an empty af writes adaptation_field_length 0, so 188 - 5 = 183 bytes remain,
    // filled exactly by the 14-byte PES header and kD's 169 bytes.
    Bytes adaptation_0 = cat({head, packet(0x100, true, pes(kD, 900), Bytes{}),
                              pes_packets(0x100, pes(kB, 1800))});
    // A continuation whose adaptation_field_length 200 leaves no payload.
    Bytes adaptation_200 = cat({head, pes_packets(0x100, pes(kA, 900)),
                                packet(0x100, false, {0xEE}, Bytes(200, 0xFF)),
                                pes_packets(0x100, pes(kB, 1800))});
    // A header with pts and dts (9 + 10 bytes), and one with 20 stuffing
    // bytes after its pts (9 + 25).
    const Bytes with_dts = pes(kC, 900, 800);
    // stuffed gets 20 bytes of 0xFF after its 5 PTS bytes (offset 9 + 5 = 14), and its header
    // length goes from 5 to 25.
    Bytes stuffed = pes(kC, 900);
    stuffed.insert(stuffed.begin() + 14, 20, 0xFF);
    stuffed[8] = 25;
    // The PES p is cut after `first` bytes and followed by a PES of kA at pts 2. The split unit is
    // polled when kA's PUSI arrives, and kA waits for finish. dts is what the split unit must
    // carry: 800 from the header with a DTS, and 900, equal to the pts, for the stuffed one.
    auto split_case = [&](const char* name, const Bytes& p, size_t first, int64_t dts) {
        return DemuxCase{name,
                         cat({head, pes_split_after(0x100, p, first), pes_packets(0x100, pes(kA, 2))}),
                         {u(0x100, 900, dts, false, kC)},
                         {u(0x100, 2, 2, false, kA)},
                         2};
    };
    // Units far larger and far smaller than the ones before them on the PID.
    const std::vector<Bytes> sizes = {counting(3, 1), counting(100000, 2), counting(7, 3),
                                      counting(70000, 4), counting(1, 5)};
    // Five PES on PID 0x100 at pts 0, 10, 20, 30, 40, of which only the 100000-byte one is keyed.
    // All but the last are polled, and the last waits for finish.
    Bytes growing = head;
    std::vector<Unit> growing_polled;
    for (size_t i = 0; i < sizes.size(); ++i) {
        growing = cat({growing, pes_packets(0x100, pes(sizes[i], 10 * i), i == 1)});
        if (i + 1 < sizes.size()) growing_polled.push_back(u(0x100, int64_t(10 * i), int64_t(10 * i), i == 1, sizes[i]));
    }
    // A continuation packet from packet() carries kB and then 182 bytes of 0xFF padding, all of it
    // payload, so the unit's data holds the padding.
    const Bytes padded_kB = cat({kB, Bytes(182, 0xFF)});
    // A unit is polled only once the next PUSI on its PID ends it, and the last unit of each PID
    // comes out of finish in PID order. Cases named 'stops' expect no units after the bad byte,
    // and the first case holds one byte less than a packet.
    return {
        {"short input gives nothing", Bytes(head.begin(), head.begin() + 187), {}, {}, 0},
        split_case("PES header split inside its start code", with_dts, 1, 800),
        split_case("PES header split inside its fixed bytes", with_dts, 5, 800),
        split_case("PES header split after its fixed bytes", with_dts, 9, 800),
        split_case("PES header split inside its timestamps", with_dts, 12, 800),
        split_case("PES header split before its last byte", with_dts, 18, 800),
        split_case("PES header split inside its stuffing", stuffed, 20, 900),
        split_case("PES header split at its end", stuffed, 34, 900),
        {"units growing and shrinking on one PID", growing, growing_polled,
         {u(0x100, 40, 40, false, sizes.back())}, 2},
        // Continuation packets of a PID the new PMT leaves out are dropped;
        // the list keeps the PID (same count), so finish hands its unit out.
        {"PID left out of a new PMT takes no more data",
         cat({head, pes_packets(0x100, pes(kA, 1)), packet(0x100, false, kB),
              pmt(0x1000, {{0x1B, 0x200, {}}, {0x0F, 0x201, {}}}), packet(0x100, false, kB)}),
         {},
         {u(0x100, 1, 1, false, cat({kA, padded_kB}))},
         2},
        {"PAT moving the PMT PID onto a stream's PID",
         cat({head, pes_packets(0x100, pes(kA, 1)), packet(0x100, false, kB), pat(0x100),
              packet(0x100, false, kB)}),
         {},
         {u(0x100, 1, 1, false, cat({kA, padded_kB}))},
         2},
        {"bad first sync stops", cat({Bytes{0x46}, Bytes(head.begin() + 1, head.end()),
                                      pes_packets(0x100, pes(kA, 900))}), {}, {}, 0},
        {"sync lost later keeps what was assembled",
         cat({two_units, Bytes(188, 0x00), pes_packets(0x100, pes(kB, 9000))}),
         {u(0x100, 900, 0, true, kA)},
         {u(0x100, 4500, 3600, false, kC), u(0x101, 1000, 1000, false, kB)},
         2},
        {"one PES per PID only at finish",
         cat({head, pes_packets(0x101, pes(kB, 1000, {}, 0xC0)), pes_packets(0x100, pes(kA, 900, 0), true)}),
         {},
         {u(0x100, 900, 0, true, kA), u(0x101, 1000, 1000, false, kB)},
         2},
        {"no pts gives zeros, pts only gives dts = pts",
         cat({head, pes_packets(0x100, pes(kA, {})), pes_packets(0x100, pes(kB, 77))}),
         {u(0x100, 0, 0, false, kA)},
         {u(0x100, 77, 77, false, kB)},
         2},
        {"packets before PAT and PMT ignored",
         cat({pes_packets(0x100, pes(kC, 5)), pat(0x1000), pes_packets(0x100, pes(kC, 6)),
              pmt(0x1000, {{0x1B, 0x100, {}}}), pes_packets(0x100, pes(kA, 7))}),
         {},
         {u(0x100, 7, 7, false, kA)},
         1},
        {"data before the first PUSI dropped",
         cat({head, packet(0x100, false, kC), pes_packets(0x100, pes(kA, 7))}),
         {},
         {u(0x100, 7, 7, false, kA)},
         2},
        {"adaptation length 0 is no random access", adaptation_0,
         {u(0x100, 900, 900, false, kD)}, {u(0x100, 1800, 1800, false, kB)}, 2},
        {"adaptation length above 183 carries no payload", adaptation_200,
         {u(0x100, 900, 900, false, kA)}, {u(0x100, 1800, 1800, false, kB)}, 2},
        {"null PID and unknown PIDs ignored",
         cat({head, packet(0x1FFF, false, Bytes(184, 0xFF)), pes_packets(0x100, pes(kA, 1)),
              pes_packets(0x333, pes(kB, 2))}),
         {},
         {u(0x100, 1, 1, false, kA)},
         2},
        {"duplicate packet appended twice",
         cat({head, [&] { Bytes p = pes_packets(0x100, pes(kA, 3)); return cat({p, packet(0x100, false, kB)}); }(),
              packet(0x100, false, kB)}),
         {},
         {u(0x100, 3, 3, false, cat({kA, kB, Bytes(182, 0xFF), kB, Bytes(182, 0xFF)}))},
         2},
        // Private data, ID3 metadata and SCTE-35 beside the four kinds: they
        // get no stream and their packets are dropped, the rest reads on.
        {"unsupported stream types passed over",
         cat({pat(0x1000),
              pmt(0x1000, {{0x06, 0x102, {0x05, 0x04, 'K', 'L', 'V', 'A'}}, {0x1B, 0x100, {}},
                           {0x15, 0x103, {}}, {0x86, 0x104, {}}, {0x03, 0x101, {}}}),
              pes_packets(0x102, pes(kC, 10, {}, 0xBD)), pes_packets(0x100, pes(kA, 11)),
              pes_packets(0x103, pes(kC, 12, {}, 0xBD)), pes_packets(0x101, pes(kB, 13, {}, 0xC0)),
              pes_packets(0x104, pes(kC, 14, {}, 0xFC)), pes_packets(0x100, pes(kB, 15))}),
         {u(0x100, 11, 11, false, kA)},
         {u(0x100, 15, 15, false, kB), u(0x101, 13, 13, false, kB)},
         2},
        // program_number 0 names the network PID: the next entry is the program.
        {"NIT entry in the PAT passed over",
         cat({psi_packet(0, section(0x00, pat_body({{0, 0x10}, {1, 0x1000}}))),
              psi_packet(0x10, section(0x40, Bytes(12, 0xF0))),
              pmt(0x1000, {{0x1B, 0x100, {}}}), pes_packets(0x100, pes(kA, 5))}),
         {},
         {u(0x100, 5, 5, false, kA)},
         1},
        {"finish hands out PIDs in order",
         cat({pat(0x1000), pmt(0x1000, {{0x1B, 0x300, {}}, {0x0F, 0x100, {}}, {0x03, 0x200, {}}}),
              pes_packets(0x300, pes(kA, 1)), pes_packets(0x200, pes(kB, 2)), pes_packets(0x100, pes(kC, 3))}),
         {},
         {u(0x100, 3, 3, false, kC), u(0x200, 2, 2, false, kB), u(0x300, 1, 1, false, kA)},
         3},
        {"same stream count with other PIDs keeps the list",
         cat({head, pes_packets(0x100, pes(kA, 1)),
              pmt(0x1000, {{0x1B, 0x200, {}}, {0x0F, 0x201, {}}}), pes_packets(0x200, pes(kB, 2)),
              pes_packets(0x200, pes(kB, 3))}),
         {},
         {u(0x100, 1, 1, false, kA)},
         2},
        {"PMT with one stream more rebuilds the list",
         cat({head, pmt(0x1000, {{0x1B, 0x100, {}}, {0x0F, 0x101, {}}, {0x24, 0x102, {}}}),
              pes_packets(0x102, pes(kA, 4))}),
         {},
         {u(0x102, 4, 4, false, kA)},
         3},
        {"PAT moves the PMT PID",
         cat({head, pat(0x1001), pmt(0x1001, {{0x24, 0x110, {}}}), pes_packets(0x110, pes(kB, 8))}),
         {},
         {u(0x110, 8, 8, false, kB)},
         1},
        {"section longer than its packet stops",
         cat({pat(0x1000), psi_packet(0x1000, section(0x02, pmt_body(std::vector<EsEntry>(40, {0x1B, 0x100, {}})))),
              pmt(0x1000, {{0x1B, 0x100, {}}}), pes_packets(0x100, pes(kA, 1))}),
         {}, {}, 0},
        {"CRC mismatch stops", cat({psi_packet(0, crc_bad), head, pes_packets(0x100, pes(kA, 1))}), {}, {}, 0},
        {"table id mismatch stops",
         cat({psi_packet(0, section(0x02, pat_body({{1, 0x1000}}))), head, pes_packets(0x100, pes(kA, 1))}),
         {}, {}, 0},
        {"pointer field past the payload stops",
         cat({packet(0, true, {200}), head, pes_packets(0x100, pes(kA, 1))}), {}, {}, 0},
        // section_length 8: 11 bytes, shorter than a PAT can be, even though
        // the packet holds 183 more.
        {"PAT section_length below 9 stops",
         cat({psi_packet(0, section(0x00, {0x00, 0x01, 0xC1, 0x00})), head, pes_packets(0x100, pes(kA, 1))}),
         {}, {}, 0},
        {"PMT section_length below 9 stops",
         cat({pat(0x1000), psi_packet(0x1000, section(0x02, {0x00, 0x01, 0xC1, 0x00})),
              pmt(0x1000, {{0x1B, 0x100, {}}}), pes_packets(0x100, pes(kA, 1))}),
         {}, {}, 0},
        // An entry that would run into the CRC is not read: no PMT PID yet.
        {"PAT entry overlapping the CRC not read",
         cat({psi_packet(0, section(0x00, {0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01})),
              pmt(0x1000, {{0x1B, 0x100, {}}}), pes_packets(0x100, pes(kA, 1)), head,
              pes_packets(0x100, pes(kB, 2))}),
         {},
         {u(0x100, 2, 2, false, kB)},
         2},
        {"PES without start code stops at the next PUSI",
         cat({head, pes_packets(0x100, pes_no_start), pes_packets(0x100, pes(kA, 1)),
              pes_packets(0x101, pes(kB, 2))}),
         {}, {}, 2},
        {"PES header length past the end dropped at finish",
         cat({head, pes_packets(0x101, pes(kB, 2)), pes_packets(0x100, pes_h_beyond)}),
         {}, {u(0x101, 2, 2, false, kB)}, 2},
    };
}

class TsDemuxCases : public ::testing::TestWithParam<DemuxCase> {};

// Each case runs under every chunking, so its expectations must hold however the bytes are split,
// including inside packets and PES headers.
TEST_P(TsDemuxCases, UnitsAndStreams) {
    const auto& c = GetParam();
    for (const auto& chunking : vt::chunkings()) {
        Demuxed d = ts_demux(c.input, chunking.sizes(c.input.size()));
        EXPECT_EQ(d.polled, c.polled) << chunking.name;
        EXPECT_EQ(d.finished, c.finished) << chunking.name;
        EXPECT_EQ(d.streams.size(), c.streams) << chunking.name;
    }
}

// Case names become gtest identifiers by replacing every non-alphanumeric character with '_'.
INSTANTIATE_TEST_SUITE_P(Streams, TsDemuxCases, ::testing::ValuesIn(demux_cases()),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (auto& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// Stream types 0x24 HEVC, 0x03 and 0x04 MP3, 0x1B H.264 and 0x0F AAC. Streams come in PMT order
// with the PID as track id.
TEST(TsDemuxer, StreamDescriptions) {
    // MPEG-2 audio (0x04, MP3 at 16 to 24 kHz) reads as MP3 like 0x03.
    Bytes input = cat({pat(0x1000), pmt(0x1000, {{0x24, 0x120, {}}, {0x03, 0x121, {}}, {0x1B, 0x122, {}},
                                                 {0x0F, 0x123, {}}, {0x04, 0x124, {}}})});
    Demuxed d = ts_demux_whole(input);
    ASSERT_EQ(d.streams.size(), 5u);
    struct Expect {
        uint32_t pid, codec;
        uint8_t video;
    } expect[] = {{0x120, VORLA_CODEC_HEVC, 1}, {0x121, VORLA_CODEC_MP3, 0}, {0x122, VORLA_CODEC_H264, 1},
                  {0x123, VORLA_CODEC_AAC, 0}, {0x124, VORLA_CODEC_MP3, 0}};
    for (size_t i = 0; i < 5; ++i) {
        const auto& s = d.streams[i];
        EXPECT_EQ(s.track_id, expect[i].pid);
        EXPECT_EQ(s.codec, expect[i].codec);
        EXPECT_EQ(s.is_video, expect[i].video);
        EXPECT_EQ(s.tb_num, 1u);
        EXPECT_EQ(s.tb_den, 90000u);
        // A header-only input carries no size, rate or channel count, so all four must be zero.
        EXPECT_EQ(s.width + s.height + s.sample_rate + s.channels, 0u);
        EXPECT_TRUE(s.config.empty());
    }
}

TEST(TsDemuxer, FinishKeepsTheReaderGoing) {
    // Finish on an empty demuxer must overwrite both outputs. packets starts as pointer 1 and
    // count as 9 so that leftover values would show.
    vorla_ts_demuxer* d = vorla_ts_demuxer_create();
    vorla_packet* packets = reinterpret_cast<vorla_packet*>(1);
    size_t count = 9;
    ASSERT_EQ(vorla_ts_demuxer_finish(d, &packets, &count), 0u);
    EXPECT_EQ(packets, nullptr);
    EXPECT_EQ(count, 0u);
    // Freeing a null list with count 0 is part of the contract under test.
    vorla_ts_demuxer_finish_free(nullptr, 0);

    Bytes first = cat({program_header(), pes_packets(0x100, pes(kA, 10))});
    ASSERT_EQ(vorla_ts_demuxer_push_bytes(d, first.data(), first.size()), 0u);
    vorla_packet p{};
    uint8_t has = 1;
    // The one PES on the PID has no following PUSI yet, so polling has nothing, though both
    // streams are known.
    ASSERT_EQ(vorla_ts_demuxer_poll_packet(d, &p, &has), 0u);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(vorla_ts_demuxer_stream_count(d), 2u);
    ASSERT_EQ(vorla_ts_demuxer_finish(d, &packets, &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(Bytes(packets[0].data, packets[0].data + packets[0].len), kA);
    vorla_ts_demuxer_finish_free(packets, count);
    // A second finish finds nothing left.
    ASSERT_EQ(vorla_ts_demuxer_finish(d, &packets, &count), 0u);
    EXPECT_EQ(count, 0u);

    // The PID's next PES starts afresh after finish.
    Bytes more = cat({pes_packets(0x100, pes(kB, 20)), pes_packets(0x100, pes(kC, 30))});
    // kB is polled once kC's PUSI ends it. Its data equals kB exactly, so nothing from before
    // finish was carried into it.
    ASSERT_EQ(vorla_ts_demuxer_push_bytes(d, more.data(), more.size()), 0u);
    ASSERT_EQ(vorla_ts_demuxer_poll_packet(d, &p, &has), 0u);
    ASSERT_EQ(has, 1);
    EXPECT_EQ(p.pts, 20);
    EXPECT_EQ(Bytes(p.data, p.data + p.len), kB);
    vorla_packet_free(&p);
    vorla_ts_demuxer_close(d);
}

TEST(TsDemuxer, EmptyPayloadComesOutAsNull) {
    // pes({}, 5) is a PES made only of its 14-byte header. Its unit, ended by kA's PUSI, has zero
    // length and must come out with a null data pointer.
    Bytes input = cat({program_header(), pes_packets(0x100, pes({}, 5)), pes_packets(0x100, pes(kA, 6))});
    vorla_ts_demuxer* d = vorla_ts_demuxer_create();
    ASSERT_EQ(vorla_ts_demuxer_push_bytes(d, input.data(), input.size()), 0u);
    vorla_packet p{};
    uint8_t has = 0;
    ASSERT_EQ(vorla_ts_demuxer_poll_packet(d, &p, &has), 0u);
    ASSERT_EQ(has, 1);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.len, 0u);
    EXPECT_EQ(p.pts, 5);
    vorla_packet_free(&p);
    vorla_ts_demuxer_close(d);
}

// ---- memory held ----

using vt::heap_in_use;

// Pushes `input` in `chunk`-byte pieces, polling and freeing every packet
// as it comes; answers the most heap held above the start between pushes
// and counts the packets.
size_t most_held_while_streaming(const Bytes& input, size_t chunk, size_t& packets) {
    // base is read before create, so the result counts the demuxer's allocations plus anything the
    // loop leaves unfreed.
    const size_t base = heap_in_use();
    vorla_ts_demuxer* d = vorla_ts_demuxer_create();
    size_t most = 0;
    for (size_t off = 0; off < input.size(); off += chunk) {
        // The last piece may be shorter: min(chunk, size - off).
        EXPECT_EQ(vorla_ts_demuxer_push_bytes(d, input.data() + off, std::min(chunk, input.size() - off)), 0u);
        vorla_packet p{};
        uint8_t has = 0;
        // Polls until there is no packet or an error. Each packet is freed at once, so handed-out
        // blocks do not add to the reading.
        while (vorla_ts_demuxer_poll_packet(d, &p, &has) == 0 && has) {
            vorla_packet_free(&p);
            ++packets;
        }
        const size_t now = heap_in_use();
        // Readings at or below base count as 0, which keeps the unsigned subtraction from
        // wrapping.
        most = std::max(most, now > base ? now - base : 0);
    }
    vorla_ts_demuxer_close(d);
    return most;
}

// A long stream holds what its open units and the unread input need, not
// more as it goes on: the blocks handed out are the caller's, and the
// demuxer's own memory is reused from unit to unit.
TEST(TsDemuxer, HeldMemoryDoesNotGrowWithTheStream) {
    constexpr size_t kLargest = 60000;
    Bytes input = program_header();
    size_t units = 0;
    // Builds about 12 MiB. Each round adds a video PES and a 300-byte audio PES, both at pts 3600
    // * i. Every 25th video unit is kLargest and keyed, and the others range from 15000 to 44999
    // bytes.
    for (size_t i = 0; input.size() < (size_t(12) << 20); ++i) {
        const size_t n = i % 25 == 0 ? kLargest : 15000 + (i * 7919) % 30000;
        for (const Bytes& b : {pes_packets(0x100, pes(counting(n, uint8_t(i)), 3600 * i), i % 25 == 0),
                               pes_packets(0x101, pes(counting(300, uint8_t(i)), 3600 * i, {}, 0xC0))})
            input.insert(input.end(), b.begin(), b.end());
        units += 2;
    }
    size_t packets = 0;
    // 64 KiB pushes, so many units open and close between readings.
    const size_t most = most_held_while_streaming(input, 64 * 1024, packets);
    EXPECT_EQ(packets, units - 2);  // the last of each PID waits for finish
    EXPECT_LE(most, 2 * kLargest + (size_t(256) << 10)) << "held " << most << " bytes";
}

// Open units whose PES_packet_length declares 65535 bytes on every PID of
// the largest PMT: only what arrived is held (16 x pushed + 1 MiB).
TEST(TsDemuxer, DeclaredLengthsReserveNothing) {
    // 33 entries fill one packet: 9 + 33 * 5 = 174 body bytes, plus 3 header, 4 CRC and the
    // pointer_field, make 182 of 184. A 34th entry would need 187.
    std::vector<EsEntry> es;
    for (unsigned i = 0; i < 33; ++i) es.push_back({0x1B, 0x100 + i, {}});
    Bytes input = cat({pat(0x1000), pmt(0x1000, es)});
    // In rounds 1 and 2 each PUSI ends the previous unit on its PID, so 2 * 33 = 66 are polled,
    // and round 2's units wait for finish.
    for (int round = 0; round < 3; ++round) {
        for (unsigned i = 0; i < 33; ++i) {
            Bytes p = pes(kA, 90 * round);
            // PES_packet_length 0xFFFF declares 65535 bytes while only kA's few follow.
            p[4] = p[5] = 0xFF;
            input = cat({input, pes_packets(0x100 + i, p)});
        }
    }
    size_t packets = 0;
    // The whole input goes in one push.
    const size_t most = most_held_while_streaming(input, input.size(), packets);
    EXPECT_EQ(packets, 66u);
    EXPECT_LE(most, 16 * input.size() + (size_t(1) << 20)) << "held " << most << " bytes";
}

// ---- streams written by ffmpeg and GStreamer ----

struct PeerCase {
    const char* name;
    std::string command;  // writes $OUT; run with OUT set
    bool ffmpeg_keyframes;  // the writer marks keyframes with random_access_indicator
    size_t streams;         // streams of the four kinds
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

// Shell command for 2 s of 192x108 test video at 25 fps and a 440 Hz sine at `rate`. `extra` goes
// before the codec choices, and the GOP is 25 frames. The result is written as MPEG-TS to $OUT.
std::string ffmpeg_ts(const std::string& video, const std::string& audio, int rate,
                      const std::string& extra = "") {
    return "ffmpeg -v error -y -f lavfi -i testsrc=size=192x108:rate=25:duration=2 -f lavfi -i "
           "sine=frequency=440:sample_rate=" +
           std::to_string(rate) + ":duration=2 " + extra + " -c:v " + video +
           " -g 25 -c:a " + audio + " -f mpegts \"$OUT\"";
}

std::vector<PeerCase> peer_cases() {
    const std::string x265 = "libx265 -x265-params log-level=none";
    // Adds the subtitle file as a third input and maps all three, copying the subtitles. That
    // stream is outside the four kinds, so 2 streams are still expected.
    const std::string sub = "-i \"$SRT\" -map 0 -map 1 -map 2 -c:s copy";
    return {
        {"ffmpeg_h264_aac", ffmpeg_ts("libx264", "aac -b:a 64k", 48000), true, 2},
        {"ffmpeg_hevc_mp3_44k", ffmpeg_ts(x265, "libmp3lame -b:a 96k", 44100), true, 2},
        {"ffmpeg_hevc_mp3_22k", ffmpeg_ts(x265, "libmp3lame -b:a 48k", 22050), true, 2},
        {"ffmpeg_nit_resend", ffmpeg_ts("libx264", "aac", 48000,
                                        "-mpegts_flags nit+resend_headers+pat_pmt_at_frames+initial_discontinuity"),
         true, 2},
        {"ffmpeg_muxrate_null_packets", ffmpeg_ts("libx264", "aac", 48000, "-muxrate 3M -pcr_period 20"), true, 2},
        {"ffmpeg_system_b_frame_per_pes", ffmpeg_ts("libx264", "aac", 48000, "-mpegts_flags system_b -pes_payload_size 0"),
         true, 2},
        {"ffmpeg_subtitle_stream", ffmpeg_ts("libx264", "aac", 48000, sub), true, 2},
        {"gstreamer_h264_aac",
         "gst-launch-1.0 -q videotestsrc num-buffers=50 ! video/x-raw,width=192,height=108,framerate=25/1 ! "
         "x264enc key-int-max=25 ! h264parse ! mpegtsmux name=m ! filesink location=\"$OUT\" "
         "audiotestsrc num-buffers=90 ! audio/x-raw,rate=48000,channels=2 ! voaacenc ! aacparse ! m.",
         false, 2},
        {"gstreamer_h264_mp3",
         "gst-launch-1.0 -q videotestsrc num-buffers=50 ! video/x-raw,width=192,height=108,framerate=25/1 ! "
         "x264enc key-int-max=25 ! h264parse ! mpegtsmux name=m ! filesink location=\"$OUT\" "
         "audiotestsrc num-buffers=40 ! audio/x-raw,rate=44100,channels=1 ! lamemp3enc ! mpegaudioparse ! m.",
         false, 2},
    };
}

uint32_t stream_pid(const std::map<std::string, std::string>& s) {
    // The stream's id is parsed as hexadecimal to give its PID.
    return uint32_t(std::stoul(s.at("id"), nullptr, 16));
}

class TsAgainstPeers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(TsAgainstPeers, UnitsMatchFfprobe) {
    const auto& c = GetParam();
    // The command's first word names the writing tool, which is required along with ffprobe and
    // ffmpeg.
    vt::require_tool(c.command.substr(0, c.command.find(' ')));
    vt::require_tool("ffprobe");
    std::string ffmpeg = vt::require_tool("ffmpeg");
    vt::TempDir dir;
    const std::string srt = dir.path("s.srt");
    // Two subtitle cues, read only by commands that use $SRT.
    vt::write_file(srt, [] {
        std::string s = "1\n00:00:00,000 --> 00:00:00,800\nhello\n\n2\n00:00:01,000 --> 00:00:01,500\nworld\n";
        return Bytes(s.begin(), s.end());
    }());
    std::string file = dir.path("in.ts");
    // The command runs with OUT and SRT set as shell variables, and the subtitle file is passed to
    // make_fixture as an input.
    vt::make_fixture("OUT='" + file + "'; SRT='" + srt + "'; " + c.command, file, {srt});
    Bytes input = vt::read_file(file);
    // The file must be a whole number of 188-byte packets.
    ASSERT_EQ(input.size() % 188, 0u);

    Demuxed d = ts_demux_whole(input);
    ASSERT_EQ(d.streams.size(), c.streams);
    auto probe_streams = vt::ffprobe_streams(file);
    auto probe = vt::ffprobe_packets(file);
    std::vector<Unit> all = d.all();
    for (const auto& ps : probe_streams) {
        uint32_t pid = stream_pid(ps);
        int index = std::stoi(ps.at("index"));
        std::string type = ps.at("codec_type");
        // Our stream is found by PID, which the demuxer uses as track id.
        auto ours = std::find_if(d.streams.begin(), d.streams.end(),
                                 [&](const auto& s) { return s.track_id == pid; });
        std::vector<Unit> units;
        for (const auto& x : all)
            if (x.pid == pid) units.push_back(x);
        // Data and subtitle streams must get no stream and no units.
        if (type != "video" && type != "audio") {
            // Streams outside the four kinds are passed over.
            EXPECT_EQ(ours, d.streams.end()) << "pid " << pid;
            EXPECT_TRUE(units.empty()) << "pid " << pid;
            continue;
        }
        ASSERT_NE(ours, d.streams.end()) << "pid " << pid;
        EXPECT_EQ(ours->is_video, type == "video" ? 1 : 0);
        const std::string codec = ps.at("codec_name");
        // Any codec name other than h264, hevc or aac is expected to be MP3.
        uint32_t expect_codec = codec == "h264" ? VORLA_CODEC_H264
                                : codec == "hevc" ? VORLA_CODEC_HEVC
                                : codec == "aac"  ? VORLA_CODEC_AAC
                                                  : VORLA_CODEC_MP3;
        EXPECT_EQ(ours->codec, expect_codec) << codec;
        std::vector<vt::ProbePacket> pp;
        for (const auto& p : probe)
            if (p.stream_index == index) pp.push_back(p);
        ASSERT_FALSE(units.empty());
        if (type == "video") {
            // One access unit per PES packet. ffmpeg's HEVC parser hands the
            // leading zero of a 4-byte start code to the unit before, so
            // HEVC units are compared by their bytes joined (below).
            ASSERT_EQ(units.size(), pp.size()) << "pid " << pid;
            for (size_t i = 0; i < units.size(); ++i) {
                // Only H.264 units are checked by size and hash. HEVC ones fall to the
                // joined-bytes check below.
                if (codec == "h264") {
                    EXPECT_EQ(units[i].data.size(), pp[i].size) << i;
                    EXPECT_EQ(vt::md5_hex(units[i].data), pp[i].hash) << "pid " << pid << " unit " << i;
                }
                EXPECT_EQ(units[i].pts, pp[i].pts) << i;
                EXPECT_EQ(units[i].dts, pp[i].dts) << i;
                // Key flags are compared only for writers marked as setting
                // random_access_indicator.
                if (c.ffmpeg_keyframes) {
                    EXPECT_EQ(units[i].key, pp[i].keyframe) << i;
                }
            }
        }
        // Audio PES packets may hold several frames: every stream's bytes
        // joined equal what ffmpeg copies out of it.
        std::string raw = vt::fixture_output(
            ffmpeg + " -v error -i '" + file + "' -map 0:" + std::to_string(index) + " -c copy -f data -", {file});
        Bytes joined;
        for (const auto& x : units) joined.insert(joined.end(), x.data.begin(), x.data.end());
        EXPECT_EQ(joined.size(), raw.size()) << "pid " << pid;
        EXPECT_TRUE(joined == Bytes(raw.begin(), raw.end())) << "pid " << pid;
        // Audio units need not match ffprobe's packets one to one, so only the first pts is
        // compared.
        EXPECT_EQ(units.front().pts, pp.front().pts);
    }

    // However the bytes are split, the same units.
    for (const auto& chunking : vt::chunkings()) {
        // The chunking named whole is skipped. Every other one must reproduce d's polled and
        // finished units.
        if (std::string(chunking.name) == "whole") continue;
        Demuxed again = ts_demux(input, chunking.sizes(input.size()));
        EXPECT_EQ(again.polled, d.polled) << chunking.name;
        EXPECT_EQ(again.finished, d.finished) << chunking.name;
    }
}

// Peer case names are already valid identifiers and are used as they stand.
INSTANTIATE_TEST_SUITE_P(Writers, TsAgainstPeers, ::testing::ValuesIn(peer_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
