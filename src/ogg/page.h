// Ogg pages: one packet written as one page, and pushed bytes read back into
// packets, reassembled across pages. The reader follows one logical stream,
// named by its serial number (the first page's until the caller picks one):
// pages of other serials are checked and passed over, except their first
// pages, whose whole packets are handed out marked with their serial so that
// the caller can pick that stream instead. Page sequence numbers are not
// examined.
//
// Page layout (little-endian): "OggS", version 0, header type (0x01
// continued packet, 0x02 first page, 0x04 last page), granule position (8),
// serial (4), page sequence (4), CRC-32 (4, computed with the field as 0),
// segment count n, n lacing values, then the body. A lacing value below 255
// ends a packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/byte_queue.h"
#include "base/container_error.h"
#include "base/output_buffer.h"
#include "base/shared_bytes.h"

namespace vorla {

// Largest packet one page holds whole: 254 lacing values of 255 and one of 254.
inline constexpr size_t kOggMaxPacket = 254 * 255 + 254;
inline constexpr size_t kOggPageHeader = 27;

enum class OggErrorKind : uint8_t {
    BadCapturePattern = 0,
    UnsupportedVersion = 1,    // value: the version byte
    CrcMismatch = 2,           // value: the stored CRC, other: the computed one
    ContinuationMismatch = 3,  // value: the page's continued-packet flag
    PacketTooLarge = 4,        // value: the packet length (writer)
};

using OggError = FormatError<OggErrorKind>;

// One packet as the reader delivers it.
struct OggPacket {
    SharedBytes payload;
    uint64_t granule = 0;    // of the page on which the packet ends
    uint32_t completed = 0;  // packets ending on that page
    uint32_t serial = 0;     // that page's
    bool last_page = false;  // that page is flagged as the last of its stream
    bool first_page = false; // that page is flagged as the first of its stream
};

struct OggPageWriter {
    uint32_t serial = 0;
    uint32_t sequence = 0;
    bool first_page_written = false;
};

// Appends one page holding the whole packet to `out`. PacketTooLarge (more
// than kOggMaxPacket bytes) writes nothing and leaves the writer unchanged.
std::optional<OggError> ogg_write_page(OggPageWriter& w, OutputBuffer& out,
                                       std::span<const uint8_t> packet, uint64_t granule,
                                       bool end_of_stream);

struct OggPageReader {
    ByteQueue input;
    std::vector<uint8_t> partial;    // a packet continuing on the next page
    std::deque<OggPacket> packets;   // ready, in stream order
    bool continuation = false;       // partial holds bytes owed a continuation
    size_t front_page_size = 0;      // size of the front page once known, else 0
    std::optional<OggError> blocked; // the page the reader can never move past
    std::optional<uint32_t> serial;  // the stream followed, once a page is read
};

// Follows the stream of `serial` from the next page on; a packet the stream
// followed so far left open is dropped.
void ogg_reader_follow(OggPageReader& r, uint32_t serial);

// Appends bytes; once the reader is blocked they are dropped, since nothing
// after the bad page can ever be read.
void ogg_reader_push(OggPageReader& r, std::span<const uint8_t> bytes);

// The oldest packet, nothing (monostate) while more input is needed, or the
// error of the page at the front. Errors are sticky: every later call
// answers the same one once the packets read before it are taken.
using OggRead = std::variant<std::monostate, OggPacket, OggError>;
OggRead ogg_read_packet(OggPageReader& r);

// The Ogg checksum of a whole page, its CRC field taken as 0.
uint32_t ogg_page_crc(std::span<const uint8_t> page);

}  // namespace vorla
