// Drives the generic demuxer: the first byte picks the variant (bit 7: WebM)
// and the chunking (whole, byte by byte, or steps of 1 to 64 bytes, 0 to
// 63), bit 6 sets a key before the first push; the rest is the stream.
// Live allocations stay bounded by the bytes pushed.
#include <cstddef>
#include <cstdint>

#include "support/alloc_counter.h"
#include "vorla/vorla.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    fuzz::AllocBound bound(control & 0x80 ? "demuxer (webm)" : "demuxer (mp4)");
    vorla_demuxer* d = vorla_demuxer_create_for_format(control & 0x80 ? 1 : 0);
    if (!d) return 0;
    if (control & 0x40) {
        static const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        vorla_demuxer_set_decryption_key(d, key, sizeof key);
    }
    const size_t bits = control & 0x3F;
    const size_t step = bits == 0 ? size : bits;
    for (size_t off = 1; off < size; off += step) {
        size_t n = size - off < step ? size - off : step;
        if (vorla_demuxer_push_bytes(d, data + off, n) != 0) break;
        bound.check(off - 1 + n);
        vorla_packet p;
        uint8_t has = 1;
        while (vorla_demuxer_poll_packet(d, &p, &has) == 0 && has) {
            bound.check(off - 1 + n);
            vorla_packet_free(&p);
        }
    }
    for (size_t i = 0; i < vorla_demuxer_stream_count(d); ++i) {
        vorla_stream_info s;
        if (vorla_demuxer_stream_at(d, i, &s) == 0) vorla_stream_info_free(&s);
    }
    vorla_demuxer_close(d);
    return 0;
}
