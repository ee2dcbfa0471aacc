// WAV read of in-memory files (about 10 MB and 4 KB of 16-bit stereo,
// written by vorla's WAV muxer): vorla_wav_parse beside libavformat reading
// every sample packet of the same bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "support/probe.h"
#include "support/libav_memory.h"
#include "vorla/vorla.h"

namespace {

// Builds a WAV file around sample_bytes of pseudo-random bytes, pushed as a single packet into a
// muxer created with 44100, 2 and 16. The fixed seed gives every run identical content.
std::vector<uint8_t> wav_file(size_t sample_bytes) {
    std::mt19937 rng(3);
    std::vector<uint8_t> samples(sample_bytes);
    for (auto& b : samples) b = uint8_t(rng());
    vorla_wav_muxer* m = vorla_wav_muxer_create(44100, 2, 16);
    vorla_packet p{};
    p.data = samples.data();
    p.len = samples.size();
    vorla_wav_muxer_push_packet(m, &p);
    uint8_t* data = nullptr;
    size_t len = 0;
    vorla_wav_muxer_finish(m, &data, &len);
    // The muxer's output is copied into the vector and then released with vorla_buffer_free, which
    // takes the length as well as the pointer.
    std::vector<uint8_t> file(data, data + len);
    vorla_buffer_free(data, len);
    vorla_wav_muxer_close(m);
    return file;
}

// Both files are built once, on first call, and shared by every later run. Any argument above 4
// selects the 10 << 20 = 10485760-byte file, and 4 or less selects the 4 << 10 = 4096-byte one.
const std::vector<uint8_t>& input(int64_t kib) {
    static const std::vector<uint8_t> large = wav_file(10 << 20);
    static const std::vector<uint8_t> small = wav_file(4 << 10);
    return kib > 4 ? large : small;
}

void BM_wav_read_vorla(benchmark::State& state) {
    const auto& bytes = input(state.range(0));
    vb::Probe probe;
    for (auto _ : state) {
        vorla_stream_info info;
        vorla_packet packet;
        // One call parses the whole file into a stream description and one packet. Both are freed
        // inside the loop, so allocations do not pile up across iterations.
        vorla_wav_parse(bytes.data(), bytes.size(), &info, &packet);
        benchmark::DoNotOptimize(packet.len);
        vorla_packet_free(&packet);
        vorla_stream_info_free(&info);
    }
    probe.report(state);
    // Throughput counts the whole file, header included, so both benchmarks report rates over the
    // same byte count.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_wav_read_vorla)->Arg(4)->Arg(10240)->Unit(benchmark::kMicrosecond);

void BM_wav_read_libav(benchmark::State& state) {
    const auto& bytes = input(state.range(0));
    vb::Probe probe;
    for (auto _ : state) benchmark::DoNotOptimize(vb::libav_demux_all(bytes, "wav"));
    probe.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_wav_read_libav)->Arg(4)->Arg(10240)->Unit(benchmark::kMicrosecond);

}  // namespace
