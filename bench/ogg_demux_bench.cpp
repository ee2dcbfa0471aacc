// Ogg Opus demux from memory: vorla's C interface beside libavformat reading
// the same bytes. The streams are written by libavformat's own Ogg muxer at
// bench time (pages of about a second, as real files have them): ten minutes
// of 20 ms packets of 128 kb/s-like sizes (about 10 MB), and two seconds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/probe.h"
#include "support/libav_memory.h"
#include "vorla/vorla.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace {

// The 19-byte header handed to the muxer as the stream's extradata; it is copied into a padded
// buffer below, never used in place.
const uint8_t kOpusHead[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01,
                               0x80, 0xbb, 0, 0, 0, 0, 0};

// AVIO write callback: appends each block the muxer flushes to the vector passed as opaque, and
// returns size to report the whole block as taken.
int append(void* opaque, uint8_t* buf, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(opaque);
    out->insert(out->end(), buf, buf + size);
    return size;
}

// `packets` CELT 20 ms stereo packets (TOC 0xFC) of 200 to 440 bytes.
std::vector<uint8_t> ogg_opus_stream(int packets) {
    std::vector<uint8_t> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, "ogg", nullptr) < 0)
        throw std::runtime_error("no ogg muxer");
    AVStream* st = avformat_new_stream(fmt, nullptr);
    // A time base of 1/48000 makes one 20 ms packet 960 ticks (48000 × 0.02).
    st->time_base = {1, 48000};
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_OPUS;
    st->codecpar->sample_rate = 48000;
    av_channel_layout_default(&st->codecpar->ch_layout, 2);
    // Extradata needs AV_INPUT_BUFFER_PADDING_SIZE extra bytes past its end; av_mallocz leaves
    // them zeroed.
    st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(sizeof kOpusHead + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(st->codecpar->extradata, kOpusHead, sizeof kOpusHead);
    st->codecpar->extradata_size = sizeof kOpusHead;
    const int buf_size = 1 << 16;
    auto* buf = static_cast<uint8_t*>(av_malloc(buf_size));
    // Write-only context (write flag 1) with append as its sole callback and &out as opaque; no
    // read or seek callback is given.
    AVIOContext* io = avio_alloc_context(buf, buf_size, 1, &out, nullptr, append, nullptr);
    // Not seekable, since append can only add at the end of the vector and cannot rewind it.
    io->seekable = 0;
    fmt->pb = io;
    if (avformat_write_header(fmt, nullptr) < 0) throw std::runtime_error("ogg header refused");
    // Fixed seed, so every run builds the same bytes and both demuxers read identical input.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> size(200, 440);
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; i < packets; ++i) {
        av_new_packet(pkt, size(rng));
        pkt->data[0] = 0xFC;
        for (int k = 1; k < pkt->size; ++k) pkt->data[k] = uint8_t(rng());
        // Packet i starts at i × 960; packet 3 starts at 2880, that is 60 ms.
        pkt->pts = pkt->dts = int64_t(i) * 960;
        pkt->duration = 960;
        pkt->stream_index = 0;
        if (av_write_frame(fmt, pkt) < 0) throw std::runtime_error("ogg packet refused");
        av_packet_unref(pkt);
    }
    av_write_trailer(fmt);
    av_packet_free(&pkt);
    // Flush before freeing, so the bytes still buffered after the trailer reach `out`; the buffer
    // is freed through io->buffer, not buf.
    avio_flush(io);
    av_freep(&io->buffer);
    avio_context_free(&io);
    avformat_free_context(fmt);
    return out;
}

// Function-local statics build both streams once, on the first call, before any timed loop; 30000
// packets × 20 ms is 600 s, 100 packets is 2 s. A nonzero `which` selects the large one.
const std::vector<uint8_t>& stream(int64_t which) {
    static const std::vector<uint8_t> large = ogg_opus_stream(30000);
    static const std::vector<uint8_t> small = ogg_opus_stream(100);
    return which ? large : small;
}

void BM_ogg_demux_vorla(benchmark::State& state) {
    const auto& bytes = stream(state.range(0));
    vb::Probe probe;
    for (auto _ : state) {
        // Each iteration builds a fresh demuxer, pushes the whole stream in one call, then drains
        // it.
        vorla_ogg_demuxer* d = vorla_ogg_demuxer_create();
        vorla_ogg_demuxer_push_bytes(d, bytes.data(), bytes.size());
        size_t n = 0;
        vorla_packet p;
        uint8_t has = 0;
        // Stops on an error return or when no packet is ready; each packet is freed at once, and n
        // goes to DoNotOptimize so the loop is not dropped.
        while (vorla_ogg_demuxer_poll_packet(d, &p, &has) == 0 && has) {
            vorla_packet_free(&p);
            ++n;
        }
        vorla_ogg_demuxer_close(d);
        benchmark::DoNotOptimize(n);
    }
    probe.report(state);
    // Throughput is iterations × stream size, the same measure on both sides.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_ogg_demux_vorla)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ogg_demux_libav(benchmark::State& state) {
    const auto& bytes = stream(state.range(0));
    vb::Probe probe;
    // Each iteration opens, reads every packet and closes a fresh libavformat context over the
    // same bytes.
    for (auto _ : state) benchmark::DoNotOptimize(vb::libav_demux_all(bytes, "ogg"));
    probe.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_ogg_demux_libav)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
