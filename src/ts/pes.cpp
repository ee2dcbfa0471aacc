/*
 * Assembles PES packets for the demuxer and builds their headers for the muxer.
 * PesAssembly::append fills a fixed head with the 9 fixed bytes and the optional header bytes they
 * announce, and puts everything after them in a growing body. parse_pes_unit reads the flags and
 * timestamps, hands the body out as the unit's payload and resets the assembly for the next
 * packet. Timestamps use the five-byte layout with marker bits in both directions.
 */
#include "ts/pes.h"

#include <algorithm>
#include <cstring>

namespace vorla {

void PesAssembly::append(std::span<const uint8_t> bytes) {
    // The 9 fixed bytes, then the PES_header_data_length bytes they announce.
    while (!bytes.empty()) {
        // Example: once 9 bytes are in and head[8] is 5, want becomes 14, and the loop stops when
        // head_size reaches it.
        const size_t want = head_size < 9 ? 9 : 9 + size_t(head[8]);
        if (head_size == want) break;
        const size_t n = std::min(want - head_size, bytes.size());
        std::memcpy(head.data() + head_size, bytes.data(), n);
        head_size += n;
        bytes = bytes.subspan(n);
    }
    if (bytes.empty()) return;
    // A body emptied by the last unit reserves the remembered capacity first, to avoid regrowing
    // step by step.
    if (body.capacity() == 0) body.reserve(std::max(next_capacity, bytes.size()));
    body.append(bytes);
}

uint64_t decode_pes_timestamp(const uint8_t* b) {
    // The 33 bits come from 3 bits of b[0], 8 of b[1], 7 of b[2], 8 of b[3] and 7 of b[4],
    // skipping each marker bit.
    return uint64_t((b[0] >> 1) & 7) << 30 | uint64_t(b[1]) << 22 | uint64_t(b[2] >> 1) << 15 |
           uint64_t(b[3]) << 7 | uint64_t(b[4] >> 1);
}

void encode_pes_timestamp(uint8_t prefix, uint64_t t, uint8_t* out) {
    // The prefix is 2 for a lone PTS, and 3 and then 1 for a PTS followed by a DTS; the low bits
    // of bytes 0, 2 and 4 are marker bits set to 1.
    out[0] = uint8_t(prefix << 4 | ((t >> 30) & 7) << 1 | 1);
    out[1] = uint8_t(t >> 22);
    out[2] = uint8_t(((t >> 15) & 0x7F) << 1 | 1);
    out[3] = uint8_t(t >> 7);
    out[4] = uint8_t((t & 0x7F) << 1 | 1);
}

namespace {

// Five timestamp bytes at `at` of the assembled packet. The header normally
// holds them; a header length too small for its own flags lets them run
// into the data, which is read as it stands.
uint64_t timestamp_at(const PesAssembly& a, size_t at) {
    uint8_t b[5];
    for (size_t k = 0; k < 5; ++k) {
        size_t i = at + k;
        // parse_header checks that the total size reaches at + 5 before any call, so the index
        // stays inside the body.
        b[k] = i < a.head_size ? a.head[i] : a.body.data()[i - a.head_size];
    }
    return decode_pes_timestamp(b);
}

std::optional<TsDemuxError> parse_header(PesAssembly& a, PesUnit& unit) {
    const auto& h = a.head;
    if (a.head_size < 9 || h[0] != 0 || h[1] != 0 || h[2] != 1)
        return TsDemuxError{TsDemuxErrorKind::InvalidPesHeader, 0, 0};
    constexpr TsDemuxError truncated{TsDemuxErrorKind::Truncated, 0, 0};
    // The top two bits of byte 7: 3 is PTS and DTS, 2 is PTS only, and 0 or 1 reads no timestamps.
    unsigned flags = h[7] >> 6;
    size_t total = a.size();
    unit.dts.reset();
    unit.pts = 0;
    if (flags == 3) {
        // 19 is the 9 fixed bytes plus two 5-byte timestamps.
        if (total < 19) return truncated;
        unit.pts = timestamp_at(a, 9);
        unit.dts = timestamp_at(a, 14);
    } else if (flags == 2) {
        if (total < 14) return truncated;
        unit.pts = timestamp_at(a, 9);
    }
    // The head is complete exactly when 9 + H bytes have arrived.
    if (a.head_size < 9 + size_t(h[8])) return truncated;
    return std::nullopt;
}

}  // namespace

std::optional<TsDemuxError> parse_pes_unit(uint16_t pid, PesAssembly& a, PesUnit& unit) {
    auto error = parse_header(a, unit);
    // The capacity to reserve decays by 1/64 for each unit but never falls below the last body:
    // 6400 and a body of 1000 give 6300.
    a.next_capacity = std::max(a.body.size(), a.next_capacity - a.next_capacity / 64);
    a.head_size = 0;
    if (error) {
        // On error the body is dropped; its replacement has no capacity, so the next append
        // reserves again.
        a.body = MallocBytes();
    } else {
        // A body with more than 4096 bytes of slack is shrunk before it is handed out.
        if (a.body.capacity() - a.body.size() > 4096) a.body.shrink_to_fit();
        unit.payload = SharedBytes::adopt(std::move(a.body));
        unit.pid = pid;
        unit.random_access = a.random_access;
    }
    a.random_access = false;
    return error;
}

PesHeader build_pes_header(uint8_t stream_id, size_t payload_length, uint64_t pts,
                           std::optional<uint64_t> dts) {
    PesHeader h;
    auto& b = h.bytes;
    h.size = dts ? 19 : 14;
    size_t after_length = payload_length + (dts ? 13 : 8);
    // Example: a 65530-byte payload with a DTS gives 65543, which does not fit 16 bits, so the
    // field is 0.
    size_t packet_length = after_length < 65536 ? after_length : 0;
    b[0] = 0;
    b[1] = 0;
    b[2] = 1;
    b[3] = stream_id;
    b[4] = uint8_t(packet_length >> 8);
    b[5] = uint8_t(packet_length);
    b[6] = 0x80;
    // 0xC0 flags PTS and DTS and 0x80 PTS only; byte 8 then announces 10 or 5 header bytes.
    b[7] = dts ? 0xC0 : 0x80;
    b[8] = dts ? 10 : 5;
    encode_pes_timestamp(dts ? 3 : 2, pts, &b[9]);
    if (dts) encode_pes_timestamp(1, *dts, &b[14]);
    return h;
}

}  // namespace vorla
