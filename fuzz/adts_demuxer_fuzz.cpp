// Drives the ADTS demuxer handle: the first byte seeds the chunk sizes, the
// rest is the stream. Live allocations stay bounded by the bytes pushed.
#include <cstddef>
#include <cstdint>

#include "support/alloc_counter.h"
#include "vorla/vorla.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t step = (data[0] % 64) + 1;
    fuzz::AllocBound bound("adts_demuxer");
    vorla_adts_demuxer* d = vorla_adts_demuxer_create();
    for (size_t off = 1; off < size; off += step) {
        size_t n = size - off < step ? size - off : step;
        vorla_adts_demuxer_push_bytes(d, data + off, n);
        bound.check(off - 1 + n);
        vorla_packet p;
        uint8_t has = 1;
        while (vorla_adts_demuxer_poll_packet(d, &p, &has) == 0 && has) {
            bound.check(off - 1 + n);
            vorla_packet_free(&p);
        }
    }
    vorla_stream_info s;
    if (vorla_adts_demuxer_stream_count(d) && vorla_adts_demuxer_stream_at(d, 0, &s) == 0)
        vorla_stream_info_free(&s);
    vorla_adts_demuxer_close(d);
    return 0;
}
