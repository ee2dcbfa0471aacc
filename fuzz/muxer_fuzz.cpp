// Drives the generic muxer handle with operations read from the input:
// track configurations, begin, packets (Annex B, ADTS or anything), polls
// and flushes, in any order and state.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vorla/vorla.h"

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t u8() { return n ? (--n, *p++) : 0; }
    uint32_t u32() { return uint32_t(u8()) | uint32_t(u8()) << 8 | uint32_t(u8()) << 16 | uint32_t(u8()) << 24; }
    int64_t i64() { return int64_t(uint64_t(u32()) | uint64_t(u32()) << 32); }
    // Up to `max` bytes of the input itself.
    const uint8_t* bytes(size_t want, size_t& got) {
        got = want < n ? want : n;
        const uint8_t* out = p;
        p += got;
        n -= got;
        return got ? out : nullptr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    uint8_t mode = in.u8();
    vorla_muxer* m = (mode & 3) == 0   ? vorla_muxer_create_for_format(mode >> 2 & 1)
                     : (mode & 3) == 1 ? vorla_muxer_create()
                                       : vorla_muxer_create_with_fragment_batch(mode >> 2);
    if (!m) return 0;
    while (in.n) {
        uint8_t op = in.u8();
        switch (op % 6) {
            case 0:
            case 1: {
                uint32_t track_id = in.u8() % 4;
                uint32_t codec = in.u8() % 20;
                uint32_t den = in.u32();
                size_t len = 0;
                const uint8_t* config = in.bytes(in.u8() % 64, len);
                if (op % 6 == 0) {
                    vorla_video_track_config c{track_id, codec, {1, den}, in.u32(), in.u32(), config, len};
                    vorla_muxer_add_video_track(m, &c);
                } else {
                    vorla_audio_track_config c{track_id, codec, {1, den}, in.u32(), uint16_t(in.u8()), config, len};
                    vorla_muxer_add_audio_track(m, &c);
                }
                break;
            }
            case 2: vorla_muxer_begin(m); break;
            case 3: {
                vorla_packet p{};
                p.track_id = in.u8() % 5;
                uint8_t shape = in.u8();
                p.dts = shape & 1 ? in.i64() : int64_t(in.u8()) * 1000;
                // Offset in unsigned arithmetic: a dts near the top of the range wraps
                // rather than overflowing here, and the muxer sees the wrapped value.
                p.pts = shape & 2 ? in.i64() : int64_t(uint64_t(p.dts) + in.u8());
                p.duration = shape & 4 ? in.i64() : in.u8();
                p.keyframe = shape >> 3 & 1;
                size_t len = 0;
                const uint8_t* payload = in.bytes(in.u8() * 4u, len);
                p.data = const_cast<uint8_t*>(payload);
                p.len = len;
                vorla_muxer_push_packet(m, &p);
                break;
            }
            case 4: {
                uint8_t* out = nullptr;
                size_t len = 0;
                if (vorla_muxer_poll_bytes(m, &out, &len) == 0) vorla_buffer_free(out, len);
                break;
            }
            case 5: vorla_muxer_flush(m); break;
        }
    }
    uint8_t* out = nullptr;
    size_t len = 0;
    vorla_muxer_flush(m);
    if (vorla_muxer_poll_bytes(m, &out, &len) == 0) vorla_buffer_free(out, len);
    vorla_muxer_close(m);
    return 0;
}
