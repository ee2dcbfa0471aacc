// Drives the FLV demuxer handle: the first byte seeds the chunk sizes, the
// rest is the stream. The packets read are written back through the FLV
// muxer with the streams' configurations, which must accept them. Live
// allocations stay bounded by the bytes pushed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "support/alloc_counter.h"
#include "vorla/vorla.h"

namespace {

void write_back(vorla_flv_muxer* m, const vorla_packet& p) {
    uint8_t* out = nullptr;
    size_t len = 0;
    if (vorla_flv_muxer_push_packet(m, &p, &out, &len) != 0) abort();
    vorla_buffer_free(out, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t step = (data[0] % 64) + 1;
    fuzz::AllocBound bound("flv_demuxer");
    vorla_flv_demuxer* d = vorla_flv_demuxer_create();
    vorla_flv_muxer* m = vorla_flv_muxer_create();
    uint8_t* header = nullptr;
    size_t header_len = 0;
    vorla_flv_muxer_write_header(m, 1, 1, &header, &header_len);
    vorla_buffer_free(header, header_len);
    size_t tracks_added = 0;
    for (size_t off = 1; off < size; off += step) {
        size_t n = size - off < step ? size - off : step;
        vorla_flv_demuxer_push_bytes(d, data + off, n);
        bound.check(off - 1 + n);
        vorla_packet p;
        uint8_t has = 1;
        while (vorla_flv_demuxer_poll_packet(d, &p, &has) == 0 && has) {
            bound.check(off - 1 + n);
            // Each stream appears no later than its first packet.
            size_t count = vorla_flv_demuxer_stream_count(d);
            for (; tracks_added < count; ++tracks_added) {
                vorla_stream_info s;
                if (vorla_flv_demuxer_stream_at(d, tracks_added, &s) != 0) abort();
                uint32_t status;
                if (s.is_video) {
                    vorla_video_track_config c = {0, s.codec, s.time_base, 0, 0, s.codec_config,
                                                  s.codec_config_len};
                    status = vorla_flv_muxer_add_video_track(m, &c);
                } else {
                    vorla_audio_track_config c = {1, s.codec, s.time_base, 0, 0, s.codec_config,
                                                  s.codec_config_len};
                    status = vorla_flv_muxer_add_audio_track(m, &c);
                }
                if (status != 0) abort();
                vorla_stream_info_free(&s);
            }
            write_back(m, p);
            vorla_packet_free(&p);
        }
    }
    vorla_flv_muxer_close(m);
    vorla_flv_demuxer_close(d);
    return 0;
}
