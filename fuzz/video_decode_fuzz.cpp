// Drives the video decode session with hostile configurations and packets.
// Byte 0 picks the codec (H.264, HEVC, AV1, VP9, ProRes 422) and whether a
// configuration follows; byte 1 its length (0 to 255 bytes of the input);
// the rest is a chain of packets, each a flag byte (bit 0 key, bit 1
// discard, bit 2 poll now) and a 2-byte big-endian length. The session is
// flushed and drained at the end. Pictures are 64 x 48 where the size is
// the configuration's. VP9 without a configuration (or with one that is not
// a vpcC) reads the first key frame's header before its session exists.
#include <cstddef>
#include <cstdint>

#include "vorla/vorla.h"

namespace {

constexpr uint32_t kCodecs[] = {VORLA_CODEC_H264, VORLA_CODEC_HEVC, VORLA_CODEC_AV1, VORLA_CODEC_VP9,
                                VORLA_CODEC_PRORES_422};

void drain(vorla_decode_session* s) {
    vorla_frame f;
    uint8_t has = 1;
    while (vorla_decode_session_poll_frame(s, &f, &has) == 0 && has) vorla_decoded_video_frame_free(&f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t codec = kCodecs[(data[0] & 0x7F) % (sizeof kCodecs / sizeof kCodecs[0])];
    size_t config_len = (data[0] & 0x80) ? data[1] : 0;
    size_t pos = 2;
    if (config_len > size - pos) config_len = size - pos;
    vorla_auto_video_decode_config cfg;
    vorla_auto_video_decode_config_new(&cfg, codec, 64, 48, 1, 30, config_len ? data + pos : nullptr, config_len);
    pos += config_len;
    vorla_decode_session* s = nullptr;
    if (vorla_decode_session_open(&cfg, &s) != 0) return 0;
    int64_t pts = 0;
    while (size - pos >= 3) {
        uint8_t flags = data[pos];
        size_t len = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (len > size - pos) len = size - pos;
        vorla_packet p{0, pts, pts, 1, uint8_t(flags & 1), uint8_t((flags >> 1) & 1), const_cast<uint8_t*>(data + pos),
                       len};
        ++pts;
        pos += len;
        vorla_decode_session_push_packet(s, &p);
        if (flags & 4) drain(s);
    }
    vorla_decode_session_flush(s);
    drain(s);
    vorla_decode_session_close(s);
    return 0;
}
