// Ogg Opus writing through the C interface, one page per packet, beside
// libavformat's ogg muxer writing the same packets into memory with pages
// of one 20 ms packet each. Workloads: 20 ms packets of about 320 bytes
// (small: about 7 MB), 10 MB and 100 MB.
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

const uint8_t kOpusHead[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xbb, 0, 0, 0, 0, 0};
const uint8_t kOpusTags[16] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};

const std::vector<vb::SyntheticPacket>& packets(size_t megabytes) {
    return vb::muxer_packets(vb::kOpusOnly, vb::kOpusOnly, megabytes, 23);
}

// 1/48000: each packet starts where the one before ends.
int64_t start(const vb::SyntheticPacket& p) { return p.index * 960; }
int64_t duration(const vb::SyntheticPacket&) { return 960; }

size_t mux_vorla(size_t megabytes) {
    vorla_ogg_muxer* m = vorla_ogg_muxer_create(0x1234);
    size_t written = 0;
    auto push = [&](const uint8_t* data, size_t size, int64_t granule) {
        vorla_packet p{};
        p.pts = granule;
        p.data = const_cast<uint8_t*>(data);
        p.len = size;
        if (vorla_ogg_muxer_push_packet(m, &p)) throw std::runtime_error("packet refused");
        uint8_t* out = nullptr;
        size_t len = 0;
        vorla_ogg_muxer_poll_bytes(m, &out, &len);
        written += len;
        vorla_buffer_free(out, len);
    };
    push(kOpusHead, sizeof kOpusHead, 0);
    push(kOpusTags, sizeof kOpusTags, 0);
    for (const auto& bp : packets(megabytes)) push(bp.data.data(), bp.data.size(), start(bp) + duration(bp));
    vorla_ogg_muxer_close(m);
    return written;
}

size_t mux_libav(size_t megabytes) {
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, "ogg", nullptr) < 0) throw std::runtime_error("no ogg muxer");
    vb::add_audio_stream(fmt, AV_CODEC_ID_OPUS, 48000, 48000, 0, kOpusHead, sizeof kOpusHead);
    // A page is closed once it holds 20 ms: one packet a page, as ours.
    return vb::libav_mux_packets(fmt, {{"page_duration", "20000"}}, packets(megabytes), start, duration);
}

size_t prepare(size_t megabytes) {
    av_log_set_level(AV_LOG_ERROR);
    return vb::payload_bytes(packets(megabytes));
}

const int kRegistered = (vb::register_mux("ogg_mux", prepare, mux_vorla, mux_libav), 0);

}  // namespace
