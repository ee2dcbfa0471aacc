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

// One PES packet being assembled. The header (up to 9 + PES_header_data_length
// bytes) and the data after it are kept apart, so the data becomes the
// unit's payload without another copy.
struct PesAssembly {
    std::vector<uint8_t> head;
    std::vector<uint8_t> body;
    bool random_access = false;

    bool empty() const { return head.empty(); }
    size_t size() const { return head.size() + body.size(); }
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

// Parses the assembled packet and takes its data. InvalidPesHeader for
// fewer than 9 bytes or no start code; Truncated when the timestamps or the
// header length point past the end.
std::optional<TsDemuxError> parse_pes_unit(uint16_t pid, PesAssembly&& assembly, PesUnit& unit);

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
