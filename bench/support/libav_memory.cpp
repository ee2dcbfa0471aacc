#include "support/libav_memory.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vb {

namespace {

struct MemoryInput {
    const std::vector<uint8_t>* bytes;
    size_t pos;
};

int read_packet(void* opaque, uint8_t* buf, int size) {
    auto* in = static_cast<MemoryInput*>(opaque);
    size_t n = std::min(size_t(size), in->bytes->size() - in->pos);
    if (n == 0) return AVERROR_EOF;
    memcpy(buf, in->bytes->data() + in->pos, n);
    in->pos += n;
    return int(n);
}

int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<MemoryInput*>(opaque);
    int64_t size = int64_t(in->bytes->size());
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size;
    case SEEK_SET: break;
    case SEEK_CUR: offset += int64_t(in->pos); break;
    case SEEK_END: offset += size; break;
    default: return -1;
    }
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
    AVIOContext* io = avio_alloc_context(buf, buf_size, 0, &in, read_packet, nullptr, seek);
    AVFormatContext* fmt = avformat_alloc_context();
    fmt->pb = io;
    AVDictionary* opts = nullptr;
    for (const auto& [k, v] : options) av_dict_set(&opts, k.c_str(), v.c_str(), 0);
    int opened = avformat_open_input(&fmt, nullptr, av_find_input_format(format), &opts);
    av_dict_free(&opts);
    if (opened < 0) throw std::runtime_error("libavformat cannot open the input");
    AVPacket* pkt = av_packet_alloc();
    size_t count = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        ++count;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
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
    return size;
}

}  // namespace

size_t libav_mux_to_memory(AVFormatContext* fmt,
                           const std::vector<std::pair<std::string, std::string>>& options,
                           const std::function<bool(AVPacket*)>& next) {
    size_t written = 0;
    const int buf_size = 1 << 16;
    auto* buf = static_cast<uint8_t*>(av_malloc(buf_size));
    AVIOContext* io = avio_alloc_context(buf, buf_size, 1, &written, nullptr, count_packet, nullptr);
    io->seekable = 0;
    fmt->pb = io;
    AVDictionary* dict = nullptr;
    for (const auto& [k, v] : options) av_dict_set(&dict, k.c_str(), v.c_str(), 0);
    int header = avformat_write_header(fmt, &dict);
    av_dict_free(&dict);
    if (header < 0) throw std::runtime_error("libavformat refused the header");
    AVPacket* pkt = av_packet_alloc();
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

}  // namespace vb
