/*
 * Checks, reads and writes PAT and PMT sections. psi_section finds a section behind the
 * pointer_field, and check_psi_section then checks its table id, length and CRC. Only after that
 * check do read_pat and read_pmt walk the section's loops, because they index up to section_length
 * without checking the span's size. For writing, build_pat_payload and build_pmt_payload produce
 * table bodies, and build_psi_section wraps each body with its 3-byte header and CRC.
 */
#include "ts/psi.h"

#include "base/byte_writer.h"
#include "base/crc32.h"

namespace vorla {

namespace {

constexpr TsDemuxError truncated() { return {TsDemuxErrorKind::Truncated, 0, 0}; }

// A 12-bit field: the low nibble of byte 1, then byte 2. For example, bytes 0xB0 0x0D give 13, so
// the section spans 16 bytes.
size_t section_length(std::span<const uint8_t> s) { return size_t(s[1] & 0x0F) << 8 | s[2]; }

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// PAT and PMT carry at least 12 bytes up to their loops, counted on the
// section itself rather than on what the packet holds after it.
bool shorter_than_table_header(std::span<const uint8_t> s) { return section_length(s) + 3 < 12; }

}  // namespace

std::optional<TsDemuxError> psi_section(std::span<const uint8_t> payload,
                                        std::span<const uint8_t>& section) {
    // The pointer_field counts bytes to skip after itself. For example, a 184-byte payload with
    // pointer 0 gives a 183-byte section starting at byte 1.
    if (payload.empty() || payload[0] >= payload.size()) return truncated();
    section = payload.subspan(size_t(payload[0]) + 1);
    return std::nullopt;
}

std::optional<TsDemuxError> check_psi_section(std::span<const uint8_t> s, uint8_t table_id) {
    if (s.empty()) return truncated();
    if (s[0] != table_id) return TsDemuxError{TsDemuxErrorKind::TableIdMismatch, table_id, s[0]};
    if (s.size() < 3) return truncated();
    size_t len = section_length(s);
    // A length of 0 is refused because the CRC offset len - 1 would wrap.
    if (len == 0 || s.size() < len + 3) return truncated();
    // section_length counts everything after byte 2, the CRC included. With len 13, the CRC
    // occupies bytes 12..15 and covers bytes 0..11.
    uint32_t stored = be32(s.data() + len - 1);
    uint32_t computed = crc32_msb(s.first(len - 1), kCrc32MpegInit);
    if (stored != computed) return TsDemuxError{TsDemuxErrorKind::CrcMismatch, stored, computed};
    return std::nullopt;
}

std::optional<uint16_t> read_pat(std::span<const uint8_t> s, std::optional<TsDemuxError>& error) {
    if (shorter_than_table_header(s)) {
        error = truncated();
        return std::nullopt;
    }
    // Entries follow the 8-byte table header and are 4 bytes each. With len 13, crc_at is 12, so
    // exactly one entry is read, at bytes 8..11.
    size_t crc_at = section_length(s) - 1;
    for (size_t at = 8; at + 4 <= crc_at; at += 4) {
        uint16_t program_number = uint16_t(s[at] << 8 | s[at + 1]);
        if (program_number == 0) continue;  // the network information PID
        return uint16_t((s[at + 2] & 0x1F) << 8 | s[at + 3]);
    }
    return std::nullopt;
}

std::optional<TsDemuxError> read_pmt(std::span<const uint8_t> s, TsStreamTable& streams) {
    if (shorter_than_table_header(s)) return truncated();
    // PCR_PID at bytes 8..9 is not read; the stream loop starts after the program descriptors.
    size_t program_info_length = size_t(s[10] & 0x0F) << 8 | s[11];
    size_t end = section_length(s) - 1;
    TsStreamTable table;
    // Only the 5 fixed bytes must end before the CRC. A large es_info_length can move `at` past
    // `end`, which ends the loop.
    for (size_t at = 12 + program_info_length; at + 5 <= end;) {
        uint8_t stream_type = s[at];
        uint16_t pid = uint16_t((s[at + 1] & 0x1F) << 8 | s[at + 2]);
        size_t es_info_length = size_t(s[at + 3] & 0x0F) << 8 | s[at + 4];
        if (auto kind = ts_kind_for_stream_type(stream_type)) table.push_back({pid, *kind});
        at += 5 + es_info_length;
    }
    // An entry of an unknown type is skipped, but its descriptors are still stepped over.
    streams = std::move(table);
    return std::nullopt;
}

std::vector<uint8_t> build_psi_section(uint8_t table_id, std::span<const uint8_t> body) {
    std::vector<uint8_t> out;
    out.reserve(body.size() + 7);
    ByteWriter w(out);
    // The 4 CRC bytes count toward section_length.
    size_t len = body.size() + 4;
    w.u8(table_id);
    // The high bits set section_syntax_indicator and the reserved bits around the top of the
    // length.
    w.u8(uint8_t(0xB0 | ((len >> 8) & 0x0F)));
    w.u8(uint8_t(len));
    w.bytes(body);
    // The CRC covers everything written so far, the 3 header bytes included.
    w.u32be(crc32_msb(out, kCrc32MpegInit));
    return out;
}

std::vector<uint8_t> build_pat_payload(uint16_t program_number, uint16_t pmt_pid) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.u16be(0x0001);  // transport_stream_id
    w.u8(0xC1);       // version 0, current_next_indicator 1
    // section_number and last_section_number are both 0: one section.
    w.u8(0);
    w.u8(0);
    w.u16be(program_number);
    w.u16be(uint16_t(0xE000 | (pmt_pid & 0x1FFF)));
    return out;
}

std::vector<uint8_t> build_pmt_payload(uint16_t program_number, std::span<const TsStream> streams) {
    std::vector<uint8_t> out;
    // 9 fixed bytes, then 5 bytes per stream.
    out.reserve(9 + 5 * streams.size());
    ByteWriter w(out);
    w.u16be(program_number);
    w.u8(0xC1);
    w.u8(0);
    w.u8(0);
    w.u16be(0xFFFF);  // PCR_PID 0x1FFF: no PCR
    w.u16be(0xF000);  // program_info_length 0
    for (const auto& s : streams) {
        // This takes the first table row for the kind, so MpegAudio is written as 0x03.
        w.u8(ts_kind_entry(s.kind).stream_type);
        w.u16be(uint16_t(0xE000 | (s.pid & 0x1FFF)));
        w.u16be(0xF000);  // ES_info_length 0
    }
    return out;
}

}  // namespace vorla
