// PES packets: the assembly of one PES packet from transport payloads, its
// header parse into a unit, and the header and timestamp writers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/shared_bytes.h"
#include "ts/psi.h"

namespace vorla {

// One PES packet being assembled. The header (9 + PES_header_data_length
// bytes) is kept apart from the data after it, which goes straight into a
// block from the system allocator: that block becomes the unit's payload
// and, at the poll, the caller's, without another copy.
struct PesAssembly {
    static constexpr size_t kHeadMax = 9 + 255;
    std::array<uint8_t, kHeadMax> head{};
    size_t head_size = 0;
    MallocBytes body;
    // The capacity the next packet's data block starts with: the largest
    // data this PID has delivered, fading by 1/64 per packet, so that a
    // block rarely grows and one large packet does not size all the rest.
    size_t next_capacity = 0;
    bool random_access = false;

    bool empty() const { return head_size == 0; }
    size_t size() const { return head_size + body.size(); }
    void append(std::span<const uint8_t> bytes);
};

// One complete PES packet.
struct PesUnit {
    std::optional<uint64_t> dts;
    SharedBytes payload;  // the PES packet data after its header
    uint64_t pts = 0;
    uint16_t pid = 0;
    bool random_access = false;
};

// Parses the assembled packet and takes its data; the assembly is left
// empty (its next_capacity kept) either way. InvalidPesHeader for fewer
// than 9 bytes or no start code; Truncated when the timestamps or the
// header length point past the end.
std::optional<TsDemuxError> parse_pes_unit(uint16_t pid, PesAssembly& assembly, PesUnit& unit);

// A 33-bit 90 kHz timestamp from its 5-byte field; markers are not checked.
uint64_t decode_pes_timestamp(const uint8_t* b);
// Writes the 5-byte field with a 4-bit prefix; only the low 33 bits count.
void encode_pes_timestamp(uint8_t prefix, uint64_t t, uint8_t* out);

// A PES header of exactly 14 bytes (pts only) or 19 (pts and dts).
struct PesHeader {
    std::array<uint8_t, 19> bytes{};
    size_t size = 0;
    std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};
PesHeader build_pes_header(uint8_t stream_id, size_t payload_length, uint64_t pts,
                           std::optional<uint64_t> dts);

}  // namespace vorla
