// The generic muxer handle: an MP4 or a WebM writer chosen at creation, in a
// builder state that takes tracks and a writer state that takes packets.
#include <variant>

#include "ffi/checks.h"
#include "ffi/export.h"
#include "ffi/records.h"
#include "mp4/mux_payload.h"
#include "webm/muxer.h"

using namespace vorla;

namespace {

// Builder states take tracks and writer states take packets, polls and flushes. Only
// vorla_muxer_begin moves a builder to its writer state.
enum class MuxerState : uint8_t { Mp4Builder = 0, Mp4 = 1, WebmBuilder = 2, Webm = 3 };

bool is_builder(MuxerState s) { return s == MuxerState::Mp4Builder || s == MuxerState::WebmBuilder; }

// Codec 10 names no codec: the muxers refuse it as a codec they do not
// carry (UnsupportedCodec), after the state check, like every other such codec.
template <class Config, class Convert>
std::optional<StreamInfo> track_from_c(const Config& in, Convert convert) {
    // Only codec Unassigned takes the substitute path below.
    if (in.codec != static_cast<uint32_t>(CodecId::Unassigned)) return convert(in);
    Config copy = in;
    // H264 stands in only so the converter accepts the record. The Unassigned codec is put back
    // afterwards, so the muxer refuses the track as a codec it does not carry, e.g. codec 10
    // converts as H264 and leaves with codec Unassigned.
    copy.codec = static_cast<uint32_t>(CodecId::H264);
    auto info = convert(copy);
    if (info) info->codec = CodecId::Unassigned;
    return info;
}

}  // namespace

// state and payload must agree: MP4 states hold Mp4MuxerPayload and WebM states hold WebmPayload.
// A mismatch makes std::get throw, which the guard reports as a fault.
struct vorla_muxer : Poisonable {
    MuxerState state = MuxerState::Mp4Builder;
    std::variant<Mp4MuxerPayload, WebmPayload> payload;

    Mp4MuxerPayload& mp4() { return std::get<Mp4MuxerPayload>(payload); }
    WebmPayload& webm() { return std::get<WebmPayload>(payload); }
};

namespace {

vorla_muxer* new_mp4_muxer(Mp4MuxerPayload&& p) {
    auto* h = new vorla_muxer();
    h->payload = std::move(p);
    return h;
}

// Checks run in this order: bad bytes or a codec above kCodecIdMax return invalid_argument, and a
// writer state returns WrongState. A conversion that still fails after those checks is treated as
// an internal fault.
template <class Config, class Convert>
uint32_t add_track(vorla_muxer* h, const Config* cfg, Convert convert) {
    VORLA_CHECK_HANDLE(kContainer, h, cfg);
    if (bad_bytes(cfg->codec_config, cfg->codec_config_len) || cfg->codec > kCodecIdMax)
        return kContainer.invalid_argument;
    if (!is_builder(h->state)) return code(ContainerStatus::WrongState);
    return guarded(kContainer, h, [&]() -> uint32_t {
        auto info = track_from_c(*cfg, convert);
        check(info.has_value(), "track configuration passed its checks but did not convert");
        if (h->state == MuxerState::WebmBuilder)
            return to_status(webm_muxer_add_track(h->webm(), std::move(*info)));
        return to_status(muxer_mp4_add_track(h->mp4(), std::move(*info)));
    });
}

}  // namespace

// Starts in the MP4 builder state, like every format other than WebM.
VORLA_EXPORT vorla_muxer* vorla_muxer_create(void) {
    return guarded_create<vorla_muxer>([] { return new_mp4_muxer(muxer_mp4_builder_new()); });
}

// The same as vorla_muxer_create, except the MP4 builder takes the caller's fragment batch value.
VORLA_EXPORT vorla_muxer* vorla_muxer_create_with_fragment_batch(uint64_t batch) {
    return guarded_create<vorla_muxer>(
        [&] { return new_mp4_muxer(muxer_mp4_builder_new_with_fragment_batch(batch)); });
}

