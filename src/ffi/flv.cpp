// FLV demuxer and muxer exports. The muxer keeps no output: each writing
// call hands back exactly the bytes it produced as one fresh block, which
// the writer fills once (the payload goes straight from the caller's buffer
// into it).
#include "ffi/checks.h"
#include "ffi/export.h"
#include "ffi/handles.h"
#include "ffi/records.h"
#include "ffi/stream_reader.h"
#include "flv/demuxer.h"
#include "flv/muxer.h"

using namespace vorla;

// streams() exposes the demuxer's stream table, so the shared count and at exports can serve this
// handle.
struct vorla_flv_demuxer final : StreamReaderHandle {
    FlvDemuxer demuxer;
    const std::vector<StreamInfo>& streams() const override { return demuxer.stream_infos; }
};

// The muxer holds no pending output; every writing export returns its own block.
struct vorla_flv_muxer final : Poisonable {
    FlvMuxer muxer;
};

namespace {

// Hands a call's block out, or reports its error with nothing written.
uint32_t hand_out_call(const std::optional<ContainerError>& error, OutputBlock& block,
                       uint8_t** out, size_t* out_len) {
    // On error, the block is dropped with whatever it holds, and out and out_len are never
    // written. The size is read before release hands the bytes over.
    if (error) return to_status(*error);
    *out_len = block.size();
    *out = block.release();
    return kOk;
}

// The codec configuration bytes are checked before the guard. A configuration the converter
// rejects returns invalid_argument rather than a fault, so it does not poison the handle.
template <class Config, class Convert>
uint32_t add_track(vorla_flv_muxer* h, const Config* config, Convert convert) {
    VORLA_CHECK_HANDLE(kContainer, h, config);
    if (bad_bytes(config->codec_config, config->codec_config_len))
        return kContainer.invalid_argument;
    return guarded(kContainer, h, [&]() -> uint32_t {
        auto info = convert(*config);
        if (!info) return kContainer.invalid_argument;
        return to_status(flv_muxer_add_track(h->muxer, *info));
    });
}

}  // namespace

VORLA_EXPORT vorla_flv_demuxer* vorla_flv_demuxer_create(void) {
    return guarded_create<vorla_flv_demuxer>([] { return new vorla_flv_demuxer(); });
}

// The pushed bytes are handed to the demuxer during the call; packets come out later through
// poll_packet.
VORLA_EXPORT uint32_t vorla_flv_demuxer_push_bytes(vorla_flv_demuxer* h, const uint8_t* data,
                                                   size_t len) {
    VORLA_CHECK_HANDLE(kContainer, h);
    if (bad_bytes(data, len)) return kContainer.invalid_argument;
    return guarded(kContainer, h, [&] {
        flv_demuxer_push_bytes(h->demuxer, input_span(data, len));
        return kOk;
    });
}

// poll_result fills *out and sets *has to tell whether a packet was there.
VORLA_EXPORT uint32_t vorla_flv_demuxer_poll_packet(vorla_flv_demuxer* h, vorla_packet* out,
                                                    uint8_t* has) {
    VORLA_CHECK_HANDLE(kContainer, h, out, has);
    return guarded(kContainer, h,
                   [&] { return poll_result(flv_demuxer_poll_packet(h->demuxer), out, has); });
}

// The count and position queries share the stream-reader bodies used by every demuxer that derives
// from StreamReaderHandle.
VORLA_EXPORT size_t vorla_flv_demuxer_stream_count(vorla_flv_demuxer* h) {
    return stream_reader_count(h);
}

VORLA_EXPORT uint32_t vorla_flv_demuxer_stream_at(vorla_flv_demuxer* h, size_t position,
                                                  vorla_stream_info* out) {
    return stream_reader_at(h, position, out);
}

VORLA_EXPORT void vorla_flv_demuxer_close(vorla_flv_demuxer* h) { delete h; }

VORLA_EXPORT vorla_flv_muxer* vorla_flv_muxer_create(void) {
    return guarded_create<vorla_flv_muxer>([] { return new vorla_flv_muxer(); });
}

VORLA_EXPORT uint32_t vorla_flv_muxer_add_audio_track(vorla_flv_muxer* h,
                                                      const vorla_audio_track_config* config) {
    return add_track(h, config, audio_track_from_c);
}

VORLA_EXPORT uint32_t vorla_flv_muxer_add_video_track(vorla_flv_muxer* h,
                                                      const vorla_video_track_config* config) {
    return add_track(h, config, video_track_from_c);
}

// The header has no error path here, so a call that does not fault always hands out a block.
VORLA_EXPORT uint32_t vorla_flv_muxer_write_header(vorla_flv_muxer* h, uint8_t has_audio,
                                                   uint8_t has_video, uint8_t** out,
                                                   size_t* out_len) {
    VORLA_CHECK_HANDLE(kContainer, h, out, out_len);
    return guarded(kContainer, h, [&] {
        std::vector<uint8_t> header;
        flv_muxer_write_header(h->muxer, has_audio != 0, has_video != 0, header);
        // The block is sized to the header, so the single append fills it exactly.
        OutputBlock block(header.size());
        block.append(header);
        return hand_out_call(std::nullopt, block, out, out_len);
    });
}

VORLA_EXPORT uint32_t vorla_flv_muxer_push_packet(vorla_flv_muxer* h, const vorla_packet* packet,
                                                  uint8_t** out, size_t* out_len) {
    VORLA_CHECK_HANDLE(kContainer, h, packet, out, out_len);
    if (bad_bytes(packet->data, packet->len)) return kContainer.invalid_argument;
    return guarded(kContainer, h, [&] {
        // The payload goes from the caller's buffer straight into the tag.
        FlvFrame frame{packet->track_id, packet->pts, packet->dts, packet->keyframe != 0,
                       input_span(packet->data, packet->len)};
        // The block starts empty and the muxer writes the tag into it; on an error, nothing is
        // handed out.
        OutputBlock block;
        auto error = flv_muxer_push_packet(h->muxer, frame, block);
        return hand_out_call(error, block, out, out_len);
    });
}

VORLA_EXPORT void vorla_flv_muxer_close(vorla_flv_muxer* h) { delete h; }
