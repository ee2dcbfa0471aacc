// WebM writing of a two-track stream: vorla's WebM muxer through the C
// interface beside libavformat's webm muxer writing the same packets into
// memory. Workloads: small packets (80 s of 360p-like video) and 720p-like
// video at about 8 Mbit/s with Opus, of 10 MB and 100 MB.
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

const uint8_t kOpusHead[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01,
                               0x80, 0xbb, 0, 0, 0, 0, 0};

// Small: 80 s of frames of about 3 kB (a keyframe every 25) and 20 ms audio
// frames of about 150 bytes. The others: 720p-like video at about 8 Mbit/s
// with Opus, of `megabytes`.
const std::vector<vb::SyntheticPacket>& packets(size_t megabytes) {
    return vb::muxer_packets(vb::kSmallOpus, vb::k720pOpus, megabytes, 13);
}

// Milliseconds: video frames 40 ms apart, audio frames 20 ms apart.
int64_t pts_ms(const vb::SyntheticPacket& p) { return p.index * (p.track == 0 ? 40 : 20); }

// Through the C interface, as a host drives it: one poll after every push.
size_t mux_vorla(size_t megabytes) {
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
    for (const auto& bp : packets(megabytes)) {
        vorla_packet p{};
        p.track_id = uint32_t(bp.track + 1);
        p.pts = p.dts = pts_ms(bp);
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
    if (avformat_alloc_output_context2(&fmt, nullptr, "webm", nullptr) < 0)
        throw std::runtime_error("no webm muxer");
    vb::add_video_stream(fmt, AV_CODEC_ID_VP9, 1000, 640, 360);
    vb::add_audio_stream(fmt, AV_CODEC_ID_OPUS, 1000, 48000, 0, kOpusHead, sizeof kOpusHead);
    // Live-style output like ours (nothing sought back to), no CRC-32
    // elements (ours writes none either).
    return vb::libav_mux_packets(fmt, {{"write_crc32", "0"}}, packets(megabytes), pts_ms);
}

size_t prepare(size_t megabytes) {
    av_log_set_level(AV_LOG_ERROR);
    return vb::payload_bytes(packets(megabytes));
}

const int kRegistered = (vb::register_mux("webm_mux", prepare, mux_vorla, mux_libav), 0);

}  // namespace
