// MPEG-TS through the C interface beside libavformat: demuxing an H.264 +
// AAC transport stream of about 10 MB, 100 MB and 1 GB held in memory
// (libavformat with its parsers off, so that it hands out the same PES
// units), and muxing the same access units at 10 MB and 100 MB. After the
// timed runs, an untimed pass checks the unit count and reports the heap
// the demuxer holds between calls, against the largest access unit.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/libav_memory.h"
#include "support/probe.h"
#include "vorla/vorla.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;

struct Unit {
    uint16_t pid;
    uint64_t pts;
    uint64_t dts;
    bool key;
    std::vector<uint8_t> data;
};

// The NAL units an x264 720p stream begins with: access unit delimiter,
// SPS, PPS and the start of an IDR slice; a delta frame's delimiter and the
// start of a P slice. The rest of each slice is filler.
constexpr uint8_t kKeyPrefix[] = {
    0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0xF4, 0x00, 0x1F, 0x91, 0x96, 0x80, 0x50, 0x05, 0xBB,
    0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xF1, 0x83, 0x2A,
    0, 0, 0, 1, 0x68, 0xCE, 0x0F, 0x19, 0x20, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x3A, 0x24, 0x50};
constexpr uint8_t kDeltaPrefix[] = {0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41, 0x9A, 0x20, 0x4A, 0x09};

// 25 fps Annex B video (an access unit delimiter, then a slice; keyframes of
// about 120 kB every 50 frames, others about 30 kB) and 48 kHz ADTS AAC
// frames of about 300 bytes, interleaved by decode time, until `bytes`.
std::vector<Unit> make_units(size_t bytes) {
    std::mt19937 rng(11);
    std::vector<uint8_t> pool(1 << 20);
    for (auto& b : pool) b = uint8_t(rng() | 0x10);  // no start codes inside
    std::uniform_int_distribution<size_t> p_size(20000, 40000), i_size(100000, 140000), a_size(250, 350);
    std::vector<Unit> out;
    size_t total = 0;
    uint64_t v = 0, a = 0;
    while (total < bytes) {
        if (v * 90000 / 25 <= a * 1024 * 90000 / 48000) {
            bool key = v % 50 == 0;
            size_t n = key ? i_size(rng) : p_size(rng);
            std::vector<uint8_t> d(key ? std::begin(kKeyPrefix) : std::begin(kDeltaPrefix),
                                   key ? std::end(kKeyPrefix) : std::end(kDeltaPrefix));
            size_t at = rng() % (pool.size() - n);
            d.insert(d.end(), pool.begin() + long(at), pool.begin() + long(at + n));
            uint64_t dts = 126000 + v * 3600;
            out.push_back({kVideoPid, dts + 7200, dts, key, std::move(d)});
            ++v;
        } else {
            size_t n = a_size(rng);
            size_t len = n + 7;
            std::vector<uint8_t> d = {0xFF, 0xF1, 0x4C, uint8_t(0x80 | len >> 11), uint8_t(len >> 3),
                                      uint8_t((len & 7) << 5 | 0x1F), 0xFC};
            size_t at = rng() % (pool.size() - n);
            d.insert(d.end(), pool.begin() + long(at), pool.begin() + long(at + n));
            uint64_t pts = 126000 + a * 1024 * 90000 / 48000;
            out.push_back({kAudioPid, pts, pts, true, std::move(d)});
            ++a;
        }
        total += out.back().data.size();
    }
    return out;
}

const vorla_ts_muxer_stream kStreams[] = {{kVideoPid, VORLA_CODEC_H264}, {kAudioPid, VORLA_CODEC_AAC}};

// Our muxer's output for the units, PAT and PMT before every 40th unit;
// `keep` collects the bytes (else they are only counted, as a live consumer
// would take them).
size_t mux_vorla(const std::vector<Unit>& units, std::vector<uint8_t>* keep) {
    vorla_ts_muxer* m = vorla_ts_muxer_create(1, 0x1000, kStreams, 2);
    if (!m) throw std::runtime_error("muxer refused its streams");
    size_t written = 0;
    auto take = [&](uint8_t* data, size_t len) {
        if (keep) keep->insert(keep->end(), data, data + len);
        written += len;
        vorla_buffer_free(data, len);
    };
    uint8_t* data = nullptr;
    size_t len = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        if (i % 40 == 0) {
            vorla_ts_muxer_write_pat_pmt(m, &data, &len);
            take(data, len);
        }
        const Unit& u = units[i];
        if (vorla_ts_muxer_write_access_unit(m, u.pid, u.data.data(), u.data.size(), u.pts, u.dts != u.pts,
                                             u.dts, u.key, &data, &len))
            throw std::runtime_error("unit refused");
        take(data, len);
    }
    vorla_ts_muxer_close(m);
    return written;
}

