// Drives the MPEG-TS demuxer handle: the first byte seeds the chunk sizes
// and whether every 188th byte is forced to the sync byte (so the fuzzer
// reaches sections and PES packets), the second when finish is called; the
// rest is the stream. Live allocations stay bounded by the bytes pushed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/alloc_counter.h"
#include "vorla/vorla.h"

namespace {

void drain(vorla_ts_demuxer* d, const fuzz::AllocBound& bound, size_t pushed) {
    vorla_packet p;
    uint8_t has = 1;
    while (vorla_ts_demuxer_poll_packet(d, &p, &has) == 0 && has) {
        bound.check(pushed);
        vorla_packet_free(&p);
    }
}

void finish(vorla_ts_demuxer* d, const fuzz::AllocBound& bound, size_t pushed) {
    vorla_packet* packets = nullptr;
    size_t count = 0;
    if (vorla_ts_demuxer_finish(d, &packets, &count) == 0) {
        bound.check(pushed);
        vorla_ts_demuxer_finish_free(packets, count);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t step = (data[0] & 0x7F) * 3 + 1;
    bool force_sync = (data[0] & 0x80) != 0;
    uint8_t finish_every = data[1];
    std::vector<uint8_t> stream(data + 2, data + size);
    if (force_sync)
        for (size_t i = 0; i < stream.size(); i += 188) stream[i] = 0x47;
    fuzz::AllocBound bound("ts_demuxer");
    vorla_ts_demuxer* d = vorla_ts_demuxer_create();
    size_t pushes = 0;
    for (size_t off = 0; off < stream.size(); off += step) {
        size_t n = stream.size() - off < step ? stream.size() - off : step;
        vorla_ts_demuxer_push_bytes(d, stream.data() + off, n);
        bound.check(off + n);
        drain(d, bound, off + n);
        if (finish_every && ++pushes % finish_every == 0) finish(d, bound, off + n);
    }
    finish(d, bound, stream.size());
    for (size_t i = 0; i < vorla_ts_demuxer_stream_count(d); ++i) {
        vorla_stream_info s;
        if (vorla_ts_demuxer_stream_at(d, i, &s) == 0) vorla_stream_info_free(&s);
    }
    vorla_ts_demuxer_close(d);
    return 0;
}
