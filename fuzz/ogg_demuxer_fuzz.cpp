// Drives the Ogg demuxer handle: the first byte seeds the chunk sizes, the
// rest is the stream. Pushed whole and pushed in chunks, with polls between
// the pushes, the same packets must come out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vorla/vorla.h"

namespace {

struct Seen {
    int64_t pts;
    int64_t duration;
    std::vector<uint8_t> data;
    bool operator==(const Seen&) const = default;
};

void require(bool ok) {
    if (!ok) __builtin_trap();
}

void drain(vorla_ogg_demuxer* d, std::vector<Seen>& out) {
    vorla_packet p;
    uint8_t has = 0;
    while (vorla_ogg_demuxer_poll_packet(d, &p, &has) == 0 && has) {
        out.push_back({p.pts, p.duration, std::vector<uint8_t>(p.data, p.data + p.len)});
        vorla_packet_free(&p);
    }
}

std::vector<Seen> run(const uint8_t* data, size_t size, size_t step) {
    vorla_ogg_demuxer* d = vorla_ogg_demuxer_create();
    std::vector<Seen> seen;
    for (size_t off = 0; off < size; off += step) {
        size_t n = size - off < step ? size - off : step;
        require(vorla_ogg_demuxer_push_bytes(d, data + off, n) == 0);
        drain(d, seen);
    }
    drain(d, seen);
    require(vorla_ogg_demuxer_stream_count(d) <= 1);
    vorla_stream_info s;
    if (vorla_ogg_demuxer_stream_count(d) && vorla_ogg_demuxer_stream_at(d, 0, &s) == 0) {
        require(s.codec == VORLA_CODEC_OPUS || s.codec == VORLA_CODEC_VORBIS);
        vorla_stream_info_free(&s);
    }
    vorla_ogg_demuxer_close(d);
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t step = (data[0] % 64) + 1;
    auto chunked = run(data + 1, size - 1, step);
    auto whole = run(data + 1, size - 1, size);
    require(chunked == whole);
    return 0;
}
