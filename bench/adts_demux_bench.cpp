// ADTS demux of a large in-memory stream: vorla's C interface beside
// libavformat reading the same bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "support/probe.h"
#include "support/libav_memory.h"
#include "vorla/vorla.h"

namespace {

// About 8 MB of ADTS frames with random payload sizes typical of 128 kb/s.
const std::vector<uint8_t>& adts_stream() {
    // Built once on first call and shared by both benchmarks, so vorla and libavformat read
    // identical bytes and the build cost falls before either timed loop.
    static const std::vector<uint8_t> bytes = [] {
        vorla_adts_muxer* m = vorla_adts_muxer_create(44100, 2);
        // A fixed seed makes the stream the same on every run.
        std::mt19937 rng(7);
        std::uniform_int_distribution<size_t> size(200, 600);
        std::vector<uint8_t> payload(600);
        // Random bytes are filled once; every packet reuses a prefix of this buffer between 200
        // and 600 bytes long, so 20000 packets average about 400 bytes each, near 8 MB in all.
        for (auto& b : payload) b = uint8_t(rng());
        for (int i = 0; i < 20000; ++i) {
            vorla_packet p{};
            p.data = payload.data();
            p.len = size(rng);
            vorla_adts_muxer_push_packet(m, &p);
        }
        uint8_t* data = nullptr;
        size_t len = 0;
        // The muxed bytes come back as one buffer; they are copied into the vector, and the buffer
        // is handed back to vorla_buffer_free with its length.
        vorla_adts_muxer_poll_bytes(m, &data, &len);
        std::vector<uint8_t> out(data, data + len);
        vorla_buffer_free(data, len);
        vorla_adts_muxer_close(m);
        return out;
    }();
    return bytes;
}

void BM_adts_demux_vorla(benchmark::State& state) {
    const auto& bytes = adts_stream();
    vb::Probe probe;
    for (auto _ : state) {
        // A fresh demuxer each iteration, so creation, the whole-stream push and teardown are all
        // timed.
        vorla_adts_demuxer* d = vorla_adts_demuxer_create();
        vorla_adts_demuxer_push_bytes(d, bytes.data(), bytes.size());
        size_t n = 0;
        vorla_packet p;
        uint8_t has = 0;
        // The loop stops on a nonzero return or when has is 0, and each packet is freed before the
        // next poll.
        while (vorla_adts_demuxer_poll_packet(d, &p, &has) == 0 && has) {
            vorla_packet_free(&p);
            ++n;
        }
        vorla_adts_demuxer_close(d);
        benchmark::DoNotOptimize(n);
    }
    probe.report(state);
    // Each iteration counts as the full stream size, so the reported rate is stream bytes per
    // second.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_adts_demux_vorla)->Unit(benchmark::kMillisecond);

void BM_adts_demux_libav(benchmark::State& state) {
    const auto& bytes = adts_stream();
    vb::Probe probe;
    for (auto _ : state) benchmark::DoNotOptimize(vb::libav_demux_all(bytes, "aac"));
    probe.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_adts_demux_libav)->Unit(benchmark::kMillisecond);

}  // namespace
