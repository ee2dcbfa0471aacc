// Fragmented MP4 writing of a two-track stream through the C interface,
// beside libavformat's mp4 muxer (frag_keyframe+empty_moov) writing the same
// packets into memory. Two workloads: small packets (80 s of 360p-like video)
// and a realistic one (30 s of 720p-like video at about 8 Mbit/s with AAC,
// about 30 MB).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/libav_memory.h"

#include "vorla/vorla.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

struct BenchPacket {
    int track;  // 0 video (1/90000), 1 audio (1/48000)
    int64_t dts;
    bool keyframe;
    std::vector<uint8_t> data;
};

const uint8_t kAvcC[] = {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x42, 0xC0,
                         0x1E, 0xDA, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};
const uint8_t kAsc[] = {0x11, 0x90};

// A length-prefixed slice of `size` random bytes.
std::vector<uint8_t> video_frame(std::mt19937& rng, size_t size, bool key) {
    std::vector<uint8_t> d(size);
    for (auto& b : d) b = uint8_t(rng());
    uint32_t n = uint32_t(d.size() - 4);
    d[0] = uint8_t(n >> 24), d[1] = uint8_t(n >> 16), d[2] = uint8_t(n >> 8), d[3] = uint8_t(n);
    d[4] = key ? 0x65 : 0x41;
    return d;
}

// `frames` frames of 25 fps video (sizes from `video_size`, keyframes from
// `key_size` every `gop`) and AAC frames of 1024 samples at 48 kHz (sizes
// from `audio_size`), interleaved by time.
template <class Dist>
std::vector<BenchPacket> make_packets(uint32_t seed, int64_t frames, int64_t gop, Dist key_size,
                                      Dist video_size, Dist audio_size) {
    std::vector<BenchPacket> out;
    std::mt19937 rng(seed);
    int64_t v = 0, a = 0;
    while (v < frames) {
        if (v * 48000 / 25 <= a * 1024) {
            bool key = v % gop == 0;
            out.push_back({0, v * 3600, key, video_frame(rng, key ? key_size(rng) : video_size(rng), key)});
            ++v;
        } else {
            std::vector<uint8_t> d(audio_size(rng));
            for (auto& b : d) b = uint8_t(rng());
            out.push_back({1, a * 1024, true, std::move(d)});
            ++a;
        }
    }
    return out;
}

using Sizes = std::uniform_int_distribution<size_t>;

// Small: 80 s, slices of about 3 kB, a keyframe every 25, AAC of about 300
// bytes. Realistic: 30 s of 720p-like video at about 8 Mbit/s (keyframes of
// about 150 kB every 50 frames, other frames 25..50 kB), AAC at 128 kbit/s.
const std::vector<BenchPacket>& packets(bool realistic) {
    static const std::vector<BenchPacket> small =
        make_packets(5, 2000, 25, Sizes(2000, 4000), Sizes(2000, 4000), Sizes(200, 400));
    if (!realistic) return small;
    static const std::vector<BenchPacket> large =
        make_packets(7, 750, 50, Sizes(120000, 180000), Sizes(25000, 50000), Sizes(300, 380));
    return large;
}

size_t total_bytes(bool realistic) {
    size_t n = 0;
    for (const auto& p : packets(realistic)) n += p.data.size();
    return n;
}

size_t mux_vorla(bool realistic) {
    vorla_muxer* m = vorla_muxer_create();
    vorla_video_track_config v{0, VORLA_CODEC_H264, {1, 90000}, 640, 360, kAvcC, sizeof kAvcC};
    vorla_audio_track_config a{1, VORLA_CODEC_AAC, {1, 48000}, 48000, 2, kAsc, sizeof kAsc};
    if (vorla_muxer_add_video_track(m, &v) || vorla_muxer_add_audio_track(m, &a) || vorla_muxer_begin(m))
        throw std::runtime_error("muxer refused its tracks");
    size_t written = 0;
    auto poll = [&] {
        uint8_t* data = nullptr;
        size_t len = 0;
        vorla_muxer_poll_bytes(m, &data, &len);
        written += len;
        vorla_buffer_free(data, len);
    };
    for (const auto& bp : packets(realistic)) {
        vorla_packet p{};
        p.track_id = uint32_t(bp.track);
        p.pts = p.dts = bp.dts;
        p.duration = bp.track == 0 ? 3600 : 1024;
        p.keyframe = bp.keyframe;
        p.data = const_cast<uint8_t*>(bp.data.data());
        p.len = bp.data.size();
        if (vorla_muxer_push_packet(m, &p)) throw std::runtime_error("packet refused");
        poll();
    }
    vorla_muxer_flush(m);
    poll();
    vorla_muxer_close(m);
    return written;
}

size_t mux_libav(bool realistic) {
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, "mp4", nullptr) < 0) throw std::runtime_error("no mp4 muxer");
    AVStream* video = avformat_new_stream(fmt, nullptr);
    video->time_base = {1, 90000};
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_H264;
    video->codecpar->width = 640;
    video->codecpar->height = 360;
    video->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(sizeof kAvcC + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(video->codecpar->extradata, kAvcC, sizeof kAvcC);
    video->codecpar->extradata_size = sizeof kAvcC;
    AVStream* audio = avformat_new_stream(fmt, nullptr);
    audio->time_base = {1, 48000};
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_AAC;
    audio->codecpar->sample_rate = 48000;
    audio->codecpar->frame_size = 1024;
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
    audio->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(sizeof kAsc + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(audio->codecpar->extradata, kAsc, sizeof kAsc);
    audio->codecpar->extradata_size = sizeof kAsc;

    const auto& list = packets(realistic);
    size_t next = 0;
    return vb::libav_mux_to_memory(fmt, {{"movflags", "frag_keyframe+empty_moov"}}, [&](AVPacket* pkt) {
        if (next == list.size()) return false;
        const auto& bp = list[next++];
        pkt->data = const_cast<uint8_t*>(bp.data.data());
        pkt->size = int(bp.data.size());
        pkt->pts = pkt->dts = bp.dts;
        pkt->duration = bp.track == 0 ? 3600 : 1024;
        pkt->stream_index = bp.track;
        pkt->flags = bp.keyframe ? AV_PKT_FLAG_KEY : 0;
        return true;
    });
}

void BM_mp4_mux_vorla(benchmark::State& state, bool realistic) {
    state.counters["out_bytes"] = double(mux_vorla(realistic));
    for (auto _ : state) benchmark::DoNotOptimize(mux_vorla(realistic));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes(realistic)));
}
BENCHMARK_CAPTURE(BM_mp4_mux_vorla, small, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_mp4_mux_vorla, realistic, true)->Unit(benchmark::kMillisecond);

void BM_mp4_mux_libav(benchmark::State& state, bool realistic) {
    av_log_set_level(AV_LOG_ERROR);
    state.counters["out_bytes"] = double(mux_libav(realistic));
    for (auto _ : state) benchmark::DoNotOptimize(mux_libav(realistic));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes(realistic)));
}
BENCHMARK_CAPTURE(BM_mp4_mux_libav, small, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_mp4_mux_libav, realistic, true)->Unit(benchmark::kMillisecond);

}  // namespace
