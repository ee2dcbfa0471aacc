// Video decode sessions through the C interface (packets in, packed NV12
// pictures out) beside libavcodec's decoder of the same codec converting
// the same packets to packed NV12 with libswscale, for H.264, HEVC, VP9, AV1
// and ProRes at 320x240 and 1280x720. The streams (60 frames of testsrc2,
// a key frame every 30, B-frames where the codec has them) are encoded by
// the ffmpeg CLI at bench time (kept in /tmp/vorla-bench-cache) and read
// back with our MP4 demuxer, which gives both sides the packets and the
// codec configuration. The ratio is what the session and the platform
// layer add to the decode.
#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/media_files.h"
#include "support/probe.h"
#include "vorla/vorla.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kFrames = 60;

struct Codec {
    const char* name;
    const char* encode;   // ffmpeg output options
    const char* ext;      // container the encoder is written to
    const char* decoder;  // libavcodec decoder, the one the platform layer uses
};

const Codec kCodecs[] = {
    {"h264", "-c:v libx264 -preset veryfast -bf 2 -g 30 -b:v 4M", "mp4", "h264"},
    {"hevc", "-c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=2:keyint=30 -b:v 4M -tag:v hvc1",
     "mp4", "hevc"},
    {"vp9", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 30 -b:v 4M", "mp4", "vp9"},
    {"av1", "-c:v libaom-av1 -usage realtime -cpu-used 8 -g 30 -b:v 4M", "mp4", "libdav1d"},
    {"prores", "-c:v prores_ks -profile:v 2", "mov", "prores"},
};

struct Stream {
    uint32_t codec = 0;
    uint32_t width = 0, height = 0;
    vorla_time_base time_base{1, 1};
    std::vector<uint8_t> config;
    std::vector<std::vector<uint8_t>> packets;  // decode order, as the demuxer hands them out
    std::vector<int64_t> pts, dts;
};

std::string encoded_file(const Codec& c, int w, int h) {
    std::string out = vb::cache_dir() + "/decode-" + c.name + "-" + std::to_string(w) + "x" + std::to_string(h) + "." + c.ext;
    if (!vb::file_exists(out)) {
        std::string cmd = "ffmpeg -v error -y -nostdin -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=30 -frames:v " + std::to_string(kFrames) + " -pix_fmt " +
                          (std::strcmp(c.name, "prores") == 0 ? "yuv422p10le " : "yuv420p ") + c.encode + " " + out;
        vb::run_command(cmd);
    }
    return out;
}

Stream load(const Codec& c, int w, int h) {
    std::vector<uint8_t> file = vb::read_file(encoded_file(c, w, h));
    vorla_demuxer* d = vorla_demuxer_create_for_format(VORLA_FORMAT_MP4);
    vorla_demuxer_push_bytes(d, file.data(), file.size());
    Stream s;
    vorla_packet p;
    uint8_t has = 0;
    while (vorla_demuxer_poll_packet(d, &p, &has) == 0 && has) {
        s.packets.emplace_back(p.data, p.data + p.len);
        s.pts.push_back(p.pts);
        s.dts.push_back(p.dts);
        vorla_packet_free(&p);
    }
    vorla_stream_info info;
    if (vorla_demuxer_stream_count(d) != 1 || vorla_demuxer_stream_at(d, 0, &info) != 0)
        throw std::runtime_error(std::string("no video stream in the ") + c.name + " file");
    s.codec = info.codec;
    s.width = info.width;
    s.height = info.height;
    s.time_base = info.time_base;
    s.config.assign(info.codec_config, info.codec_config + info.codec_config_len);
    vorla_stream_info_free(&info);
    vorla_demuxer_close(d);
    if (s.packets.size() != size_t(kFrames)) throw std::runtime_error(std::string("short ") + c.name + " stream");
    return s;
}

size_t decode_vorla(const Stream& s) {
    vorla_auto_video_decode_config cfg;
    vorla_auto_video_decode_config_new(&cfg, s.codec, s.width, s.height, s.time_base.time_base_num, s.time_base.time_base_den,
                                       s.config.empty() ? nullptr : s.config.data(), s.config.size());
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
        vorla_packet p{0, s.pts[i], s.dts[i], 1, 0, 0, const_cast<uint8_t*>(s.packets[i].data()), s.packets[i].size()};
        vorla_decode_session_push_packet(session, &p);
        poll();
    }
    vorla_decode_session_flush(session);
    poll();
    vorla_decode_session_close(session);
    return bytes;
}

