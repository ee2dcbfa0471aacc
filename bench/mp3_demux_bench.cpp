// MP3 demux of in-memory streams (about 8 MB and 8 KB of 128 kb/s frames):
// vorla's C interface beside libavformat reading the same bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "support/probe.h"
#include "support/libav_memory.h"
#include "vorla/vorla.h"

namespace {

// `frames` MPEG-1 Layer III frames at 128 kb/s, 44.1 kHz, joint stereo,
// padded as a real encoder pads them; bodies are random bytes.
std::vector<uint8_t> mp3_stream(int frames) {
    vorla_mp3_muxer_config config = {0, 128, 44100, 1};
    vorla_mp3_muxer* m = vorla_mp3_muxer_create(&config);
    std::mt19937 rng(11);
    std::vector<uint8_t> body(414);
    std::vector<uint8_t> out;
    for (int i = 0; i < frames; ++i) {
        for (auto& b : body) b = uint8_t(rng());
        uint8_t padded = uint8_t(i % 49 != 0);  // 417.96 bytes a frame on average
        uint8_t* frame = nullptr;
        size_t len = 0;
        vorla_mp3_muxer_write_frame(m, body.data(), padded ? 414 : 413, padded, &frame, &len);
        out.insert(out.end(), frame, frame + len);
        vorla_buffer_free(frame, len);
    }
    vorla_mp3_muxer_close(m);
    return out;
}

const std::vector<uint8_t>& input(int64_t frames) {
    static const std::vector<uint8_t> large = mp3_stream(20000);
    static const std::vector<uint8_t> small = mp3_stream(20);
    return frames > 20 ? large : small;
}

void BM_mp3_demux_vorla(benchmark::State& state) {
    const auto& bytes = input(state.range(0));
    vb::Probe probe;
    for (auto _ : state) {
        vorla_mp3_demuxer* d = vorla_mp3_demuxer_create();
        vorla_mp3_demuxer_push_bytes(d, bytes.data(), bytes.size());
        size_t n = 0;
        vorla_packet p;
        uint8_t has = 0;
        while (vorla_mp3_demuxer_poll_packet(d, &p, &has) == 0 && has) {
            vorla_packet_free(&p);
            ++n;
        }
        vorla_mp3_demuxer_close(d);
        benchmark::DoNotOptimize(n);
    }
    probe.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_mp3_demux_vorla)->Arg(20)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_mp3_demux_libav(benchmark::State& state) {
    const auto& bytes = input(state.range(0));
    vb::Probe probe;
    for (auto _ : state) benchmark::DoNotOptimize(vb::libav_demux_all(bytes, "mp3"));
    probe.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_mp3_demux_libav)->Arg(20)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
