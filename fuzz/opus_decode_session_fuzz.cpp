// Drives the Opus audio decode session: the first byte picks the rate, the
// channels and the longest frame; the rest is a chain of packets, each a
// one-byte length and that many bytes (length 0 asks for concealment).
// Every decoded frame must fit the configuration.
#include <cstddef>
#include <cstdint>

#include "vorla/vorla.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static constexpr uint32_t kRates[] = {8000, 12000, 16000, 24000, 48000};
    static constexpr uint32_t kMaxMsecTimes2[] = {5, 10, 20, 40, 80, 120, 240};  // 2.5 .. 120 ms
    const uint32_t rate = kRates[data[0] % 5];
    const uint16_t channels = uint16_t(1 + (data[0] / 5) % 2);
    const uint32_t max2 = kMaxMsecTimes2[(data[0] / 10) % 7];
    vorla_audio_decode_config cfg;
    vorla_audio_decode_config_opus(&cfg, rate, channels, max2, 2000);
    vorla_audio_decode_session* s = nullptr;
    if (vorla_audio_decode_session_open(&cfg, &s) != 0) __builtin_trap();
    const uint64_t max_bytes = uint64_t(rate) * max2 / 2000 * channels * 4;

    size_t off = 1;
    int64_t pts = 0;
    while (off < size) {
        size_t n = data[off++];
        if (n > size - off) n = size - off;
        vorla_packet p{};
        p.pts = pts++;
        p.data = const_cast<uint8_t*>(data + off);
        p.len = n;
        off += n;
        const uint32_t status = vorla_audio_decode_session_push_packet(s, &p);
        if (status != 0 && status != 13) __builtin_trap();
        vorla_frame f;
        uint8_t has = 0;
        while (vorla_audio_decode_session_poll_frame(s, &f, &has) == 0 && has) {
            if (f.len > max_bytes || f.len % (4u * channels) != 0 || f.format != 2) __builtin_trap();
            vorla_decoded_audio_frame_free(&f);
        }
    }
    vorla_audio_decode_session_flush(s);
    vorla_audio_decode_session_close(s);
    return 0;
}
