// H.264 encode sessions through the C interface (NV12 frames in, one
// fragmented MP4 file out) beside libavcodec's libx264 with the same
// settings feeding libavformat's fragmented mp4 muxer in memory. The
// encoder dominates both; the ratio shows what the session adds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/probe.h"
#include "support/libav_memory.h"

#include "vorla/vorla.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace {

// 60 frames with a keyframe interval of 30 gives each run two GOPs on both sides.
constexpr int kFrames = 60;
constexpr uint32_t kKeyInterval = 30;

// One NV12 picture is a w×h luma plane followed by w×h/2 bytes of interleaved chroma; at 320×240
// that is 115200 bytes, and the clip holds kFrames of them back to back.
struct Clip {
    int width, height;
    std::vector<uint8_t> bytes;  // kFrames NV12 pictures
    size_t frame_size() const { return size_t(width) * height * 3 / 2; }
    const uint8_t* frame(int i) const { return bytes.data() + size_t(i) * frame_size(); }
};

// Moving gradients with a travelling box: motion the encoder has to follow.
Clip make_clip(int w, int h) {
    Clip c{w, h, {}};
    c.bytes.resize(c.frame_size() * kFrames);
    for (int f = 0; f < kFrames; ++f) {
        uint8_t* y = c.bytes.data() + size_t(f) * c.frame_size();
        uint8_t* uv = y + size_t(w) * h;
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) {
                // The box starts at column 4f modulo w, spans w/6 columns and covers rows h/3 to
                // h/2; at f=10 and w=320 it covers columns 40–92 and rows 80–119.
                bool box = x >= f * 4 % w && x < f * 4 % w + w / 6 && r >= h / 3 && r < h / 2;
                // Elsewhere luma is a diagonal gradient that wraps at 256 and slides 3 levels per
                // frame.
                y[r * w + x] = box ? 235 : uint8_t((x + r + f * 3) & 0xFF);
            }
        for (int r = 0; r < h / 2; ++r)
            for (int x = 0; x < w / 2; ++x) {
                // Chroma rows are w bytes long: even offsets hold U, rising from 128 through 32
                // values, and odd ones hold V, falling from 128.
                uv[r * w + 2 * x] = uint8_t(128 + ((x + f) & 31));
                uv[r * w + 2 * x + 1] = uint8_t(128 - ((r + f) & 31));
            }
    }
    return c;
}

const Clip& clip(int w) {
    // Both clips are built on the first call; any width other than 320 yields the 640×360 clip.
    static const Clip small = make_clip(320, 240);
    static const Clip large = make_clip(640, 360);
    return w == 320 ? small : large;
}

size_t encode_vorla(const Clip& c) {
    vorla_auto_video_encode_config cfg;
    vorla_auto_video_encode_config_h264(&cfg, uint32_t(c.width), uint32_t(c.height), 1, 30);
    cfg.keyframe_interval = kKeyInterval;
    vorla_auto_encoder* e = nullptr;
    vorla_encode_session* s = nullptr;
    // The session is opened only if the encoder opened; either failure throws.
    if (vorla_auto_encoder_open(&cfg, &e) || vorla_encode_session_open(e, &s))
        throw std::runtime_error("encode session refused");
    for (int i = 0; i < kFrames; ++i) {
        vorla_video_frame f{};
        f.pts = i;
        f.duration = 1;
        f.width = uint32_t(c.width);
        f.height = uint32_t(c.height);
        f.data = c.frame(i);
        f.len = c.frame_size();
        if (vorla_encode_session_write_frame(s, &f)) throw std::runtime_error("frame refused");
    }
    uint8_t* data = nullptr;
    size_t len = 0;
    // finish hands back the whole file in one buffer; after it is freed, len still gives its size,
    // which is the return value.
    if (vorla_encode_session_finish(s, &data, &len)) throw std::runtime_error("finish failed");
    vorla_buffer_free(data, len);
    return len;
}

