/*
 * Turns what vt::drain gets from the TS reader into Unit records and checks what every TS result
 * shares, and adds a bit-by-bit CRC. ts_demux drains once and requires every status to be
 * VORLA_OK. units_of copies polled and finished packets separately and checks that each has zero
 * duration and is not discarded. Each stream must come with empty config.
 */
#include "support/ts_units.h"

#include <gtest/gtest.h>

namespace ts_test {

void PrintTo(const Unit& u, std::ostream* os) {
    *os << "{pid " << u.pid << " pts " << u.pts << " dts " << u.dts << " key " << u.key << " " << u.data.size()
        << " bytes}";
}

// Polled units come first, then the finished ones, each list in its own order.
std::vector<Unit> Demuxed::all() const {
    auto u = polled;
    u.insert(u.end(), finished.begin(), finished.end());
    return u;
}

namespace {

std::vector<Unit> units_of(const std::vector<vt::DemuxPacket>& packets) {
    std::vector<Unit> out;
    for (const auto& p : packets) {
        // The TS packets here must carry no duration and must never be discarded.
        EXPECT_EQ(p.duration, 0);
        EXPECT_FALSE(p.discard);
        out.push_back({p.track_id, p.pts, p.dts, p.keyframe, p.data});
    }
    return out;
}

}  // namespace

Demuxed ts_demux(const Bytes& input, const std::vector<size_t>& chunks) {
    vt::DemuxResult r = vt::drain(vt::ts_reader(), input, chunks);
    EXPECT_TRUE(r.status.ok()) << r.status;
    Demuxed out;
    out.polled = units_of(r.packets);
    out.finished = units_of(r.finished);
    for (const auto& s : r.streams) {
        // TS streams come out with no codec config.
        EXPECT_TRUE(s.config.empty());
    }
    out.streams = std::move(r.streams);
    return out;
}

// Processes the most significant bit first with polynomial 0x04C11DB7, starts from 0xFFFFFFFF, and
// applies no reflection or final XOR.
uint32_t crc_mpeg(const uint8_t* b, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint32_t(b[i]) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

}  // namespace ts_test
