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

// The assembly entry of a PID in the stream table, or nullptr. Runs of
// packets on one PID are the rule, so the entry last used is remembered
// (forgotten whenever a PAT or PMT packet or finish may change what it
// stands for) and continuation packets on it go straight to it.
PesAssembly* find_assembly(TsDemuxer& d, uint16_t pid) {
    if (d.last_assembly && d.last_pid == pid) return d.last_assembly;
    auto it = d.assembly.find(pid);
    if (it == d.assembly.end()) return nullptr;
    d.last_pid = pid;
    d.last_assembly = &it->second;
    return d.last_assembly;
}

std::optional<TsDemuxError> handle_pes(TsDemuxer& d, const TsPacket& t) {
    PesAssembly* a = find_assembly(d, t.pid);
    if (!t.pusi) {
        // Data before the first PUSI of a PID is dropped.
        if (a) a->append(t.payload);
        return std::nullopt;
    }
    if (!a) {
        a = &d.assembly.try_emplace(t.pid).first->second;
        d.last_pid = t.pid;
        d.last_assembly = a;
    } else if (!a->empty()) {
        PesUnit unit;
        if (auto e = parse_pes_unit(t.pid, *a, unit)) return e;
        d.unit = std::move(unit);
    }
    a->random_access = t.random_access;
    a->append(t.payload);
    return std::nullopt;
}

bool in_stream_table(const TsDemuxer& d, uint16_t pid) {
    for (const auto& s : d.streams.view())
        if (s.pid == pid) return true;
    return false;
}

// Reads one packet; false when it stops the reader, with the error in
// `error`. Continuation packets of the PES packet last added to, nearly
// all packets, take the first branch.
bool handle_packet(TsDemuxer& d, const uint8_t* p, TsDemuxError& error) {
    if (p[0] != kTsSyncByte) [[unlikely]] {
        error = {TsDemuxErrorKind::LostSync, 0, 0};
        return false;
    }
    TsPacket t = split_packet(p);
    if (!t.pusi && d.last_assembly && t.pid == d.last_pid) {
        d.last_assembly->append(t.payload);
        return true;
    }
    std::optional<TsDemuxError> e;
    if (t.pid == 0) {
        d.last_assembly = nullptr;  // the PMT PID may move onto it
        e = handle_pat(d, t);
    } else if (d.pmt_pid && t.pid == *d.pmt_pid) {
        d.last_assembly = nullptr;  // its PID may leave the stream table
        e = handle_pmt(d, t);
    } else if (in_stream_table(d, t.pid)) {
        e = handle_pes(d, t);
    }  // other PIDs, the null PID among them, are passed over
    if (e) [[unlikely]] {
        error = *e;
        return false;
    }
    return true;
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
    if (!d.unit && !d.stopped) {
        // Whole packets from the front of the input until one completes a
        // unit; they are consumed together.
        const size_t count = d.input.size() / kTsPacketSize;
        size_t done = 0;
        TsDemuxError error;
        while (done < count && !d.unit) {
            const uint8_t* p = d.input.read(done * kTsPacketSize, kTsPacketSize).data();
            if (!handle_packet(d, p, error)) [[unlikely]] {
                d.stopped = error;
                d.input.clear();
                return {std::nullopt, error};
            }
            ++done;
        }
        d.input.consume(done * kTsPacketSize);
    }
    if (d.unit) {
        TsNext next{std::move(d.unit), std::nullopt};
        d.unit.reset();
        return next;
    }
    return {std::nullopt, d.stopped};
}

std::vector<PesUnit> ts_demuxer_flush_units(TsDemuxer& d) {
    std::vector<PesUnit> units;
    for (auto& [pid, a] : d.assembly) {
        if (a.empty()) continue;
        PesUnit u;
        if (!parse_pes_unit(pid, a, u)) units.push_back(std::move(u));
    }
    d.assembly.clear();
    d.last_assembly = nullptr;
    std::sort(units.begin(), units.end(), [](const auto& x, const auto& y) { return x.pid < y.pid; });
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
