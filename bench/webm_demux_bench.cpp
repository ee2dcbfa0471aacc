// WebM demux of an in-memory stream: vorla's generic demuxer (WebM variant)
// through the C interface beside libavformat reading the same bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "support/probe.h"
#include "support/libav_memory.h"
#include "vorla/vorla.h"

namespace {

// About 8 MB of VP9 + Opus as libavformat's WebM muxer writes it to an
// unseekable output: random payloads, 30 video frames and 50 Opus packets
// a second for 10 seconds.
std::vector<uint8_t> make_webm() {
    AVFormatContext* fmt = nullptr;
    // The muxer is picked by its short name "webm". Failure throws, and the static in webm_stream
    // then stays unbuilt.
    if (avformat_alloc_output_context2(&fmt, nullptr, "webm", nullptr) < 0)
        throw std::runtime_error("no webm muxer");
    // Stream index 0 is VP9 video and index 1 is Opus audio. The write lambda relies on these
    // indices to choose the track and to patch the Opus byte.
    AVStream* video = avformat_new_stream(fmt, nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_VP9;
    video->codecpar->width = 1280;
    video->codecpar->height = 720;
    video->time_base = {1, 1000};
    AVStream* audio = avformat_new_stream(fmt, nullptr);
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_OPUS;
    audio->codecpar->sample_rate = 48000;
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
    static const uint8_t kOpusHead[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1,
                                          0x80, 0xBB, 0, 0, 0, 0, 0};
    // The extradata is zeroed and padded by AV_INPUT_BUFFER_PADDING_SIZE, as libavcodec expects of
    // extradata. avformat_free_context later frees it along with the stream.
    audio->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(sizeof kOpusHead + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(audio->codecpar->extradata, kOpusHead, sizeof kOpusHead);
    audio->codecpar->extradata_size = sizeof kOpusHead;
    audio->time_base = {1, 1000};
    // A dynamic buffer as the output keeps everything in memory and gives the muxer nothing to
    // seek in.
    if (avio_open_dyn_buf(&fmt->pb) < 0 || avformat_write_header(fmt, nullptr) < 0)
        throw std::runtime_error("cannot start the webm muxer");

    std::mt19937 rng(11);
    // Video payloads are 12000 to 40000 bytes and audio payloads 80 to 160. Every packet copies
    // the head of one 40000-byte random buffer, which covers the largest video size.
    std::uniform_int_distribution<int> vsize(12000, 40000), asize(80, 160);
    std::vector<uint8_t> payload(40000);
    for (auto& b : payload) b = uint8_t(rng());
    AVPacket* pkt = av_packet_alloc();
    // av_new_packet gives pkt a fresh buffer on each call. av_interleaved_write_frame takes over
    // the packet's data and leaves pkt blank, so pkt can be reused.
    auto write = [&](int stream, int64_t ms, int size, bool key) {
        av_new_packet(pkt, size);
        memcpy(pkt->data, payload.data(), size_t(size));
        if (stream == 1) pkt->data[0] = 0xFC;  // an Opus TOC byte: 20 ms, stereo, one frame
        pkt->stream_index = stream;
        // The milliseconds are rescaled into the time base the stream holds after
        // avformat_write_header, which may differ from the 1/1000 requested.
        pkt->pts = pkt->dts = av_rescale_q(ms, {1, 1000}, fmt->streams[stream]->time_base);
        pkt->flags = key ? AV_PKT_FLAG_KEY : 0;
        av_interleaved_write_frame(fmt, pkt);
    };
    // Steps once per millisecond over 10 s. Video frame v is due once ms * 30 >= v * 1000, so
    // frames fall at ms 0, 34, 67 and so on, 300 in all; every 30th is a keyframe. Audio falls
    // every 20 ms, 500 packets in all.
    for (int64_t ms = 0, v = 0, a = 0; ms < 10000; ++ms) {
        if (ms * 30 >= v * 1000) write(0, ms, vsize(rng), v++ % 30 == 0);
        if (ms * 50 >= a * 1000) write(1, ms, asize(rng), true), ++a;
    }
    av_write_trailer(fmt);
    av_packet_free(&pkt);
    uint8_t* data = nullptr;
    // avio_close_dyn_buf returns the length and hands over the buffer, which is freed with av_free
    // after the copy.
    int len = avio_close_dyn_buf(fmt->pb, &data);
    std::vector<uint8_t> out(data, data + len);
    av_free(data);
    avformat_free_context(fmt);
    return out;
}

const std::vector<uint8_t>& webm_stream() {
    // Built on first use, before either timing loop starts, and shared by both benchmarks.
    static const std::vector<uint8_t> bytes = make_webm();
    return bytes;
}

// The host pushes in pieces of 64 KiB and polls after each.
void BM_webm_demux_vorla(benchmark::State& state) {
    const auto& bytes = webm_stream();
    vb::Probe probe;
    for (auto _ : state) {
        // Format 1 is the WebM variant. A new demuxer per iteration means each run parses the
        // stream from its header.
        vorla_demuxer* d = vorla_demuxer_create_for_format(1);
        size_t n = 0;
        for (size_t off = 0; off < bytes.size(); off += 65536) {
            // The last piece is whatever remains after the whole 64 KiB pieces.
            size_t len = std::min<size_t>(65536, bytes.size() - off);
            vorla_demuxer_push_bytes(d, bytes.data() + off, len);
            vorla_packet p;
            uint8_t has = 0;
            // Drains every packet ready after a push. The loop ends on a non-zero status or when
            // has stays 0, and each packet taken is freed at once.
            while (vorla_demuxer_poll_packet(d, &p, &has) == 0 && has) {
                vorla_packet_free(&p);
                ++n;
            }
        }
        vorla_demuxer_close(d);
        benchmark::DoNotOptimize(n);
        // Reporting the count lets the two demuxers' totals be compared; make_webm wrote 300 video
        // and 500 audio packets.
        state.counters["packets"] = double(n);
    }
    probe.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_webm_demux_vorla)->Unit(benchmark::kMillisecond);

void BM_webm_demux_libav(benchmark::State& state) {
    const auto& bytes = webm_stream();
    vb::Probe probe;
    for (auto _ : state) {
        // libavformat's "matroska" demuxer is the one that reads WebM, so that name is passed
        // here.
        size_t n = vb::libav_demux_all(bytes, "matroska");
        benchmark::DoNotOptimize(n);
        state.counters["packets"] = double(n);
    }
    probe.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_webm_demux_libav)->Unit(benchmark::kMillisecond);

}  // namespace