// The same work straight on libavcodec, set up as the platform layer sets
// up its decoder (slice threads, the configuration as extradata, ProRes by
// its codec tag): decode, convert to NV12, copy out packed rows into a
// fresh block per picture.
size_t decode_libav(const Stream& s, const char* decoder, uint32_t prores_tag) {
    const AVCodec* codec = avcodec_find_decoder_by_name(decoder);
    if (!codec) throw std::runtime_error(std::string("no decoder ") + decoder);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = int(s.width);
    ctx->height = int(s.height);
    ctx->thread_count = 0;
    ctx->thread_type = FF_THREAD_SLICE;
    if (prores_tag) ctx->codec_tag = prores_tag;
    if (!s.config.empty()) {
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(s.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(ctx->extradata, s.config.data(), s.config.size());
        ctx->extradata_size = int(s.config.size());
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error(std::string("cannot open ") + decoder);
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
        pkt->pts = s.pts[i];
        pkt->dts = s.dts[i];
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

// The sample entry type of a ProRes codec (what the MP4 file names it by).
uint32_t prores_tag(uint32_t codec) {
    switch (codec) {
    case VORLA_CODEC_PRORES_PROXY: return MKTAG('a', 'p', 'c', 'o');
    case VORLA_CODEC_PRORES_LT: return MKTAG('a', 'p', 'c', 's');
    case VORLA_CODEC_PRORES_422: return MKTAG('a', 'p', 'c', 'n');
    case VORLA_CODEC_PRORES_HQ: return MKTAG('a', 'p', 'c', 'h');
    case VORLA_CODEC_PRORES_4444: return MKTAG('a', 'p', '4', 'h');
    case VORLA_CODEC_PRORES_4444XQ: return MKTAG('a', 'p', '4', 'x');
    default: return 0;
    }
}

// One stream per process is the rule (bench/run.py), so one is kept.
const Stream& stream(const Codec& c, int w, int h) {
    static Stream s;
    static std::string made;
    std::string key = std::string(c.name) + std::to_string(w);
    if (made != key) {
        s = load(c, w, h);
        made = key;
    }
    return s;
}

void decode_case(benchmark::State& state, const Codec& c, int w, int h, bool vorla) {
    av_log_set_level(AV_LOG_ERROR);
    const Stream& s = stream(c, w, h);
    const size_t picture = size_t(w) * size_t(h + h / 2);
    auto work = [&] { return vorla ? decode_vorla(s) : decode_libav(s, c.decoder, prores_tag(s.codec)); };
    vb::measure(state, 0, work);
    if (work() != picture * kFrames) state.SkipWithError("not every picture came out");
    state.SetItemsProcessed(state.iterations() * kFrames);
}

int register_all() {
    const struct {
        const char* name;
        int w, h, iterations;
    } sizes[] = {{"320x240", 320, 240, 10}, {"1280x720", 1280, 720, 3}};
    for (const Codec& c : kCodecs)
        for (const auto& size : sizes) {
            const Codec* codec = &c;
            int w = size.w, h = size.h;
            vb::register_pair(
                std::string("video_decode_") + c.name, size.name, size.iterations,
                [=](benchmark::State& s) { decode_case(s, *codec, w, h, true); },
                [=](benchmark::State& s) { decode_case(s, *codec, w, h, false); });
        }
    return 0;
}

const int kRegistered = register_all();

}  // namespace
