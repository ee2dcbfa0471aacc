// FLV writing of H.264 + AAC through the C interface, beside libavformat's
// flv muxer writing the same packets into memory (not seekable, so nothing
// is sought back to at the end). Workloads: small packets and 720p-like
// video at about 8 Mbit/s with AAC, of 10 MB and 100 MB.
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

const std::vector<vb::SyntheticPacket>& packets(size_t megabytes) {
    return vb::muxer_packets(vb::kSmallAac, vb::k720pAac, megabytes, 17);
}

// Milliseconds: video frames 40 ms apart, AAC frames 1024 samples at 48 kHz.
int64_t time_ms(const vb::SyntheticPacket& p) { return p.track == 0 ? p.index * 40 : p.index * 1024 / 48; }

size_t mux_vorla(size_t megabytes) {
    vorla_flv_muxer* m = vorla_flv_muxer_create();
    vorla_video_track_config v{0, VORLA_CODEC_H264, {1, 1000}, 1280, 720, kSyntheticAvcC, sizeof kSyntheticAvcC};
    vorla_audio_track_config a{1, VORLA_CODEC_AAC, {1, 1000}, 48000, 2, kSyntheticAsc, sizeof kSyntheticAsc};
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

size_t mux_libav(size_t megabytes) {
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, "flv", nullptr) < 0) throw std::runtime_error("no flv muxer");
    vb::add_video_stream(fmt, AV_CODEC_ID_H264, 1000, 1280, 720, kSyntheticAvcC, sizeof kSyntheticAvcC);
    vb::add_audio_stream(fmt, AV_CODEC_ID_AAC, 1000, 48000, 1024, kSyntheticAsc, sizeof kSyntheticAsc);
    return vb::libav_mux_packets(fmt, {}, packets(megabytes), time_ms);
}

size_t prepare(size_t megabytes) {
    av_log_set_level(AV_LOG_ERROR);
    return vb::payload_bytes(packets(megabytes));
}

const int kRegistered = (vb::register_mux("flv_mux", prepare, mux_vorla, mux_libav), 0);

}  // namespace