// Any format value other than VORLA_FORMAT_WEBM, known or not, makes an MP4 muxer.
VORLA_EXPORT vorla_muxer* vorla_muxer_create_for_format(uint32_t format) {
    return guarded_create<vorla_muxer>([&] {
        if (format != VORLA_FORMAT_WEBM) return new_mp4_muxer(muxer_mp4_builder_new());
        auto* h = new vorla_muxer();
        h->state = MuxerState::WebmBuilder;
        h->payload = webm_muxer_create();
        return h;
    });
}

VORLA_EXPORT uint32_t vorla_muxer_add_audio_track(vorla_muxer* h, const vorla_audio_track_config* cfg) {
    return add_track(h, cfg, audio_track_from_c);
}

VORLA_EXPORT uint32_t vorla_muxer_add_video_track(vorla_muxer* h, const vorla_video_track_config* cfg) {
    return add_track(h, cfg, video_track_from_c);
}

// The builder payload is moved into its writer, and the state follows only after the new payload
// is stored. A second begin returns WrongState.
VORLA_EXPORT uint32_t vorla_muxer_begin(vorla_muxer* h) {
    VORLA_CHECK_HANDLE(kContainer, h);
    if (!is_builder(h->state)) return code(ContainerStatus::WrongState);
    return guarded(kContainer, h, [&]() -> uint32_t {
        if (h->state == MuxerState::WebmBuilder) {
            h->payload = webm_muxer_begin(std::move(h->webm()));
            h->state = MuxerState::Webm;
        } else {
            h->payload = muxer_mp4_begin(std::move(h->mp4()));
            h->state = MuxerState::Mp4;
        }
        return kOk;
    });
}

VORLA_EXPORT uint32_t vorla_muxer_push_packet(vorla_muxer* h, const vorla_packet* packet) {
    VORLA_CHECK_HANDLE(kContainer, h, packet);
    if (bad_bytes(packet->data, packet->len)) return kContainer.invalid_argument;
    // Packets before begin are refused, after the argument checks.
    if (is_builder(h->state)) return code(ContainerStatus::WrongState);
    return guarded(kContainer, h, [&]() -> uint32_t {
        // Both read the caller's payload during the call: WebM writes it
        // into the open Cluster, MP4 copies (or converts) it once into the
        // sample it keeps until the fragment is written.
        std::span<const uint8_t> payload = input_span(packet->data, packet->len);
        if (h->state == MuxerState::Webm)
            return to_status(webm_muxer_push_frame(h->webm(), packet->track_id, packet->pts,
                                                   packet->keyframe != 0, payload));
        return to_status(muxer_mp4_push_borrowed(h->mp4(), packet_head_from_c(*packet), payload));
    });
}

// Hands out whatever output the writer has pending; a writer state whose payload yields no output
// buffer is a fault and poisons the handle.
VORLA_EXPORT uint32_t vorla_muxer_poll_bytes(vorla_muxer* h, uint8_t** data, size_t* len) {
    VORLA_CHECK_HANDLE(kContainer, h, data, len);
    if (is_builder(h->state)) return code(ContainerStatus::WrongState);
    return guarded(kContainer, h, [&]() -> uint32_t {
        OutputBuffer* out = h->state == MuxerState::Webm ? webm_muxer_output(h->webm())
                                                         : muxer_mp4_output(h->mp4());
        check(out != nullptr, "writer state without a writer");
        hand_out(*out, data, len);
        return kOk;
    });
}

// Only the state decides which writer's flush runs; both report success unless they fault.
VORLA_EXPORT uint32_t vorla_muxer_flush(vorla_muxer* h) {
    VORLA_CHECK_HANDLE(kContainer, h);
    if (is_builder(h->state)) return code(ContainerStatus::WrongState);
    return guarded(kContainer, h, [&]() -> uint32_t {
        if (h->state == MuxerState::Webm)
            webm_muxer_flush(h->webm());
        else
            muxer_mp4_flush(h->mp4());
        return kOk;
    });
}

// Deleting NULL does nothing, whatever state the muxer is in.
VORLA_EXPORT void vorla_muxer_close(vorla_muxer* h) { delete h; }
