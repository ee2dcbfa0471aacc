// Fragmented MP4 writing of a two-track stream through the C interface,
// beside libavformat's mp4 muxer (frag_keyframe+empty_moov) writing the same
// packets into memory. Workloads: small packets (80 s of 360p-like video)
// and 720p-like video at about 8 Mbit/s with AAC, of 10 MB and 100 MB.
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

// Small: 80 s of slices of about 3 kB, a keyframe every 25, AAC of about
// 300 bytes. The others: 720p-like video at about 8 Mbit/s with AAC, of
// `megabytes`.
const std::vector<vb::SyntheticPacket>& packets(size_t megabytes) {
    static std::vector<vb::SyntheticPacket> list;
    static size_t made = size_t(-1);
    if (made != megabytes) {
        constexpr vb::SyntheticShape kSmall = {2000, 4000, 2000, 4000, 25, 200, 400, 1024};
        list = megabytes ? vb::synthetic_av(vb::k720pAac, megabytes << 20, 7) : vb::synthetic_av(kSmall, 6700000, 5);
        made = megabytes;
    }
    return list;
}

size_t mux_vorla(size_t megabytes) {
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
    for (const auto& bp : packets(megabytes)) {
        vorla_packet p{};
        p.track_id = uint32_t(bp.track);
        p.pts = p.dts = bp.index * (bp.track == 0 ? 3600 : 1024);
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

size_t mux_libav(size_t megabytes) {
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

    const auto& list = packets(megabytes);
    size_t next = 0;
    return vb::libav_mux_to_memory(fmt, {{"movflags", "frag_keyframe+empty_moov"}}, [&](AVPacket* pkt) {
        if (next == list.size()) return false;
        const auto& bp = list[next++];
        pkt->data = const_cast<uint8_t*>(bp.data.data());
        pkt->size = int(bp.data.size());
        pkt->pts = pkt->dts = bp.index * (bp.track == 0 ? 3600 : 1024);
        pkt->duration = bp.track == 0 ? 3600 : 1024;
        pkt->stream_index = bp.track;
        pkt->flags = bp.keyframe ? AV_PKT_FLAG_KEY : 0;
        return true;
    });
}

size_t prepare(size_t megabytes) {
    av_log_set_level(AV_LOG_ERROR);
    return vb::payload_bytes(packets(megabytes));
}

const int kRegistered = (vb::register_mux("mp4_mux", prepare, mux_vorla, mux_libav), 0);

}  // namespace
