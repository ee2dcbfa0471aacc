// FLV writing of H.264 + AAC through the C interface, beside libavformat's
// flv muxer writing the same packets into memory (not seekable, so nothing
// is sought back to at the end). Workloads: small packets and 720p-like
// video at about 8 Mbit/s with AAC, of 10 MB and 100 MB.
#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/libav_memory.h"
#include "support/probe.h"
#include "support/synthetic_av.h"
#include "vorla/vorla.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

const uint8_t kAvcC[] = {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x42, 0xC0,
                         0x1E, 0xDA, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};
const uint8_t kAsc[] = {0x11, 0x90};

const std::vector<vb::SyntheticPacket>& packets(size_t megabytes) {
    static std::vector<vb::SyntheticPacket> list;
    static size_t made = size_t(-1);
    if (made != megabytes) {
        constexpr vb::SyntheticShape kSmall = {2000, 4000, 2000, 4000, 25, 200, 400, 1024};
        list = megabytes ? vb::synthetic_av(vb::k720pAac, megabytes << 20, 17) : vb::synthetic_av(kSmall, 6700000, 19);
        made = megabytes;
    }
    return list;
}

// Milliseconds: video frames 40 ms apart, AAC frames 1024 samples at 48 kHz.
int64_t time_ms(const vb::SyntheticPacket& p) { return p.track == 0 ? p.index * 40 : p.index * 1024 / 48; }

size_t mux_vorla(size_t megabytes) {
    vorla_flv_muxer* m = vorla_flv_muxer_create();
    vorla_video_track_config v{0, VORLA_CODEC_H264, {1, 1000}, 1280, 720, kAvcC, sizeof kAvcC};
    vorla_audio_track_config a{1, VORLA_CODEC_AAC, {1, 1000}, 48000, 2, kAsc, sizeof kAsc};
    uint8_t* data = nullptr;
    size_t len = 0;
    if (vorla_flv_muxer_add_video_track(m, &v) || vorla_flv_muxer_add_audio_track(m, &a) ||
        vorla_flv_muxer_write_header(m, 1, 1, &data, &len))
        throw std::runtime_error("muxer refused its tracks");
    size_t written = len;
    vorla_buffer_free(data, len);
    for (const auto& bp : packets(megabytes)) {
        vorla_packet p{};
        p.track_id = uint32_t(bp.track);
        p.pts = p.dts = time_ms(bp);
        p.keyframe = bp.keyframe;
        p.data = const_cast<uint8_t*>(bp.data.data());
        p.len = bp.data.size();
        if (vorla_flv_muxer_push_packet(m, &p, &data, &len)) throw std::runtime_error("packet refused");
        written += len;
        vorla_buffer_free(data, len);
    }
    vorla_flv_muxer_close(m);
    return written;
}

void set_extradata(AVCodecParameters* par, const uint8_t* data, size_t size) {
    par->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(par->extradata, data, size);
    par->extradata_size = int(size);
}

size_t mux_libav(size_t megabytes) {
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, "flv", nullptr) < 0) throw std::runtime_error("no flv muxer");
    AVStream* video = avformat_new_stream(fmt, nullptr);
    video->time_base = {1, 1000};
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_H264;
    video->codecpar->width = 1280;
    video->codecpar->height = 720;
    set_extradata(video->codecpar, kAvcC, sizeof kAvcC);
    AVStream* audio = avformat_new_stream(fmt, nullptr);
    audio->time_base = {1, 1000};
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_AAC;
    audio->codecpar->sample_rate = 48000;
    audio->codecpar->frame_size = 1024;
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
    set_extradata(audio->codecpar, kAsc, sizeof kAsc);

    const auto& list = packets(megabytes);
    size_t next = 0;
    return vb::libav_mux_to_memory(fmt, {}, [&](AVPacket* pkt) {
        if (next == list.size()) return false;
        const auto& bp = list[next++];
        pkt->data = const_cast<uint8_t*>(bp.data.data());
        pkt->size = int(bp.data.size());
        pkt->pts = pkt->dts = time_ms(bp);
        pkt->stream_index = bp.track;
        pkt->flags = bp.keyframe ? AV_PKT_FLAG_KEY : 0;
        return true;
    });
}

size_t prepare(size_t megabytes) {
    av_log_set_level(AV_LOG_ERROR);
    return vb::payload_bytes(packets(megabytes));
}

const int kRegistered = (vb::register_mux("flv_mux", prepare, mux_vorla, mux_libav), 0);

}  // namespace
