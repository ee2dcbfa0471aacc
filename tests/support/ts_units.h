// What the MPEG-TS demuxer hands out, as the TS tests compare it: units
// (PES packets) polled and finished, and the stream list.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "support/stream_reader.h"
#include "support/tools.h"

namespace ts_test {

using vt::Bytes;

struct Unit {
    uint32_t pid = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    bool key = false;
    Bytes data;
    bool operator==(const Unit&) const = default;
};

void PrintTo(const Unit& u, std::ostream* os);

struct Demuxed {
    std::vector<Unit> polled;
    std::vector<Unit> finished;
    std::vector<vt::DemuxStream> streams;
    // Every unit, polled ones first.
    std::vector<Unit> all() const;
};

// Pushes `input` in the given chunk sizes (whole when empty), polling after
// every push, then finishes. Every call must succeed.
Demuxed ts_demux(const Bytes& input, const std::vector<size_t>& chunks = {});
inline Demuxed ts_demux_whole(const Bytes& input) { return ts_demux(input); }

// CRC-32/MPEG-2 bit by bit, apart from the library's table.
uint32_t crc_mpeg(const uint8_t* b, size_t n);

}  // namespace ts_test
