#include "ts/demuxer.h"

#include <algorithm>

namespace vorla {

namespace {

// One transport packet's header fields.
struct TsPacket {
    uint16_t pid = 0;
    bool pusi = false;
    bool random_access = false;
    std::span<const uint8_t> payload;
};

TsPacket split_packet(const uint8_t* p) {
    TsPacket t;
    t.pusi = (p[1] & 0x40) != 0;
    t.pid = uint16_t((p[1] & 0x1F) << 8 | p[2]);
    size_t start = 4;
    if (p[3] & 0x20) {
        size_t length = p[4];
        t.random_access = length > 0 && (p[5] & 0x40) != 0;
        start = 5 + std::min<size_t>(length, 183);
    }
    if (p[3] & 0x10) t.payload = {p + start, kTsPacketSize - start};
    return t;
}

std::optional<TsDemuxError> handle_pat(TsDemuxer& d, const TsPacket& t) {
    if (!t.pusi) return std::nullopt;
    std::span<const uint8_t> section;
    if (auto e = psi_section(t.payload, section)) return e;
    if (auto e = check_psi_section(section, kTableIdPat)) return e;
    std::optional<TsDemuxError> error;
    auto pid = read_pat(section, error);
    if (error) return error;
    if (pid) d.pmt_pid = *pid;
    return std::nullopt;
}

std::optional<TsDemuxError> handle_pmt(TsDemuxer& d, const TsPacket& t) {
    if (!t.pusi) return std::nullopt;
    std::span<const uint8_t> section;
    if (auto e = psi_section(t.payload, section)) return e;
    if (auto e = check_psi_section(section, kTableIdPmt)) return e;
    if (auto e = read_pmt(section, d.streams)) return e;
    // The list follows each PMT as it is read, so which PMT it was built
    // from does not depend on how the input was split between polls.
    ts_demuxer_update_streams(d);
    return std::nullopt;
}

std::optional<TsDemuxError> handle_pes(TsDemuxer& d, const TsPacket& t) {
    auto it = d.assembly.find(t.pid);
    if (!t.pusi) {
        // Data before the first PUSI of a PID is dropped.
        if (it != d.assembly.end()) it->second.append(t.payload);
        return std::nullopt;
    }
    if (it == d.assembly.end()) {
        it = d.assembly.try_emplace(t.pid).first;
    } else if (!it->second.empty()) {
        PesUnit unit;
        PesAssembly done = std::move(it->second);
        it->second = PesAssembly{};
        if (auto e = parse_pes_unit(t.pid, std::move(done), unit)) return e;
        d.unit = std::move(unit);
    }
    it->second.random_access = t.random_access;
    it->second.append(t.payload);
    return std::nullopt;
}

bool in_stream_table(const TsDemuxer& d, uint16_t pid) {
    for (const auto& s : d.streams.view())
        if (s.pid == pid) return true;
    return false;
}

std::optional<TsDemuxError> handle_packet(TsDemuxer& d, const uint8_t* p) {
    if (p[0] != kTsSyncByte) return TsDemuxError{TsDemuxErrorKind::LostSync, 0, 0};
    TsPacket t = split_packet(p);
    if (t.pid == 0) return handle_pat(d, t);
    if (d.pmt_pid && t.pid == *d.pmt_pid) return handle_pmt(d, t);
    if (in_stream_table(d, t.pid)) return handle_pes(d, t);
    return std::nullopt;  // other PIDs, the null PID among them
}

const StreamInfo* stream_info_for(const TsDemuxer& d, uint16_t pid) {
    for (const auto& s : d.stream_infos)
        if (s.track_id == pid) return &s;
    return nullptr;
}

Packet to_packet(PesUnit&& u) {
    Packet p;
    p.payload = std::move(u.payload);
    p.pts = int64_t(u.pts);
    p.dts = int64_t(u.dts ? *u.dts : u.pts);
    p.track_id = u.pid;
    p.keyframe = u.random_access;
    return p;
}

}  // namespace

void ts_demuxer_push_bytes(TsDemuxer& d, std::span<const uint8_t> bytes) {
    if (!d.stopped) d.input.append(bytes);
}

TsNext ts_demuxer_next_unit(TsDemuxer& d) {
    for (;;) {
        if (d.unit) {
            TsNext next{std::move(d.unit), std::nullopt};
            d.unit.reset();
            return next;
        }
        if (d.stopped) return {std::nullopt, d.stopped};
        if (d.input.size() < kTsPacketSize) return {};
        if (auto e = handle_packet(d, d.input.data())) {
            d.stopped = e;
            d.input.clear();
            return {std::nullopt, e};
        }
        d.input.consume(kTsPacketSize);
    }
}

std::vector<PesUnit> ts_demuxer_flush_units(TsDemuxer& d) {
    std::vector<std::pair<uint16_t, PesAssembly>> entries;
    entries.reserve(d.assembly.size());
    for (auto& [pid, a] : d.assembly) entries.emplace_back(pid, std::move(a));
    d.assembly.clear();
    std::sort(entries.begin(), entries.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<PesUnit> units;
    for (auto& [pid, a] : entries) {
        if (a.empty()) continue;
        PesUnit u;
        if (!parse_pes_unit(pid, std::move(a), u)) units.push_back(std::move(u));
    }
    return units;
}

void ts_demuxer_update_streams(TsDemuxer& d) {
    auto table = d.streams.view();
    if (table.size() == d.stream_infos.size()) return;
    d.stream_infos.clear();
    for (const auto& s : table) {
        const auto& e = ts_kind_entry(s.kind);
        d.stream_infos.push_back(e.media == MediaKind::Video
                                     ? StreamInfo::video(e.codec, s.pid, kTsTimeBase, 0, 0, {})
                                     : StreamInfo::audio(e.codec, 0, s.pid, 0, kTsTimeBase, {}));
    }
}

std::optional<Packet> ts_demuxer_poll_packet(TsDemuxer& d) {
    for (;;) {
        TsNext next = ts_demuxer_next_unit(d);
        ts_demuxer_update_streams(d);
        if (!next.unit) return std::nullopt;
        if (stream_info_for(d, next.unit->pid)) return to_packet(std::move(*next.unit));
    }
}

std::vector<Packet> ts_demuxer_finish(TsDemuxer& d) {
    ts_demuxer_update_streams(d);
    std::vector<Packet> packets;
    for (auto& u : ts_demuxer_flush_units(d))
        if (stream_info_for(d, u.pid)) packets.push_back(to_packet(std::move(u)));
    return packets;
}

}  // namespace vorla
