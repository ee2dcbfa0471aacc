// MP3 demuxer and muxer exports. The demuxer's stream queries and close are
// the ADTS demuxer's (one body, two names; see src/ffi/adts.cpp).
#include "ffi/checks.h"
#include "ffi/export.h"
#include "ffi/handles.h"
#include "ffi/records.h"
#include "mp3/mp3.h"

using namespace vorla;

// streams() gives the shared stream-reader exports the demuxer's stream list.
struct vorla_mp3_demuxer final : StreamReaderHandle {
    Mp3Demuxer demuxer;
    const std::vector<StreamInfo>& streams() const override { return demuxer.streams; }
};

struct vorla_mp3_muxer final : Poisonable {
    // Built only from a configuration that mp3_muxer_create accepted.
    explicit vorla_mp3_muxer(Mp3Muxer m) : muxer(m) {}
    Mp3Muxer muxer;
};

VORLA_EXPORT vorla_mp3_demuxer* vorla_mp3_demuxer_create(void) {
    return guarded_create<vorla_mp3_demuxer>([] { return new vorla_mp3_demuxer(); });
}

VORLA_EXPORT uint32_t vorla_mp3_demuxer_push_bytes(vorla_mp3_demuxer* h, const uint8_t* data,
                                                   size_t len) {
    VORLA_CHECK_HANDLE(kContainer, h);
    // Bytes are refused before the guard when bad_bytes rejects them, which keeps the handle
    // unpoisoned.
    if (bad_bytes(data, len)) return kContainer.invalid_argument;
    return guarded(kContainer, h, [&] {
        mp3_demuxer_push_bytes(h->demuxer, input_span(data, len));
        return kOk;
    });
}

VORLA_EXPORT uint32_t vorla_mp3_demuxer_poll_packet(vorla_mp3_demuxer* h, vorla_packet* out,
                                                    uint8_t* has) {
    VORLA_CHECK_HANDLE(kContainer, h, out, has);
    return guarded(kContainer, h,
                   [&] { return poll_result(mp3_demuxer_poll_packet(h->demuxer), out, has); });
}

// A NULL config, a configuration mp3_muxer_create refuses, and a fault all return NULL alike.
VORLA_EXPORT vorla_mp3_muxer* vorla_mp3_muxer_create(const vorla_mp3_muxer_config* config) {
    if (!config) return nullptr;
    return guarded_create<vorla_mp3_muxer>([&]() -> vorla_mp3_muxer* {
        auto m = mp3_muxer_create(config->sample_rate, config->bitrate_kbps, config->channel_mode,
                                  config->version);
        return m ? new vorla_mp3_muxer(*m) : nullptr;
    });
}

// Each call encodes one frame into its own buffer and hands that out. padded is read as a boolean,
// any nonzero byte being true.
VORLA_EXPORT uint32_t vorla_mp3_muxer_write_frame(vorla_mp3_muxer* h, const uint8_t* data,
                                                  size_t len, uint8_t padded, uint8_t** out,
                                                  size_t* out_len) {
    VORLA_CHECK_HANDLE(kContainer, h, out, out_len);
    if (bad_bytes(data, len)) return kContainer.invalid_argument;
    return guarded(kContainer, h, [&]() -> uint32_t {
        // This call's frame only: nothing is kept between calls.
        OutputBuffer frame;
        // On a muxer error, the buffer is dropped and *out and *out_len are not written.
        if (auto e = mp3_muxer_write_frame(h->muxer, input_span(data, len), padded != 0, frame.bytes()))
            return to_status(*e);
        hand_out(frame, out, out_len);
        return kOk;
    });
}

// Deleting NULL does nothing.
VORLA_EXPORT void vorla_mp3_muxer_close(vorla_mp3_muxer* h) { delete h; }
