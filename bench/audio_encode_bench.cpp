// Audio encode sessions beside the codec libraries doing the same work
// directly: the AAC session (our converter over libavcodec's "aac"
// encoder) beside libavcodec fed planar blocks by hand, and the Opus
// session beside opus_encode_float. The "libav" benchmarks are the direct
// calls (for Opus: libopus itself). Input: 10 s of stereo 48 kHz tones with
// noise, pushed in 4410-frame chunks (AAC) or 20 ms frames (Opus).
#include <benchmark/benchmark.h>

#include <opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <random>
#include <vector>

#include "support/probe.h"
#include "vorla/vorla.h"

namespace {

// 48 kHz stereo is shared by the source PCM and all four benchmarks; a 20 ms Opus frame is 960 of
// these frames.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;

const std::vector<float>& source() {
    static const std::vector<float> pcm = [] {
        // Ten seconds, interleaved: 48000 × 10 × 2 = 960000 floats, or 480000 frames.
        std::vector<float> v(size_t(kRate) * 10 * kChannels);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        // Channel 0 carries a 330 Hz tone and channel 1 a 440 Hz one, each at 0.3 plus noise of up
        // to 0.05, so samples stay within ±0.35.
        for (size_t i = 0; i < v.size() / kChannels; ++i)
            for (uint32_t c = 0; c < kChannels; ++c)
                v[i * kChannels + c] =
                    float(0.3 * std::sin(2 * M_PI * (330.0 + 110 * c) * i / kRate)) + noise(rng);
        return v;
    }();
    return pcm;
}

// Sums the lengths of the packets the session has ready, freeing each one, until poll fails or
// reports none.
size_t drain(vorla_audio_encode_session* s) {
    size_t bytes = 0;
    vorla_pipeline_ffi_packet p;
    uint8_t has = 0;
    while (vorla_audio_encode_session_poll_packet(s, &p, &has) == 0 && has) {
        bytes += p.len;
        vorla_pipeline_ffi_packet_free(&p);
    }
    return bytes;
}

// Returns 0 if the encoder will not open. Only whole chunks are pushed: at 4410 frames that is 108
// chunks (476280 frames) and the last 3720 are dropped; at 960 it is exactly 500 chunks.
size_t session_encode(const vorla_audio_encode_config& cfg, size_t chunk_frames) {
    const auto& pcm = source();
    vorla_audio_encode_session* s = nullptr;
    if (vorla_audio_encoder_open(&cfg, &s) != 0) return 0;
    size_t bytes = 0;
    const size_t frames = pcm.size() / kChannels;
    for (size_t at = 0; at + chunk_frames <= frames; at += chunk_frames) {
        vorla_frame f{};
        f.pts = int64_t(at);
        f.duration = int64_t(chunk_frames);
        f.sample_rate = kRate;
        f.channels = kChannels;
        f.format = 2;
        // Points into the shared source without copying; len is in bytes, 4410 × 2 × 4 = 35280 for
        // an AAC chunk.
        f.data = reinterpret_cast<uint8_t*>(const_cast<float*>(pcm.data() + at * kChannels));
        f.len = chunk_frames * kChannels * 4;
        vorla_audio_encode_session_push_pcm(s, &f);
        // Packets are collected after every push, not only at the end.
        bytes += drain(s);
    }
    // Flushing before the last drain lets packets still held by the encoder be counted.
    vorla_audio_encode_session_flush(s);
    bytes += drain(s);
    vorla_audio_encode_session_close(s);
    return bytes;
}

void BM_aac_encode_vorla(benchmark::State& state) {
    vorla_audio_encode_config cfg;
    vorla_audio_encode_config_aac(&cfg, kRate, 1, kRate);
    vb::Probe probe;
    for (auto _ : state) benchmark::DoNotOptimize(session_encode(cfg, 4410));
    probe.report(state);
}
BENCHMARK(BM_aac_encode_vorla)->Unit(benchmark::kMillisecond);

// libavcodec's aac encoder fed 1024-frame planar blocks deinterleaved here.
void BM_aac_encode_libav(benchmark::State& state) {
    const auto& pcm = source();
    vb::Probe probe;
    for (auto _ : state) {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        // Raises the level of every message from this context by 64 so that, at the usual log
        // levels, none are printed.
        ctx->log_level_offset = 64;
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->sample_rate = kRate;
        ctx->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
        ctx->bit_rate = 128000;
        ctx->time_base = {1, int(kRate)};
        avcodec_open2(ctx, codec, nullptr);
        AVFrame* frame = av_frame_alloc();
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->nb_samples = 1024;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        av_frame_get_buffer(frame, 0);
        AVPacket* pkt = av_packet_alloc();
        size_t bytes = 0;
        // Takes packets until the encoder returns anything other than 0, that is, until it needs
        // input or has ended.
        auto receive = [&] {
            while (avcodec_receive_packet(ctx, pkt) == 0) {
                bytes += size_t(pkt->size);
                av_packet_unref(pkt);
            }
        };
        const size_t frames = pcm.size() / kChannels;
        // 468 blocks of 1024 cover 479232 frames; the last 768 are not encoded.
        for (size_t at = 0; at + 1024 <= frames; at += 1024) {
            // The encoder may still hold a reference to the previous block's buffer; this gives
            // the frame a writable buffer of its own before it is overwritten.
            av_frame_make_writable(frame);
            for (uint32_t c = 0; c < kChannels; ++c) {
                float* plane = reinterpret_cast<float*>(frame->extended_data[c]);
                // Deinterleave: plane c takes every second float, starting at offset c.
                for (size_t i = 0; i < 1024; ++i) plane[i] = pcm[(at + i) * kChannels + c];
            }
            frame->pts = int64_t(at);
            avcodec_send_frame(ctx, frame);
            receive();
        }
        // A null frame starts draining, so the receive after it yields the encoder's remaining
        // packets.
        avcodec_send_frame(ctx, nullptr);
        receive();
        av_packet_free(&pkt);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
        benchmark::DoNotOptimize(bytes);
    }
    probe.report(state);
}
BENCHMARK(BM_aac_encode_libav)->Unit(benchmark::kMillisecond);

void BM_opus_encode_vorla(benchmark::State& state) {
    vorla_audio_encode_config cfg;
    vorla_audio_encode_config_opus(&cfg, kRate, kChannels, 1, 50);
    // The same 96 kb/s that libopus is given below.
    cfg.bitrate = 96000;
    vb::Probe probe;
    for (auto _ : state) benchmark::DoNotOptimize(session_encode(cfg, 960));
    probe.report(state);
}
BENCHMARK(BM_opus_encode_vorla)->Unit(benchmark::kMillisecond);

// libopus directly: one opus_encode_float per 20 ms frame.
void BM_opus_encode_libav(benchmark::State& state) {
    const auto& pcm = source();
    vb::Probe probe;
    for (auto _ : state) {
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &err);
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(96000));
        std::vector<uint8_t> out(4000);
        size_t bytes = 0;
        const size_t frames = pcm.size() / kChannels;
        for (size_t at = 0; at + 960 <= frames; at += 960) {
            // Interleaved floats go in directly; each 20 ms call writes one packet of at most 4000
            // bytes into out, and negative results are not counted.
            const int n = opus_encode_float(enc, pcm.data() + at * kChannels, 960, out.data(), 4000);
            if (n > 0) bytes += size_t(n);
        }
        opus_encoder_destroy(enc);
        benchmark::DoNotOptimize(bytes);
    }
    probe.report(state);
}
BENCHMARK(BM_opus_encode_libav)->Unit(benchmark::kMillisecond);

}  // namespace