size_t mux_libav(const std::vector<Unit>& units) {
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, "mpegts", nullptr) < 0)
        throw std::runtime_error("no mpegts muxer");
    vb::add_video_stream(fmt, AV_CODEC_ID_H264, 90000, 1280, 720)->id = kVideoPid;
    vb::add_audio_stream(fmt, AV_CODEC_ID_AAC, 90000, 48000, 1024)->id = kAudioPid;
    size_t next = 0;
    return vb::libav_mux_to_memory(fmt, {}, [&](AVPacket* pkt) {
        if (next == units.size()) return false;
        const Unit& u = units[next++];
        pkt->data = const_cast<uint8_t*>(u.data.data());
        pkt->size = int(u.data.size());
        pkt->pts = int64_t(u.pts);
        pkt->dts = int64_t(u.dts);
        pkt->stream_index = u.pid == kVideoPid ? 0 : 1;
        pkt->flags = u.key ? AV_PKT_FLAG_KEY : 0;
        return true;
    });
}

struct Fixture {
    std::vector<Unit> units;
    std::vector<uint8_t> ts;
    size_t payload_bytes = 0;
    size_t largest_unit = 0;
};

// One size per process is the rule (bench/run.py), so one fixture is kept.
const Fixture& fixture(size_t megabytes) {
    static Fixture f;
    static size_t made = 0;
    if (made != megabytes) {
        f = Fixture{};
        made = megabytes;
        f.units = make_units(megabytes << 20);
        mux_vorla(f.units, &f.ts);
        for (const auto& u : f.units) {
            f.payload_bytes += u.data.size();
            f.largest_unit = std::max(f.largest_unit, u.data.size());
        }
    }
    return f;
}

constexpr size_t kChunk = 64 * 1024;

size_t heap_in_use() { return mallinfo2().uordblks; }

// Pushes the stream in 64 KiB chunks, polling after each, then finishes;
// `peak` (when given) is the most heap held between calls beyond `base`.
size_t demux_vorla(const std::vector<uint8_t>& ts, size_t base = 0, size_t* peak = nullptr) {
    vorla_ts_demuxer* d = vorla_ts_demuxer_create();
    size_t n = 0;
    vorla_packet p;
    uint8_t has = 0;
    for (size_t off = 0; off < ts.size(); off += kChunk) {
        vorla_ts_demuxer_push_bytes(d, ts.data() + off, std::min(kChunk, ts.size() - off));
        while (vorla_ts_demuxer_poll_packet(d, &p, &has) == 0 && has) {
            vorla_packet_free(&p);
            ++n;
        }
        if (peak) *peak = std::max(*peak, heap_in_use() - base);
    }
    vorla_packet* rest = nullptr;
    size_t count = 0;
    vorla_ts_demuxer_finish(d, &rest, &count);
    vorla_ts_demuxer_finish_free(rest, count);
    vorla_ts_demuxer_close(d);
    return n + count;
}

// Without parsers libavformat hands out each PES packet as it stands, as
// ours does; with them it would also split and merge access units.
const std::vector<std::pair<std::string, std::string>> kNoParsers = {{"fflags", "+noparse+nofillin"}};

void ts_demux_vorla(benchmark::State& state, size_t megabytes) {
    const Fixture& f = fixture(megabytes);
    vb::Probe probe;
    for (auto _ : state) benchmark::DoNotOptimize(demux_vorla(f.ts));
    probe.report(state, f.ts.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.ts.size()));
    size_t peak = 0;
    if (demux_vorla(f.ts, heap_in_use(), &peak) != f.units.size()) state.SkipWithError("unit count differs");
    state.counters["held_peak_bytes"] = double(peak);
    state.counters["largest_unit_bytes"] = double(f.largest_unit);
}

void ts_demux_libav(benchmark::State& state, size_t megabytes) {
    av_log_set_level(AV_LOG_ERROR);
    const Fixture& f = fixture(megabytes);
    vb::Probe probe;
    for (auto _ : state) benchmark::DoNotOptimize(vb::libav_demux_all(f.ts, "mpegts", kNoParsers));
    probe.report(state, f.ts.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.ts.size()));
    if (vb::libav_demux_all(f.ts, "mpegts", kNoParsers) != f.units.size())
        state.SkipWithError("unit count differs");
}

// The muxer's small case is 2 MB of units.
const Fixture& mux_fixture(size_t megabytes) { return fixture(megabytes ? megabytes : 2); }
size_t mux_prepare(size_t megabytes) {
    av_log_set_level(AV_LOG_ERROR);
    return mux_fixture(megabytes).payload_bytes;
}
size_t mux_vorla_case(size_t megabytes) { return mux_vorla(mux_fixture(megabytes).units, nullptr); }
size_t mux_libav_case(size_t megabytes) { return mux_libav(mux_fixture(megabytes).units); }

int register_all() {
    const struct {
        const char* name;
        size_t megabytes;
        int iterations;
    } sizes[] = {{"10MB", 10, 5}, {"100MB", 100, 2}, {"1GB", 1000, 1}};
    for (const auto& size : sizes) {
        const size_t mb = size.megabytes;
        vb::register_pair(
            "ts_demux", size.name, size.iterations, [mb](benchmark::State& s) { ts_demux_vorla(s, mb); },
            [mb](benchmark::State& s) { ts_demux_libav(s, mb); });
    }
    vb::register_mux("ts_mux", mux_prepare, mux_vorla_case, mux_libav_case);
    return 0;
}

const int kRegistered = register_all();

}  // namespace
