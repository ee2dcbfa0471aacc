// The transport stream writer: one program whose number, PMT PID and
// streams are fixed at creation. The caller asks for the PAT and PMT when it
// wants them and hands in one access unit at a time; each call appends
// exactly the packets of that PAT/PMT pair or that one PES packet. No PCR,
// no null packets, no interleaving: only the continuity counters change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/container_error.h"
#include "ts/stream_types.h"

namespace vorla {

enum class TsMuxErrorKind : uint8_t {
    InvalidPid = 0,     // a PMT or stream PID outside 2..0x1FFF
    UnknownPid = 1,     // an access unit for a PID not in the table (the handle's check)
    PmtTooLarge = 2,    // more streams than one PMT packet holds
    ProgramZero = 3,    // program_number 0: the PAT's network-information entry
    PidTaken = 4,       // a stream on the PMT's PID or on an earlier stream's
};

// value: the PID, or the number of streams.
using TsMuxError = FormatError<TsMuxErrorKind>;

struct TsMuxStream {
    TsStream stream;
    uint8_t continuity_counter = 0;
};

struct TsMuxer {
    InlineTable<TsMuxStream> streams;
    uint16_t program_number = 0;
    uint16_t pmt_pid = 0;
    uint8_t pat_continuity_counter = 0;
    uint8_t pmt_continuity_counter = 0;
};

// Refuses program_number 0 (a PAT entry of that number points at the
// network information table, not at a program: readers find no streams), a
// PMT PID, then the first stream PID, outside 2..0x1FFF, a stream on the
// PMT PID or on the PID of an earlier stream (its units would interleave
// with the table's or the other stream's: readers find none), and a table
// whose PMT does not fit one packet (more than kTsMaxPmtStreams).
std::optional<TsMuxer> ts_muxer_new(uint16_t program_number, uint16_t pmt_pid,
                                    std::span<const TsStream> streams, TsMuxError* error = nullptr);

// The stream an access unit for `pid` goes to: the first with that PID.
TsMuxStream* ts_muxer_stream(TsMuxer& m, uint16_t pid);
// The bytes the PES packet of an access unit takes: whole packets.
size_t ts_access_unit_size(size_t payload_length, bool has_dts, bool random_access);
// Writes the PES packet of one access unit on the stream into `out`, which
// holds exactly ts_access_unit_size bytes, so the packets go straight into
// the block handed out.
void ts_write_access_unit(TsMuxStream& stream, std::span<const uint8_t> payload, uint64_t pts,
                          std::optional<uint64_t> dts, bool random_access, std::span<uint8_t> out);
// The PAT and the PMT take one packet each: the table holds at most
// kTsMaxPmtStreams streams.
inline constexpr size_t kTsPatPmtSize = 2 * kTsPacketSize;
// Writes one PAT packet and one PMT packet into `out` of exactly
// kTsPatPmtSize bytes.
void ts_muxer_write_pat_pmt(TsMuxer& m, std::span<uint8_t> out);

// Cuts head + body into 188-byte packets on `pid`, into `out` of exactly
// ts_packet_count packets: PUSI on the first, random_access_indicator on
// the first when asked, stuffing through the last packet's adaptation
// field. Advances the counter per packet.
void ts_packetize_into(std::span<uint8_t> out, uint16_t pid, uint8_t& continuity_counter,
                       std::span<const uint8_t> head, std::span<const uint8_t> body, bool random_access);
// How many packets ts_packetize_into writes for n bytes.
size_t ts_packet_count(size_t n, bool random_access);

}  // namespace vorla