// The encoder the session's platform layer opens, configured the same way.
AVCodecContext* open_x264(const Clip& c) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = c.width;
    ctx->height = c.height;
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    ctx->time_base = {1, 30};
    ctx->framerate = {30, 1};
    // Matches the session: no B-frames, a keyframe every 30 frames, and (below) scenecut=0 so
    // libx264 adds no keyframes of its own.
    ctx->gop_size = kKeyInterval;
    ctx->max_b_frames = 0;
    // Puts SPS and PPS in the codec extradata, which avcodec_parameters_from_context copies to the
    // stream for the mp4 muxer.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Shifts this context's messages by 128 levels so none are printed.
    ctx->log_level_offset = 128;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "profile", "baseline", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "x264-params", "scenecut=0:force-cfr=1", 0);
    if (avcodec_open2(ctx, codec, &opts) < 0) throw std::runtime_error("libx264 refused");
    av_dict_free(&opts);
    return ctx;
}

size_t encode_libav(const Clip& c) {
    AVCodecContext* ctx = open_x264(c);
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, "mp4", nullptr) < 0) throw std::runtime_error("no mp4 muxer");
    AVStream* st = avformat_new_stream(fmt, nullptr);
    st->time_base = ctx->time_base;
    avcodec_parameters_from_context(st->codecpar, ctx);
    AVFrame* frame = av_frame_alloc();
    int next = 0;
    bool flushed = false;
    // The lambda fills pkt and returns true for each packet, and returns false once encoding has
    // ended; fragments start at keyframes after an empty moov.
    size_t written = vb::libav_mux_to_memory(fmt, {{"movflags", "frag_keyframe+empty_moov"}}, [&](AVPacket* pkt) {
        for (;;) {
            // Each pass first tries to take a packet; only when none is ready does it feed the
            // next frame, then the flush, then give up.
            int r = avcodec_receive_packet(ctx, pkt);
            if (r == 0) {
                // Each packet lasts one 1/30 tick, rescaled into whatever time base the stream
                // holds.
                pkt->duration = 1;
                av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);
                pkt->stream_index = 0;
                return true;
            }
            if (r == AVERROR_EOF) return false;
            if (next < kFrames) {
                frame->format = AV_PIX_FMT_NV12;
                frame->width = c.width;
                frame->height = c.height;
                // The frame borrows the clip's memory: plane 1 starts after the w×h luma bytes,
                // and both planes have rows of w bytes.
                frame->data[0] = const_cast<uint8_t*>(c.frame(next));
                frame->data[1] = frame->data[0] + size_t(c.width) * c.height;
                frame->linesize[0] = frame->linesize[1] = c.width;
                frame->pts = next++;
                avcodec_send_frame(ctx, frame);
            } else if (!flushed) {
                avcodec_send_frame(ctx, nullptr);
                flushed = true;
            } else {
                return false;
            }
        }
    });
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return written;
}

void BM_encode_session_vorla(benchmark::State& state) {
    const Clip& c = clip(int(state.range(0)));
    // One untimed run before the loop records the output size as a counter.
    state.counters["out_bytes"] = double(encode_vorla(c));
    vb::Probe probe;
    for (auto _ : state) benchmark::DoNotOptimize(encode_vorla(c));
    probe.report(state);
    // Items are frames, so the rate reads as frames per second.
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_encode_session_vorla)->Arg(320)->Arg(640)->Unit(benchmark::kMillisecond);

void BM_encode_session_libav(benchmark::State& state) {
    // Limits libav's global log to errors for the whole run.
    av_log_set_level(AV_LOG_ERROR);
    const Clip& c = clip(int(state.range(0)));
    state.counters["out_bytes"] = double(encode_libav(c));
    vb::Probe probe;
    for (auto _ : state) benchmark::DoNotOptimize(encode_libav(c));
    probe.report(state);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_encode_session_libav)->Arg(320)->Arg(640)->Unit(benchmark::kMillisecond);

}  // namespace
