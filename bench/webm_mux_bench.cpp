// WebM writing of a two-track stream: vorla's WebM muxer through the C
// interface beside libavformat's webm muxer writing the same packets into
// memory. Two workloads: small packets (80 s of 360p-like video) and a realistic one
// (30 s of 720p-like video at about 8 Mbit/s with Opus, about 30 MB).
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
    int track;  // 0 video, 1 audio
    int64_t pts;
    bool keyframe;
    std::vector<uint8_t> data;
};

const uint8_t kOpusHead[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01,
                               0x80, 0xbb, 0, 0, 0, 0, 0};

// 80 seconds of 25 fps video (about 3 kB a frame, a keyframe every 25) and
// 20 ms audio frames (about 150 bytes), interleaved by time.
std::vector<BenchPacket> make_small() {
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
}

// 30 seconds of 25 fps 720p-like video at about 8 Mbit/s (keyframes of about
// 150 kB every 50 frames, other frames 25..50 kB) and 20 ms Opus frames of
// about 320 bytes.
std::vector<BenchPacket> make_realistic() {
    std::vector<BenchPacket> out;
    std::mt19937 rng(13);
    std::uniform_int_distribution<size_t> key_size(120000, 180000), video_size(25000, 50000),
        audio_size(280, 360);
    for (int64_t ms = 0, v = 0; ms < 30000; ms += 20) {
        if (ms % 40 == 0) {
            bool key = v % 50 == 0;
            out.push_back({0, ms, key, std::vector<uint8_t>(key ? key_size(rng) : video_size(rng))});
            ++v;
        }
        out.push_back({1, ms, true, std::vector<uint8_t>(audio_size(rng))});
    }
    for (auto& p : out)
        for (auto& b : p.data) b = uint8_t(rng());
    return out;
}

const std::vector<BenchPacket>& packets(bool realistic) {
    static const std::vector<BenchPacket> small = make_small();
    if (!realistic) return small;
    static const std::vector<BenchPacket> large = make_realistic();
    return large;
}

size_t total_bytes(bool realistic) {
    size_t n = 0;
    for (const auto& p : packets(realistic)) n += p.data.size();
    return n;
}

// Through the C interface, as a host drives it: one poll after every push.
size_t mux_vorla(bool realistic) {
    vorla_muxer* m = vorla_muxer_create_for_format(VORLA_FORMAT_WEBM);
    vorla_video_track_config v{1, VORLA_CODEC_VP9, {1, 1000}, 640, 360, nullptr, 0};
    vorla_audio_track_config a{2, VORLA_CODEC_OPUS, {1, 1000}, 48000, 2, kOpusHead, sizeof kOpusHead};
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
        p.track_id = uint32_t(bp.track + 1);
        p.pts = p.dts = bp.pts;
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
    if (avformat_alloc_output_context2(&fmt, nullptr, "webm", nullptr) < 0)
        throw std::runtime_error("no webm muxer");
    AVStream* video = avformat_new_stream(fmt, nullptr);
    video->time_base = {1, 1000};
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_VP9;
    video->codecpar->width = 640;
    video->codecpar->height = 360;
    AVStream* audio = avformat_new_stream(fmt, nullptr);
    audio->time_base = {1, 1000};
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_OPUS;
    audio->codecpar->sample_rate = 48000;
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
    audio->codecpar->extradata =
        static_cast<uint8_t*>(av_mallocz(sizeof kOpusHead + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(audio->codecpar->extradata, kOpusHead, sizeof kOpusHead);
    audio->codecpar->extradata_size = sizeof kOpusHead;

    // Live-style output like ours (nothing sought back to), no CRC-32
    // elements (ours writes none either).
    const auto& list = packets(realistic);
    size_t next = 0;
    return vb::libav_mux_to_memory(fmt, {{"write_crc32", "0"}}, [&](AVPacket* pkt) {
        if (next == list.size()) return false;
        const auto& bp = list[next++];
        pkt->data = const_cast<uint8_t*>(bp.data.data());
        pkt->size = int(bp.data.size());
        pkt->pts = pkt->dts = bp.pts;
        pkt->stream_index = bp.track;
        pkt->flags = bp.keyframe ? AV_PKT_FLAG_KEY : 0;
        return true;
    });
}

void BM_webm_mux_vorla(benchmark::State& state, bool realistic) {
    state.counters["out_bytes"] = double(mux_vorla(realistic));
    for (auto _ : state) benchmark::DoNotOptimize(mux_vorla(realistic));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes(realistic)));
}
BENCHMARK_CAPTURE(BM_webm_mux_vorla, small, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_webm_mux_vorla, realistic, true)->Unit(benchmark::kMillisecond);

void BM_webm_mux_libav(benchmark::State& state, bool realistic) {
    state.counters["out_bytes"] = double(mux_libav(realistic));
    for (auto _ : state) benchmark::DoNotOptimize(mux_libav(realistic));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes(realistic)));
}
BENCHMARK_CAPTURE(BM_webm_mux_libav, small, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_webm_mux_libav, realistic, true)->Unit(benchmark::kMillisecond);

}  // namespace
