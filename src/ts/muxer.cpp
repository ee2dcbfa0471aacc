/*
 * Writes transport stream packets for one program. ts_muxer_new checks the program number, the
 * PIDs and the stream count, and gives each stream a continuity counter of 0. ts_write_access_unit
 * puts a PES header before a payload. ts_packetize_into cuts the two into 188-byte packets, in a
 * buffer the caller sized with ts_access_unit_size. ts_muxer_write_pat_pmt packetizes the two
 * tables the same way, one packet each. Each packet advances the counter of its PID, so the calls
 * for one PID must come in the order their packets are to appear.
 */
#include "ts/muxer.h"

#include <algorithm>
#include <cstring>

#include "base/fault.h"

#include "ts/pes.h"
#include "ts/psi.h"

namespace vorla {

namespace {

// PIDs 0 and 1 fail; 0x1FFF passes.
bool pid_valid(uint16_t pid) { return pid >= 2 && pid <= 0x1FFF; }

// Reads head, then body, as one sequence.
struct TwoPartSource {
    std::span<const uint8_t> head;
    std::span<const uint8_t> body;
    // n must not exceed what is left of head and body together; a copy of zero bytes is skipped.
    void take(uint8_t* out, size_t n) {
        size_t a = std::min(n, head.size());
        if (a) std::memcpy(out, head.data(), a);
        head = head.subspan(a);
        if (n - a) std::memcpy(out + a, body.data(), n - a);
        body = body.subspan(n - a);
    }
};

}  // namespace

std::optional<TsMuxer> ts_muxer_new(uint16_t program_number, uint16_t pmt_pid,
                                    std::span<const TsStream> streams, TsMuxError* error) {
    // The error is written only when the caller passed somewhere to put it.
    auto refuse = [&](TsMuxErrorKind kind, uint32_t value) {
        if (error) *error = {kind, value};
        return std::nullopt;
    };
    if (program_number == 0) return refuse(TsMuxErrorKind::ProgramZero, 0);
    if (!pid_valid(pmt_pid)) return refuse(TsMuxErrorKind::InvalidPid, pmt_pid);
    for (const auto& s : streams)
        if (!pid_valid(s.pid)) return refuse(TsMuxErrorKind::InvalidPid, s.pid);
    // The count is checked before the pair loop below; a count that does not fit 32 bits is
    // reported as UINT32_MAX.
    if (streams.size() > kTsMaxPmtStreams)
        return refuse(TsMuxErrorKind::PmtTooLarge, uint32_t(std::min<size_t>(streams.size(), UINT32_MAX)));
    // At most kTsMaxPmtStreams streams: comparing every pair stays small.
    for (size_t i = 0; i < streams.size(); ++i) {
        bool taken = streams[i].pid == pmt_pid;
        // The PID reported is that of the later stream of a clashing pair.
        for (size_t j = 0; j < i && !taken; ++j) taken = streams[j].pid == streams[i].pid;
        if (taken) return refuse(TsMuxErrorKind::PidTaken, streams[i].pid);
    }
    TsMuxer m;
    m.program_number = program_number;
    m.pmt_pid = pmt_pid;
    for (const auto& s : streams) m.streams.push_back({s, 0});
    return m;
}

size_t ts_packet_count(size_t n, bool random_access) {
    // A random-access first packet gives up 2 payload bytes to the adaptation field's length byte
    // and flags byte.
    size_t first = kTsPayloadMax - (random_access ? 2 : 0);
    if (n <= first) return 1;
    // Example, with P = kTsPayloadMax and no random access: n = P + 1 takes 1 + ceil(1 / P) = 2
    // packets.
    return 1 + (n - first + kTsPayloadMax - 1) / kTsPayloadMax;
}

void ts_packetize_into(std::span<uint8_t> out, uint16_t pid, uint8_t& cc,
                       std::span<const uint8_t> head, std::span<const uint8_t> body, bool random_access) {
    size_t remaining = head.size() + body.size();
    size_t count = ts_packet_count(remaining, random_access);
    check(out.size() == count * kTsPacketSize, "packet buffer of the wrong size");
    uint8_t* w = out.data();
    TwoPartSource src{head, body};
    for (size_t i = 0; i < count; ++i, w += kTsPacketSize) {
        bool first = i == 0;
        bool ra = first && random_access;
        size_t room = kTsPayloadMax - (ra ? 2 : 0);
        size_t chunk = std::min(remaining, room);
        remaining -= chunk;
        // The last packet's adaptation field fills whatever the payload leaves. A chunk of P - 10
        // gets af 10: a length byte of 9, a flags byte and 8 bytes of 0xFF. A random-access unit
        // that fits one packet has a chunk of at most P - 2, so af is at least 2 and the flag byte
        // is still written.
        size_t af = remaining == 0 ? kTsPayloadMax - chunk : (ra ? 2 : 0);
        w[0] = kTsSyncByte;
        // PUSI goes only on the first packet.
        w[1] = uint8_t((first ? 0x40 : 0) | ((pid >> 8) & 0x1F));
        w[2] = uint8_t(pid);
        // The payload bit is always set; the adaptation bit is set only when af is non-zero.
        w[3] = uint8_t((cc & 0x0F) | 0x10 | (af > 0 ? 0x20 : 0));
        uint8_t* q = w + 4;
        if (af > 0) {
            // With af of 1 only this length byte of 0 is written, and no flags byte.
            q[0] = uint8_t(af - 1);
            if (af >= 2) {
                q[1] = ra ? 0x40 : 0x00;
                std::memset(q + 2, 0xFF, af - 2);
            }
            q += af;
        }
        src.take(q, chunk);
        // The counter wraps modulo 16.
        cc = uint8_t((cc + 1) & 0x0F);
    }
}

TsMuxStream* ts_muxer_stream(TsMuxer& m, uint16_t pid) {
    for (auto& s : m.streams.view())
        if (s.stream.pid == pid) return &s;
    return nullptr;
}

size_t ts_access_unit_size(size_t payload_length, bool has_dts, bool random_access) {
    // 14 and 19 are build_pes_header's header sizes without and with a DTS; the two must stay in
    // step.
    return ts_packet_count(payload_length + (has_dts ? 19 : 14), random_access) * kTsPacketSize;
}

void ts_write_access_unit(TsMuxStream& stream, std::span<const uint8_t> payload, uint64_t pts,
                          std::optional<uint64_t> dts, bool random_access, std::span<uint8_t> out) {
    // A payload that gives a PES length of 65536 or more gets a packet length field of 0 (see
    // build_pes_header).
    PesHeader header =
        build_pes_header(ts_kind_entry(stream.stream.kind).stream_id, payload.size(), pts, dts);
    ts_packetize_into(out, stream.stream.pid, stream.continuity_counter, header.view(), payload,
                      random_access);
}

void ts_muxer_write_pat_pmt(TsMuxer& m, std::span<uint8_t> out) {
    check(out.size() == kTsPatPmtSize, "PAT/PMT buffer of the wrong size");
    // A pointer field of 0 starts the section straight after it.
    static constexpr uint8_t kPointerField[1] = {0};
    auto pat = build_psi_section(kTableIdPat, build_pat_payload(m.program_number, m.pmt_pid));
    // Each table is packetized into exactly one packet, so the size check in ts_packetize_into
    // fails if a section does not fit.
    ts_packetize_into(out.first(kTsPacketSize), 0, m.pat_continuity_counter, kPointerField, pat, false);
    // The streams are copied into a plain vector to hand them to build_pmt_payload.
    std::vector<TsStream> streams;
    streams.reserve(m.streams.size());
    for (const auto& s : m.streams.view()) streams.push_back(s.stream);
    auto pmt = build_psi_section(kTableIdPmt, build_pmt_payload(m.program_number, streams));
    ts_packetize_into(out.last(kTsPacketSize), m.pmt_pid, m.pmt_continuity_counter, kPointerField, pmt,
                      false);
}

}  // namespace vorla
