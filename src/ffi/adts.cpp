// ADTS demuxer and muxer exports.
#include "adts/adts.h"
#include "ffi/checks.h"
#include "ffi/export.h"
#include "ffi/handles.h"
#include "ffi/records.h"
#include "ffi/stream_reader.h"

using namespace vorla;

// A demuxer handle on the common reader base, so the generic stream-count and stream-at helpers
// reach its streams through streams().
struct vorla_adts_demuxer final : StreamReaderHandle {
    AdtsDemuxer demuxer;
    const std::vector<StreamInfo>& streams() const override { return demuxer.streams; }
};

// A muxer handle on the pending-output base. output() gives the shared poll path the muxer's byte
// buffer.
struct vorla_adts_muxer final : PendingOutputHandle {
    explicit vorla_adts_muxer(AdtsMuxer m) : muxer(std::move(m)) {}
    AdtsMuxer muxer;
    OutputBuffer& output() override { return muxer.output; }
};

namespace {
// Plain static casts to the bases. A null handle stays null, which leaves the null checks to the
// callee.
StreamReaderHandle* as_reader(void* h) { return static_cast<StreamReaderHandle*>(h); }
PendingOutputHandle* as_writer(void* h) { return static_cast<PendingOutputHandle*>(h); }
}  // namespace

VORLA_EXPORT vorla_adts_demuxer* vorla_adts_demuxer_create(void) {
    return guarded_create<vorla_adts_demuxer>([] { return new vorla_adts_demuxer(); });
}

VORLA_EXPORT uint32_t vorla_adts_demuxer_push_bytes(vorla_adts_demuxer* h, const uint8_t* data,
                                                    size_t len) {
    VORLA_CHECK_HANDLE(kContainer, h);
    // A bad data and length pair is refused before the guarded section, with the container's
    // invalid-argument code.
    if (bad_bytes(data, len)) return kContainer.invalid_argument;
    return guarded(kContainer, h, [&] {
        adts_demuxer_push_bytes(h->demuxer, input_span(data, len));
        // The push gives back no status of its own, so success is kOk once it returns.
        return kOk;
    });
}

VORLA_EXPORT uint32_t vorla_adts_demuxer_poll_packet(vorla_adts_demuxer* h, vorla_packet* out,
                                                     uint8_t* has) {
    VORLA_CHECK_HANDLE(kContainer, h, out, has);
    // poll_result converts the demuxer's result, writing the packet into out and the presence flag
    // into has.
    return guarded(kContainer, h,
                   [&] { return poll_result(adts_demuxer_poll_packet(h->demuxer), out, has); });
}

// Shared with the MP3 demuxer: these work on the common reader base.
VORLA_EXPORT size_t vorla_adts_demuxer_stream_count(vorla_adts_demuxer* h) {
    // No checks here: the handle goes to the reader helper, which works for any
    // StreamReaderHandle.
    return stream_reader_count(as_reader(h));
}
VORLA_EXPORT uint32_t vorla_adts_demuxer_stream_at(vorla_adts_demuxer* h, size_t position,
                                                   vorla_stream_info* out) {
    return stream_reader_at(as_reader(h), position, out);
}
VORLA_EXPORT void vorla_adts_demuxer_close(vorla_adts_demuxer* h) {
    StreamReaderHandle* base = as_reader(h);
    delete base;
}
// These MP3 symbols are aliases, not wrappers. The same code runs with the MP3 handle pointer and
// treats it as a reader base.
extern "C" size_t vorla_mp3_demuxer_stream_count(vorla_mp3_demuxer*)
    VORLA_ALIAS(vorla_adts_demuxer_stream_count);
extern "C" uint32_t vorla_mp3_demuxer_stream_at(vorla_mp3_demuxer*, size_t, vorla_stream_info*)
    VORLA_ALIAS(vorla_adts_demuxer_stream_at);
extern "C" void vorla_mp3_demuxer_close(vorla_mp3_demuxer*) VORLA_ALIAS(vorla_adts_demuxer_close);

VORLA_EXPORT vorla_adts_muxer* vorla_adts_muxer_create(uint32_t sample_rate, uint32_t channels) {
    return guarded_create<vorla_adts_muxer>([&]() -> vorla_adts_muxer* {
        auto m = adts_muxer_create(sample_rate, channels);
        // An empty result from adts_muxer_create, such as for refused parameters, becomes a null
        // handle.
        return m ? new vorla_adts_muxer(std::move(*m)) : nullptr;
    });
}

VORLA_EXPORT uint32_t vorla_adts_muxer_push_packet(vorla_adts_muxer* h, const vorla_packet* packet) {
    VORLA_CHECK_HANDLE(kContainer, h, packet);
    if (bad_bytes(packet->data, packet->len)) return kContainer.invalid_argument;
    return guarded(kContainer, h, [&]() -> uint32_t {
        // The C record is turned into a Packet before the muxer sees it. The muxer's result is
        // then mapped to a status code.
        Packet p = packet_from_c(*packet);
        return to_status(adts_muxer_push_packet(h->muxer, p));
    });
}

// Shared with the Ogg muxer through the pending-output base: frames are
// complete as soon as they are pushed, so flush has nothing to write.
VORLA_EXPORT uint32_t vorla_adts_muxer_poll_bytes(vorla_adts_muxer* h, uint8_t** data, size_t* len) {
    PendingOutputHandle* base = as_writer(h);
    // The checks run on the base pointer after the cast, so the aliased Ogg handle goes through
    // the same path.
    VORLA_CHECK_HANDLE(kContainer, base, data, len);
    return guarded(kContainer, base, [&] {
        hand_out(base->output(), data, len);
        return kOk;
    });
}
VORLA_EXPORT uint32_t vorla_adts_muxer_flush(vorla_adts_muxer* h) {
    PendingOutputHandle* base = as_writer(h);
    VORLA_CHECK_HANDLE(kContainer, base);
    // Only the handle is checked. Nothing is written, and any non-null handle gets kOk.
    return kOk;
}
VORLA_EXPORT void vorla_adts_muxer_close(vorla_adts_muxer* h) {
    PendingOutputHandle* base = as_writer(h);
    delete base;
}
// The Ogg muxer's flush and close run this file's code on an Ogg handle through the pending-output
// base.
extern "C" uint32_t vorla_ogg_muxer_flush(vorla_ogg_muxer*) VORLA_ALIAS(vorla_adts_muxer_flush);
extern "C" void vorla_ogg_muxer_close(vorla_ogg_muxer*) VORLA_ALIAS(vorla_adts_muxer_close);
