// Ogg demuxer and muxer exports. The muxer's flush and close are the ADTS
// muxer's functions under second names (src/ffi/adts.cpp).
#include "ffi/checks.h"
#include "ffi/export.h"
#include "ffi/handles.h"
#include "ffi/records.h"
#include "ffi/stream_reader.h"
#include "ogg/demuxer.h"
#include "ogg/muxer.h"

using namespace vorla;

// streams() lets the shared stream-reader count and at exports read this demuxer's stream list.
struct vorla_ogg_demuxer final : StreamReaderHandle {
    OggDemuxer demuxer;
    const std::vector<StreamInfo>& streams() const override { return demuxer.streams; }
};

// output() exposes the muxer's pending buffer, which lets the shared flush and close bodies of
// PendingOutputHandle serve this handle.
struct vorla_ogg_muxer final : PendingOutputHandle {
    explicit vorla_ogg_muxer(OggMuxer m) : muxer(std::move(m)) {}
    OggMuxer muxer;
    OutputBuffer& output() override { return muxer.output; }
};

VORLA_EXPORT vorla_ogg_demuxer* vorla_ogg_demuxer_create(void) {
    return guarded_create<vorla_ogg_demuxer>([] { return new vorla_ogg_demuxer(); });
}

VORLA_EXPORT uint32_t vorla_ogg_demuxer_push_bytes(vorla_ogg_demuxer* h, const uint8_t* data,
                                                   size_t len) {
    VORLA_CHECK_HANDLE(kContainer, h);
    // Bad bytes are refused before the guard, so they return invalid_argument without poisoning
    // the handle.
    if (bad_bytes(data, len)) return kContainer.invalid_argument;
    return guarded(kContainer, h, [&] {
        ogg_demuxer_push_bytes(h->demuxer, input_span(data, len));
        return kOk;
    });
}

VORLA_EXPORT uint32_t vorla_ogg_demuxer_poll_packet(vorla_ogg_demuxer* h, vorla_packet* out,
                                                    uint8_t* has) {
    VORLA_CHECK_HANDLE(kContainer, h, out, has);
    // poll_result writes the packet into *out and sets *has to say whether one was ready.
    return guarded(kContainer, h,
                   [&] { return poll_result(ogg_demuxer_poll_packet(h->demuxer), out, has); });
}

VORLA_EXPORT size_t vorla_ogg_demuxer_stream_count(vorla_ogg_demuxer* h) {
    return stream_reader_count(h);
}

VORLA_EXPORT uint32_t vorla_ogg_demuxer_stream_at(vorla_ogg_demuxer* h, size_t position,
                                                  vorla_stream_info* out) {
    return stream_reader_at(h, position, out);
}

VORLA_EXPORT void vorla_ogg_demuxer_close(vorla_ogg_demuxer* h) { delete h; }

// The serial is passed to the muxer unchanged; a fault returns NULL.
VORLA_EXPORT vorla_ogg_muxer* vorla_ogg_muxer_create(uint32_t serial) {
    return guarded_create<vorla_ogg_muxer>(
        [&] { return new vorla_ogg_muxer(ogg_muxer_create(serial)); });
}

// Each packet is written as a page into the muxer's pending output, taking the packet's pts and
// discard flag. Nothing is returned to the caller until vorla_ogg_muxer_poll_bytes.
VORLA_EXPORT uint32_t vorla_ogg_muxer_push_packet(vorla_ogg_muxer* h, const vorla_packet* packet) {
    VORLA_CHECK_HANDLE(kContainer, h, packet);
    if (bad_bytes(packet->data, packet->len)) return kContainer.invalid_argument;
    return guarded(kContainer, h, [&] {
        return to_status(ogg_muxer_push_page(h->muxer, input_span(packet->data, packet->len), packet->pts,
                                             packet->discard != 0));
    });
}

// Hands out the pages gathered since the last poll, read from the same buffer that output()
// exposes.
VORLA_EXPORT uint32_t vorla_ogg_muxer_poll_bytes(vorla_ogg_muxer* h, uint8_t** data, size_t* len) {
    VORLA_CHECK_HANDLE(kContainer, h, data, len);
    return guarded(kContainer, h, [&] {
        hand_out(h->output(), data, len);
        return kOk;
    });
}
