/*
 * Lets libavformat read from and write to memory for side-by-side timings. On the demux side,
 * libav_demux_all wraps the vector in a MemoryInput cursor; read_packet and seek move that cursor
 * through a custom AVIOContext while av_read_frame packets are counted. On the mux side,
 * add_video_stream and add_audio_stream set up streams, and libav_mux_packets feeds
 * SyntheticPackets through a callback into libav_mux_to_memory. libav_mux_to_memory keeps no
 * output, only a byte count taken by count_packet. Both entry points free their AVIO buffer and
 * context, and libav_mux_to_memory also frees fmt, so callers must not touch it afterwards.
 */
#include "support/libav_memory.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vb {

namespace {

// Read cursor over a borrowed vector; read_packet and seek keep pos within 0..size.
struct MemoryInput {
    const std::vector<uint8_t>* bytes;
    size_t pos;
};

int read_packet(void* opaque, uint8_t* buf, int size) {
    auto* in = static_cast<MemoryInput*>(opaque);
    // Gives at most size bytes, fewer at the tail: with a 100000-byte vector, pos 65536 and size
    // 65536, n is 34464.
    size_t n = std::min(size_t(size), in->bytes->size() - in->pos);
    // An empty remainder is reported as AVERROR_EOF rather than a 0-byte read.
    if (n == 0) return AVERROR_EOF;
    memcpy(buf, in->bytes->data() + in->pos, n);
    in->pos += n;
    return int(n);
}

int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<MemoryInput*>(opaque);
    int64_t size = int64_t(in->bytes->size());
    // AVSEEK_FORCE is masked off so that forced seeks take the same path; AVSEEK_SIZE returns the
    // total length without moving.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size;
    case SEEK_SET: break;
    case SEEK_CUR: offset += int64_t(in->pos); break;
    case SEEK_END: offset += size; break;
    default: return -1;
    }
    // Targets outside 0..size fail with -1 and leave pos as it was; seeking exactly to the end is
    // allowed, and the next read then gives EOF.
    if (offset < 0 || offset > size) return -1;
    in->pos = size_t(offset);
    return offset;
}

}  // namespace

