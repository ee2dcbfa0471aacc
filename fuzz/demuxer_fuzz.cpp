// Drives the generic demuxer handle: the first byte picks the variant (bit 0:
// WebM, else MP4) and seeds the chunk sizes, the rest is the stream.
#include <cstddef>
#include <cstdint>

#include "vorla/vorla.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t format = (data[0] & 1) ? 1 : 0;
    size_t step = (data[0] >> 1) % 64 + 1;
    vorla_demuxer* d = vorla_demuxer_create_for_format(format);
    for (size_t off = 1; off < size; off += step) {
        size_t n = size - off < step ? size - off : step;
        vorla_demuxer_push_bytes(d, data + off, n);
        vorla_packet p;
        uint8_t has = 1;
        while (vorla_demuxer_poll_packet(d, &p, &has) == 0 && has) vorla_packet_free(&p);
        for (size_t i = 0; i < vorla_demuxer_stream_count(d); ++i) {
            vorla_stream_info s;
            if (vorla_demuxer_stream_at(d, i, &s) == 0) vorla_stream_info_free(&s);
        }
    }
    vorla_demuxer_close(d);
    return 0;
}
