// H.264 video decode sessions through the C interface (Annex B packets in,
// packed NV12 pictures out) beside libavcodec's h264 decoder converting the
// same packets to packed NV12 with libswscale. The packets are encoded once
// by libx264 at bench time (B-frames, a key frame every 30 frames); the
// ratio is what the session and the platform layer add to the decode.
#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "vorla/vorla.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kFrames = 60;

struct Stream {
    int width = 0, height = 0;
    std::vector<std::vector<uint8_t>> packets;  // Annex B, decode order
    std::vector<int64_t> pts;
};

Stream encode_stream(int w, int h) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) throw std::runtime_error("libx264 missing");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 30};
    ctx->gop_size = 30;
    ctx->max_b_frames = 2;
    av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("libx264 open");
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    Stream s{w, h, {}, {}};
    auto take = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            s.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            s.pts.push_back(pkt->pts);
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < kFrames; ++i) {
        av_frame_make_writable(f);
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) f->data[0][r * f->linesize[0] + x] = uint8_t(x + r + i * 3);
        for (int p = 1; p < 3; ++p)
            for (int r = 0; r < h / 2; ++r) memset(f->data[p] + r * f->linesize[p], 128 + ((r + i) & 31), size_t(w / 2));
        f->pts = i;
        avcodec_send_frame(ctx, f);
        take();
    }
    avcodec_send_frame(ctx, nullptr);
    take();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return s;
}

const Stream& stream(int w) {
    static const Stream small = encode_stream(320, 240);
    static const Stream large = encode_stream(1280, 720);
    return w == 320 ? small : large;
}

size_t decode_vorla(const Stream& s) {
    vorla_auto_video_decode_config cfg;
    vorla_auto_video_decode_config_new(&cfg, VORLA_CODEC_H264, uint32_t(s.width), uint32_t(s.height), 1, 30, nullptr,
                                       0);
    vorla_decode_session* session = nullptr;
    if (vorla_decode_session_open(&cfg, &session) != 0) throw std::runtime_error("open");
    size_t bytes = 0;
    auto poll = [&] {
        vorla_frame f;
        uint8_t has = 1;
        while (vorla_decode_session_poll_frame(session, &f, &has) == 0 && has) {
            bytes += f.len;
            vorla_decoded_video_frame_free(&f);
        }
    };
    for (size_t i = 0; i < s.packets.size(); ++i) {
        vorla_packet p{0, s.pts[i], s.pts[i], 1, 0, 0, const_cast<uint8_t*>(s.packets[i].data()), s.packets[i].size()};
        vorla_decode_session_push_packet(session, &p);
        poll();
    }
    vorla_decode_session_flush(session);
    poll();
    vorla_decode_session_close(session);
    return bytes;
}

// The same work straight on libavcodec: decode, convert to NV12, copy out
// packed rows into a fresh block per picture.
size_t decode_libav(const Stream& s) {
    const AVCodec* codec = avcodec_find_decoder_by_name("h264");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 0;
    ctx->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("h264 open");
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    SwsContext* sws = nullptr;
    size_t bytes = 0;
    std::vector<uint8_t> nv12;
    auto take = [&] {
        while (avcodec_receive_frame(ctx, f) == 0) {
            sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                       AV_PIX_FMT_NV12, SWS_BICUBIC, nullptr, nullptr, nullptr);
            size_t w = size_t(f->width), h = size_t(f->height);
            nv12.resize(w * h + w * (h / 2));
            uint8_t* planes[4] = {nv12.data(), nv12.data() + w * h, nullptr, nullptr};
            int strides[4] = {int(w), int(w), 0, 0};
            sws_scale(sws, f->data, f->linesize, 0, f->height, planes, strides);
            auto* out = static_cast<uint8_t*>(malloc(nv12.size()));
            memcpy(out, nv12.data(), nv12.size());
            bytes += nv12.size();
            free(out);
            av_frame_unref(f);
        }
    };
    for (size_t i = 0; i < s.packets.size(); ++i) {
        av_new_packet(pkt, int(s.packets[i].size()));
        memcpy(pkt->data, s.packets[i].data(), s.packets[i].size());
        pkt->pts = pkt->dts = s.pts[i];
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        take();
    }
    avcodec_send_packet(ctx, nullptr);
    take();
    sws_freeContext(sws);
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return bytes;
}

void BM_video_decode_vorla(benchmark::State& state) {
    const Stream& s = stream(int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(decode_vorla(s));
    state.SetItemsProcessed(state.iterations() * kFrames);
}
// CPU time of the whole process (the decoders' slice threads included): on
// a shared machine it moves less than the wall clock.
BENCHMARK(BM_video_decode_vorla)->Arg(320)->Arg(1280)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_video_decode_libav(benchmark::State& state) {
    const Stream& s = stream(int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(decode_libav(s));
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_video_decode_libav)->Arg(320)->Arg(1280)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