size_t libav_demux_all(const std::vector<uint8_t>& bytes, const char* format,
                       const std::vector<std::pair<std::string, std::string>>& options) {
    MemoryInput in{&bytes, 0};
    const int buf_size = 1 << 16;
    auto* buf = static_cast<uint8_t*>(av_malloc(buf_size));
    // Read-only context (write flag 0) with a seek callback, so demuxers that jump around the
    // file, such as to a movie box at the end, can do so.
    AVIOContext* io = avio_alloc_context(buf, buf_size, 0, &in, read_packet, nullptr, seek);
    AVFormatContext* fmt = avformat_alloc_context();
    fmt->pb = io;
    AVDictionary* opts = nullptr;
    for (const auto& [k, v] : options) av_dict_set(&opts, k.c_str(), v.c_str(), 0);
    int opened = avformat_open_input(&fmt, nullptr, av_find_input_format(format), &opts);
    // The options dictionary is freed at once; entries the demuxer did not use are discarded.
    av_dict_free(&opts);
    if (opened < 0) throw std::runtime_error("libavformat cannot open the input");
    AVPacket* pkt = av_packet_alloc();
    size_t count = 0;
    // Any negative return ends the loop, end of file and error alike; count is the number of
    // packets read before it.
    while (av_read_frame(fmt, pkt) >= 0) {
        ++count;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    // The buffer is freed through io->buffer, since libavformat may have replaced the one it was
    // given.
    av_freep(&io->buffer);
    avio_context_free(&io);
    return count;
}

namespace {

// The bytes are taken away as they come, as a live consumer would (and as
// the vorla side frees each polled block): only their count is kept, so the
// measurement holds no growing output buffer.
int count_packet(void* opaque, uint8_t*, int size) {
    *static_cast<size_t*>(opaque) += size_t(size);
    // Returning size reports the whole block as written.
    return size;
}

}  // namespace

// Order is header, packets, trailer, flush, then freeing; written grows through count_packet's
// opaque pointer. The flush before freeing counts the bytes still buffered after the trailer.
size_t libav_mux_to_memory(AVFormatContext* fmt,
                           const std::vector<std::pair<std::string, std::string>>& options,
                           const std::function<bool(AVPacket*)>& next) {
    size_t written = 0;
    const int buf_size = 1 << 16;
    auto* buf = static_cast<uint8_t*>(av_malloc(buf_size));
    AVIOContext* io = avio_alloc_context(buf, buf_size, 1, &written, nullptr, count_packet, nullptr);
    // Not seekable, because there is no seek callback and the counted bytes cannot be rewritten.
    io->seekable = 0;
    fmt->pb = io;
    AVDictionary* dict = nullptr;
    for (const auto& [k, v] : options) av_dict_set(&dict, k.c_str(), v.c_str(), 0);
    int header = avformat_write_header(fmt, &dict);
    av_dict_free(&dict);
    if (header < 0) throw std::runtime_error("libavformat refused the header");
    AVPacket* pkt = av_packet_alloc();
    // Stops when next returns false; a refused packet throws.
    while (next(pkt))
        if (av_write_frame(fmt, pkt) < 0) throw std::runtime_error("libavformat refused a packet");
    av_write_trailer(fmt);
    av_packet_free(&pkt);
    avio_flush(io);
    av_freep(&io->buffer);
    avio_context_free(&io);
    avformat_free_context(fmt);
    return written;
}

namespace {

// A zero length leaves extradata untouched; otherwise a zero-padded copy is made.
void set_config(AVCodecParameters* par, const uint8_t* config, size_t len) {
    if (!len) return;
    par->extradata = static_cast<uint8_t*>(av_mallocz(len + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(par->extradata, config, len);
    par->extradata_size = int(len);
}

}  // namespace

AVStream* add_video_stream(AVFormatContext* fmt, int codec_id, int time_base_den, int width, int height,
                           const uint8_t* config, size_t config_len) {
    AVStream* s = avformat_new_stream(fmt, nullptr);
    s->time_base = {1, time_base_den};
    s->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    s->codecpar->codec_id = AVCodecID(codec_id);
    s->codecpar->width = width;
    s->codecpar->height = height;
    set_config(s->codecpar, config, config_len);
    return s;
}

AVStream* add_audio_stream(AVFormatContext* fmt, int codec_id, int time_base_den, int sample_rate, int frame_size,
                           const uint8_t* config, size_t config_len) {
    AVStream* s = avformat_new_stream(fmt, nullptr);
    s->time_base = {1, time_base_den};
    s->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    s->codecpar->codec_id = AVCodecID(codec_id);
    s->codecpar->sample_rate = sample_rate;
    s->codecpar->frame_size = frame_size;
    // Audio streams are always given the default two-channel layout.
    av_channel_layout_default(&s->codecpar->ch_layout, 2);
    set_config(s->codecpar, config, config_len);
    return s;
}

size_t libav_mux_packets(AVFormatContext* fmt, const std::vector<std::pair<std::string, std::string>>& options,
                         const std::vector<SyntheticPacket>& packets, int64_t (*time)(const SyntheticPacket&),
                         int64_t (*duration)(const SyntheticPacket&)) {
    // With one stream every packet goes to stream 0 and p.track is ignored.
    const bool two = fmt->nb_streams > 1;
    size_t next = 0;
    return libav_mux_to_memory(fmt, options, [&](AVPacket* pkt) {
        if (next == packets.size()) return false;
        const SyntheticPacket& p = packets[next++];
        // The packet borrows the SyntheticPacket's bytes; no copy is made here.
        pkt->data = const_cast<uint8_t*>(p.data.data());
        pkt->size = int(p.data.size());
        pkt->pts = pkt->dts = time(p);
        if (duration) pkt->duration = duration(p);
        pkt->stream_index = two ? p.track : 0;
        // Flags are rewritten for every packet, so a key flag does not carry over into the reused
        // AVPacket.
        pkt->flags = p.keyframe ? AV_PKT_FLAG_KEY : 0;
        return true;
    });
}

}  // namespace vb
