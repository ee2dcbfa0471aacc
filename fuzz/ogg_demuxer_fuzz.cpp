// Drives the Ogg demuxer handle: the first byte seeds the chunk sizes, the
// rest is the stream. Pushed whole and pushed in chunks, with polls between
// the pushes, the same packets must come out (compared by a digest of their
// times and bytes, so the harness holds nothing per packet), and live
// allocations stay bounded by the bytes pushed.
#include <cstddef>
#include <cstdint>

#include "support/alloc_counter.h"
#include "vorla/vorla.h"

namespace {

// What came out: the packet count and an FNV-1a digest over every packet's
// pts, duration, length and bytes, in order.
struct Seen {
    uint64_t count = 0;
    uint64_t digest = 14695981039346656037ull;
    void mix(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) digest = (digest ^ b[i]) * 1099511628211ull;
    }
    bool operator==(const Seen&) const = default;
};

void require(bool ok) {
    if (!ok) __builtin_trap();
}

void drain(vorla_ogg_demuxer* d, Seen& out, const fuzz::AllocBound& bound, size_t pushed) {
    vorla_packet p;
    uint8_t has = 0;
    while (vorla_ogg_demuxer_poll_packet(d, &p, &has) == 0 && has) {
        bound.check(pushed);
        ++out.count;
        out.mix(&p.pts, sizeof p.pts);
        out.mix(&p.duration, sizeof p.duration);
        out.mix(&p.len, sizeof p.len);
        out.mix(p.data, p.len);
        vorla_packet_free(&p);
    }
}

Seen run(const uint8_t* data, size_t size, size_t step) {
    fuzz::AllocBound bound("ogg_demuxer");
    vorla_ogg_demuxer* d = vorla_ogg_demuxer_create();
    Seen seen;
    for (size_t off = 0; off < size; off += step) {
        size_t n = size - off < step ? size - off : step;
        require(vorla_ogg_demuxer_push_bytes(d, data + off, n) == 0);
        bound.check(off + n);
        drain(d, seen, bound, off + n);
    }
    drain(d, seen, bound, size);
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
    Seen chunked = run(data + 1, size - 1, step);
    Seen whole = run(data + 1, size - 1, size);
    require(chunked == whole);
    return 0;
}
