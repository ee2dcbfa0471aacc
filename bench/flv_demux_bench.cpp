// FLV demux of in-memory files made by ffmpeg at start-up (20 s of 720p
// H.264 at 3 Mb/s with AAC, about 8 MB, and 1 s of 320x240): vorla's C
// interface beside libavformat reading the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/probe.h"
#include "support/libav_memory.h"
#include "vorla/vorla.h"

namespace {

// An FLV file made by ffmpeg (x264 and AAC), read from its standard output.
std::vector<uint8_t> ffmpeg_flv(const char* size, int seconds) {
    std::string command = std::string("ffmpeg -v error -f lavfi -i testsrc2=size=") + size +
                          ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
                          std::to_string(seconds) +
                          " -c:v libx264 -preset ultrafast -b:v 3M -g 50 -c:a aac -b:a 128k"
                          " -f flv pipe:1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run ffmpeg");
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    if (pclose(p) != 0 || out.empty()) throw std::runtime_error("ffmpeg failed");
    return out;
}

const std::vector<uint8_t>& input(int64_t seconds) {
    static const std::vector<uint8_t> large = ffmpeg_flv("1280x720", 20);
    static const std::vector<uint8_t> small = ffmpeg_flv("320x240", 1);
    return seconds > 1 ? large : small;
}

void BM_flv_demux_vorla(benchmark::State& state) {
    const auto& bytes = input(state.range(0));
    vb::Probe probe;
    for (auto _ : state) {
        vorla_flv_demuxer* d = vorla_flv_demuxer_create();
        vorla_flv_demuxer_push_bytes(d, bytes.data(), bytes.size());
        size_t n = 0;
        vorla_packet p;
        uint8_t has = 0;
        while (vorla_flv_demuxer_poll_packet(d, &p, &has) == 0 && has) {
            vorla_packet_free(&p);
            ++n;
        }
        vorla_flv_demuxer_close(d);
        benchmark::DoNotOptimize(n);
    }
    probe.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_flv_demux_vorla)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_flv_demux_libav(benchmark::State& state) {
    const auto& bytes = input(state.range(0));
    vb::Probe probe;
    for (auto _ : state) benchmark::DoNotOptimize(vb::libav_demux_all(bytes, "flv"));
    probe.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_flv_demux_libav)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace
