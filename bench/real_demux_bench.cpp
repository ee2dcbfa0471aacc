// Demux of realistic files beside libavformat reading the same memory: 720p
// H.264 at about 8 Mbit/s with AAC (progressive with the movie box first or
// last, and fragmented at every key frame, that is every 2 s) and 720p VP8
// with Opus in WebM, of about 10 MB, 100 MB and 1 GB, made by the ffmpeg CLI
// at bench time (kept in /tmp/vorla-bench-cache between runs), pushed in
// 64 KiB chunks and whole (the 100 MB fragmented file also in 1316-byte
// chunks, seven TS packets, as a stream arrives from the network); and a
// file of tiny packets. Each case reports
// the peak heap bytes above its start (peak_MiB), that peak over the file
// size (peak_x_file) and the fresh pages each run touched (faults_per_run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/libav_memory.h"
#include "support/media_files.h"
#include "support/probe.h"
#include "vorla/vorla.h"

namespace {

using vb::cache_dir;
using vb::file_exists;
using vb::read_file;
using vb::run_command;

// Ten seconds are encoded; longer files repeat them (stream copy, the
// timestamps running on), which keeps generation quick.
std::string looped(const std::string& ten_seconds, int seconds, const std::string& ext) {
    if (seconds == 10) return ten_seconds;
    std::string out = ten_seconds.substr(0, ten_seconds.size() - ext.size() - 1) + "x" +
                      std::to_string(seconds / 10) + "." + ext;
    if (!file_exists(out))
        run_command("ffmpeg -v error -y -nostdin -stream_loop " + std::to_string(seconds / 10 - 1) + " -i " +
            ten_seconds + " -c copy " + out);
    return out;
}

// 720p30 H.264 at 8 Mbit/s and AAC, as a Matroska master that the MP4
// variants are remuxed from.
std::string h264_master(int seconds) {
    std::string out = cache_dir() + "/h264-10.mkv";
    if (!file_exists(out))
        run_command("ffmpeg -v error -y -nostdin -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i "
            "sine=sample_rate=48000:frequency=440 -t 10 -c:v libx264 -preset ultrafast -threads 3 "
            "-b:v 8M -minrate 8M -maxrate 8M -bufsize 4M -g 60 -c:a aac -b:a 128k " + out);
    return looped(out, seconds, "mkv");
}

std::vector<uint8_t> mp4_file(int seconds, const std::string& movflags) {
    std::string out = cache_dir() + "/mp4-" + std::to_string(seconds) + "-" + movflags + ".mp4";
    if (!file_exists(out))
        run_command("ffmpeg -v error -y -nostdin -i " + h264_master(seconds) + " -c copy" +
            (movflags.empty() ? std::string() : " -movflags " + movflags) + " " + out);
    return read_file(out);
}

std::vector<uint8_t> webm_file(int seconds) {
    std::string out = cache_dir() + "/webm-10.webm";
    if (!file_exists(out))
        run_command("ffmpeg -v error -y -nostdin -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i "
            "sine=sample_rate=48000:frequency=440 -t 10 -c:v libvpx -deadline realtime -cpu-used 16 "
            "-threads 3 -b:v 8M -minrate 8M -maxrate 8M -g 60 -c:a libopus -b:a 128k " + out);
    return read_file(looped(out, seconds, "webm"));
}

// 120 s of 160x120 H.264 at 64 kbit/s and 8 kHz AAC: about ten thousand
// packets of a hundred bytes or so.
std::vector<uint8_t> tiny_file() {
    std::string out = cache_dir() + "/tiny.mp4";
    if (!file_exists(out))
        run_command("ffmpeg -v error -y -nostdin -f lavfi -i testsrc=size=160x120:rate=60 -f lavfi -i "
            "sine=sample_rate=8000 -t 120 -c:v libx264 -preset ultrafast -b:v 64k -c:a aac -b:a 16k "
            "-movflags +faststart " + out);
    return read_file(out);
}

struct Input {
    const char* name;
    const char* libav_format;
    uint32_t vorla_format;  // 0 MP4, 1 WebM
    std::vector<uint8_t> (*make)();
    size_t small_pushes = 0;  // nonzero: also pushed in chunks of this many bytes
};

// A key frame every 2 s (-g 60 at 30 fps), so frag_keyframe cuts 2 s
// fragments.
constexpr const char* kFragmented = "frag_keyframe+empty_moov+default_base_moof";

template <int Seconds>
std::vector<uint8_t> faststart() { return mp4_file(Seconds, "+faststart"); }
template <int Seconds>
std::vector<uint8_t> moovlast() { return mp4_file(Seconds, ""); }
template <int Seconds>
std::vector<uint8_t> fragmented() { return mp4_file(Seconds, kFragmented); }
template <int Seconds>
std::vector<uint8_t> webm() { return webm_file(Seconds); }

const std::vector<uint8_t>& bytes_of(const Input& in) {
    static std::vector<std::pair<const Input*, std::vector<uint8_t>>> cache;
    for (auto& [k, v] : cache)
        if (k == &in) return v;
    cache.emplace_back(&in, in.make());
    return cache.back().second;
}

// Pushes `chunk` bytes at a time (0: the whole file), polling after each push.
void demux_vorla(benchmark::State& state, const Input& in, size_t chunk) {
    const std::vector<uint8_t>& bytes = bytes_of(in);
    vb::Probe probe;
    for (auto _ : state) {
        vorla_demuxer* d = vorla_demuxer_create_for_format(in.vorla_format);
        size_t n = 0;
        const size_t step = chunk ? chunk : bytes.size();
        for (size_t off = 0; off < bytes.size(); off += step) {
            vorla_demuxer_push_bytes(d, bytes.data() + off, std::min(step, bytes.size() - off));
            vorla_packet p;
            uint8_t has = 0;
            while (vorla_demuxer_poll_packet(d, &p, &has) == 0 && has) {
                vorla_packet_free(&p);
                ++n;
            }
        }
        vorla_demuxer_close(d);
        benchmark::DoNotOptimize(n);
    }
    probe.report(state, bytes.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void demux_libav(benchmark::State& state, const Input& in) {
    const std::vector<uint8_t>& bytes = bytes_of(in);
    vb::Probe probe;
    for (auto _ : state) benchmark::DoNotOptimize(vb::libav_demux_all(bytes, in.libav_format));
    probe.report(state, bytes.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

const Input kInputs[] = {
    {"mp4_faststart_10MB", "mp4", 0, faststart<10>},
    {"mp4_faststart_100MB", "mp4", 0, faststart<100>},
    {"mp4_faststart_1GB", "mp4", 0, faststart<1000>},
    {"mp4_moovlast_10MB", "mp4", 0, moovlast<10>},
    {"mp4_moovlast_100MB", "mp4", 0, moovlast<100>},
    {"mp4_moovlast_1GB", "mp4", 0, moovlast<1000>},
    {"mp4_fragmented_10MB", "mp4", 0, fragmented<10>},
    {"mp4_fragmented_100MB", "mp4", 0, fragmented<100>, 1316},
    {"mp4_fragmented_1GB", "mp4", 0, fragmented<1000>},
    {"webm_vp8_opus_10MB", "webm", 1, webm<10>},
    {"webm_vp8_opus_100MB", "webm", 1, webm<100>},
    {"webm_vp8_opus_1GB", "webm", 1, webm<1000>},
    {"mp4_tiny_packets", "mp4", 0, tiny_file},
};

// Few runs of the large files: one process per case (bench/run.py) already
// starts each from a fresh heap, and the first run is the one that pays for
// fresh memory.
int iterations_for(const std::string& name) {
    if (name.find("1GB") != std::string::npos) return 1;
    if (name.find("100MB") != std::string::npos) return 2;
    return 5;
}

// Names pair as BM_real_<input>_<how>_vorla / BM_real_<input>_<how>_libav,
// so the ratio table lists each split beside the one libav reading.
int register_all() {
    for (const Input& in : kInputs) {
        const int iterations = iterations_for(in.name);
        const std::string base = std::string("BM_real_") + in.name;
        benchmark::RegisterBenchmark((base + "_64k_vorla").c_str(),
                                     [&in](benchmark::State& s) { demux_vorla(s, in, 1 << 16); })
            ->Iterations(iterations)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((base + "_64k_libav").c_str(),
                                     [&in](benchmark::State& s) { demux_libav(s, in); })
            ->Iterations(iterations)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((base + "_whole_vorla").c_str(),
                                     [&in](benchmark::State& s) { demux_vorla(s, in, 0); })
            ->Iterations(iterations)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((base + "_whole_libav").c_str(),
                                     [&in](benchmark::State& s) { demux_libav(s, in); })
            ->Iterations(iterations)->Unit(benchmark::kMillisecond);
        if (!in.small_pushes) continue;
        const std::string small = "_" + std::to_string(in.small_pushes) + "b";
        benchmark::RegisterBenchmark((base + small + "_vorla").c_str(),
                                     [&in](benchmark::State& s) { demux_vorla(s, in, in.small_pushes); })
            ->Iterations(iterations)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((base + small + "_libav").c_str(),
                                     [&in](benchmark::State& s) { demux_libav(s, in); })
            ->Iterations(iterations)->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int kRegistered = register_all();

}  // namespace
