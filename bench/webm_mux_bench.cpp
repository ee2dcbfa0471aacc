// WebM writing of a two-track stream through the C interface, beside
// libavformat's webm muxer writing the same packets into memory.
#include <benchmark/benchmark.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "support/libav_memory.h"
#include "vorla/vorla.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace {

struct BenchPacket {
    int track;  // 0 video, 1 audio
    int64_t pts;
    bool keyframe;
    std::vector<uint8_t> data;
};

const uint8_t kOpusHead[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01,
                               0x80, 0xbb, 0, 0, 0, 0, 0};

// 80 seconds of 25 fps video (about 3 kB a frame, a keyframe every 25) and
// 20 ms audio frames (about 150 bytes), interleaved by time.
const std::vector<BenchPacket>& packets() {
    static const std::vector<BenchPacket> list = [] {
        std::vector<BenchPacket> out;
        std::mt19937 rng(11);
        std::uniform_int_distribution<size_t> video_size(2000, 4000), audio_size(100, 200);
        for (int64_t ms = 0, v = 0; ms < 80000; ms += 20) {
            if (ms % 40 == 0) {
                out.push_back({0, ms, v % 25 == 0, std::vector<uint8_t>(video_size(rng))});
                ++v;
            }
            out.push_back({1, ms, true, std::vector<uint8_t>(audio_size(rng))});
        }
        for (auto& p : out)
            for (auto& b : p.data) b = uint8_t(rng());
        return out;
    }();
    return list;
}

size_t total_bytes() {
    size_t n = 0;
    for (const auto& p : packets()) n += p.data.size();
    return n;
}

// The benchmark's packets as both sides take them.
const std::vector<vb::MuxPacket>& mux_packets() {
    static const std::vector<vb::MuxPacket> list = [] {
        std::vector<vb::MuxPacket> out;
        for (const auto& bp : packets())
            out.push_back({bp.track, bp.pts, bp.pts, 0, bp.keyframe, bp.data.data(), bp.data.size()});
        return out;
    }();
    return list;
}

size_t mux_vorla() {
    vorla_muxer* m = vorla_muxer_create_for_format(1);
    vorla_video_track_config v{1, VORLA_CODEC_VP9, {1, 1000}, 640, 360, nullptr, 0};
    vorla_audio_track_config a{2, VORLA_CODEC_OPUS, {1, 1000}, 48000, 2, kOpusHead,
                               sizeof kOpusHead};
    if (vorla_muxer_add_video_track(m, &v) || vorla_muxer_add_audio_track(m, &a) ||
        vorla_muxer_begin(m))
        throw std::runtime_error("muxer refused its tracks");
    return vb::vorla_mux_all(m, mux_packets(), 1);
}

size_t mux_libav() {
    vb::LibavTrack video;
    video.codec_id = AV_CODEC_ID_VP9;
    video.width = 640;
    video.height = 360;
    vb::LibavTrack audio;
    audio.video = false;
    audio.codec_id = AV_CODEC_ID_OPUS;
    audio.sample_rate = 48000;
    audio.channels = 2;
    audio.extradata = kOpusHead;
    audio.extradata_size = sizeof kOpusHead;
    // No CRC-32 elements: ours writes none either.
    return vb::libav_mux_all("webm", {video, audio}, mux_packets(), {{"write_crc32", "0"}});
}

void BM_webm_mux_vorla(benchmark::State& state) {
    state.counters["out_bytes"] = double(mux_vorla());
    for (auto _ : state) benchmark::DoNotOptimize(mux_vorla());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes()));
}
BENCHMARK(BM_webm_mux_vorla)->Unit(benchmark::kMillisecond);

void BM_webm_mux_libav(benchmark::State& state) {
    av_log_set_level(AV_LOG_ERROR);
    state.counters["out_bytes"] = double(mux_libav());
    for (auto _ : state) benchmark::DoNotOptimize(mux_libav());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes()));
}
BENCHMARK(BM_webm_mux_libav)->Unit(benchmark::kMillisecond);

}  // namespace
