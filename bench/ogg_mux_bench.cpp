// Ogg Opus writing through the C interface, one page per packet, beside
// libavformat's ogg muxer writing the same packets into memory with pages
// of one 20 ms packet each. Workloads: 20 ms packets of about 320 bytes
// (small: about 7 MB), 10 MB and 100 MB.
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

const uint8_t kOpusHead[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xbb, 0, 0, 0, 0, 0};
const uint8_t kOpusTags[16] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};

// Each packet's first byte is a TOC for one 20 ms CELT fullband stereo
// frame, as a real encoder writes it.
const std::vector<vb::SyntheticPacket>& packets(size_t megabytes) {
    static std::vector<vb::SyntheticPacket> list;
    static size_t made = size_t(-1);
    if (made != megabytes) {
        list = vb::synthetic_av(vb::kOpusOnly, megabytes ? megabytes << 20 : 6700000, 23);
        for (auto& p : list) p.data[0] = 0xFC;
        made = megabytes;
    }
    return list;
}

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
    for (const auto& bp : packets(megabytes)) push(bp.data.data(), bp.data.size(), (bp.index + 1) * 960);
    vorla_ogg_muxer_close(m);
    return written;
}

size_t mux_libav(size_t megabytes) {
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, "ogg", nullptr) < 0) throw std::runtime_error("no ogg muxer");
    AVStream* audio = avformat_new_stream(fmt, nullptr);
    audio->time_base = {1, 48000};
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_OPUS;
    audio->codecpar->sample_rate = 48000;
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
    audio->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(sizeof kOpusHead + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(audio->codecpar->extradata, kOpusHead, sizeof kOpusHead);
    audio->codecpar->extradata_size = sizeof kOpusHead;

    const auto& list = packets(megabytes);
    size_t next = 0;
    // A page is closed once it holds 20 ms: one packet a page, as ours.
    return vb::libav_mux_to_memory(fmt, {{"page_duration", "20000"}}, [&](AVPacket* pkt) {
        if (next == list.size()) return false;
        const auto& bp = list[next++];
        pkt->data = const_cast<uint8_t*>(bp.data.data());
        pkt->size = int(bp.data.size());
        pkt->pts = pkt->dts = bp.index * 960;
        pkt->duration = 960;
        pkt->stream_index = 0;
        pkt->flags = AV_PKT_FLAG_KEY;
        return true;
    });
}

size_t prepare(size_t megabytes) {
    av_log_set_level(AV_LOG_ERROR);
    return vb::payload_bytes(packets(megabytes));
}

const int kRegistered = (vb::register_mux("ogg_mux", prepare, mux_vorla, mux_libav), 0);

}  // namespace
