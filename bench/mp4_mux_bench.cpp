// Fragmented MP4 writing of a two-track stream through the C interface,
// beside libavformat's mp4 muxer (frag_keyframe+empty_moov) writing the same
// packets into memory. Workloads: small packets (80 s of 360p-like video)
// and 720p-like video at about 8 Mbit/s with AAC, of 10 MB and 100 MB.
#include <benchmark/benchmark.h>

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

using vb::kSyntheticAsc;
using vb::kSyntheticAvcC;

// Small: 80 s of slices of about 3 kB, a keyframe every 25, AAC of about
// 300 bytes. The others: 720p-like video at about 8 Mbit/s with AAC, of
// `megabytes`.
const std::vector<vb::SyntheticPacket>& packets(size_t megabytes) {
    return vb::muxer_packets(vb::kSmallAac, vb::k720pAac, megabytes, 7);
}

// Video in 1/90000, audio in 1/48000.
int64_t duration(const vb::SyntheticPacket& p) { return p.track == 0 ? 3600 : 1024; }
int64_t time(const vb::SyntheticPacket& p) { return p.index * duration(p); }

size_t mux_vorla(size_t megabytes) {
    vorla_muxer* m = vorla_muxer_create();
    vorla_video_track_config v{0, VORLA_CODEC_H264, {1, 90000}, 640, 360, kSyntheticAvcC, sizeof kSyntheticAvcC};
    vorla_audio_track_config a{1, VORLA_CODEC_AAC, {1, 48000}, 48000, 2, kSyntheticAsc, sizeof kSyntheticAsc};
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
        p.pts = p.dts = time(bp);
        p.duration = duration(bp);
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
    vb::add_video_stream(fmt, AV_CODEC_ID_H264, 90000, 640, 360, kSyntheticAvcC, sizeof kSyntheticAvcC);
    vb::add_audio_stream(fmt, AV_CODEC_ID_AAC, 48000, 48000, 1024, kSyntheticAsc, sizeof kSyntheticAsc);
    return vb::libav_mux_packets(fmt, {{"movflags", "frag_keyframe+empty_moov"}}, packets(megabytes), time, duration);
}

size_t prepare(size_t megabytes) {
    av_log_set_level(AV_LOG_ERROR);
    return vb::payload_bytes(packets(megabytes));
}

const int kRegistered = (vb::register_mux("mp4_mux", prepare, mux_vorla, mux_libav), 0);

}  // namespace
