// Program-specific information: the section check every PAT and PMT passes,
// the PAT and PMT readers, and the section, PAT and PMT writers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/container_error.h"
#include "ts/stream_types.h"

namespace vorla {

enum class TsDemuxErrorKind : uint8_t {
    LostSync = 0,         // no sync byte at the front of the input
    CrcMismatch = 1,      // value: stored, other: computed
    TableIdMismatch = 2,  // value: expected, other: found
    InvalidPesHeader = 3,
    Truncated = 4,
};

using TsDemuxError = FormatError<TsDemuxErrorKind>;

inline constexpr uint8_t kTableIdPat = 0x00;
inline constexpr uint8_t kTableIdPmt = 0x02;

// The section carried by the payload of a packet that starts one: the bytes
// after the pointer_field and the bytes it skips. Truncated when the payload
// is empty or the pointer_field is not below its length.
std::optional<TsDemuxError> psi_section(std::span<const uint8_t> payload,
                                        std::span<const uint8_t>& section);

// Table id, section_length against the bytes at hand and CRC-32/MPEG-2.
// The section must lie whole within `section`; bytes after it are ignored.
std::optional<TsDemuxError> check_psi_section(std::span<const uint8_t> section, uint8_t table_id);

// The PMT PID of the first program of a checked PAT section: entries with
// program_number 0 (the network PID) are passed over, and only entries that
// end before the CRC are read. Nullopt when there is none; `error` is set
// when the section is shorter than a PAT header.
std::optional<uint16_t> read_pat(std::span<const uint8_t> section,
                                 std::optional<TsDemuxError>& error);

// The elementary streams of a checked PMT section, in PMT order. Entries
// whose stream_type is none of the four kinds are left out.
std::optional<TsDemuxError> read_pmt(std::span<const uint8_t> section, TsStreamTable& streams);

// table_id, section_length, body, CRC-32.
std::vector<uint8_t> build_psi_section(uint8_t table_id, std::span<const uint8_t> body);
std::vector<uint8_t> build_pat_payload(uint16_t program_number, uint16_t pmt_pid);
std::vector<uint8_t> build_pmt_payload(uint16_t program_number, std::span<const TsStream> streams);

// The largest number of streams whose PMT, behind its pointer_field, fits
// the payload of one transport packet.
inline constexpr size_t kTsMaxPmtStreams = (kTsPayloadMax - 1 - 16) / 5;

}  // namespace vorla
