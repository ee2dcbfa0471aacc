// Auto encoder and encode session exports: the video encoder configuration
// record, the encoder factory's handle, and the session that turns frames
// into one fragmented MP4 file.
#include <cstring>
#include <optional>

#include "session/encode_session.h"
#include "codec/videotoolbox_encoder.h"
#include "ffi/encode_session.h"
#include "ffi/export.h"
#include "ffi/pipeline.h"
#include "ffi/records.h"

using namespace vorla;


namespace {

constexpr uint32_t kDeviceKindMax = 5;

// Converts the C record into the encoder's configuration. Kinds 1 to 4 with a nonzero handle
// attach a device by handle, and kind 5 attaches one by value. Any other combination, such as kind
// 0 or kind 2 with handle 0, leaves the device unset.
VideoEncoderConfig encoder_config_from_c(const vorla_auto_video_encode_config& in) {
    VideoEncoderConfig c;
    if (in.device_kind >= 1 && in.device_kind <= 4 && in.device_handle != 0)
        c.device = DeviceRef{in.device_kind, in.device_handle};
    else if (in.device_kind == kDeviceKindMax)
        c.device = DeviceRef{in.device_kind, in.device_value};
    c.time_base = {in.time_base.time_base_num, in.time_base.time_base_den};
    // Bit 0 of reserved_flag decides whether reserved_b also sets the configuration's flag
    // (nonzero gives true). With the bit clear, the flag keeps its default.
    if (in.reserved_flag & 1) c.reserved_flag = in.reserved_b != 0;
    c.reserved_b = in.reserved_b;
    c.reserved_a = in.reserved_a;
    c.width = in.width;
    c.height = in.height;
    c.bitrate = in.bitrate;
    c.keyframe_interval = int32_t(in.keyframe_interval);
    // full_range is set false here whatever the caller passed, since this conversion reads nothing
    // from the record for it.
    c.full_range = false;
    c.option_flag = in.option_flag;
    c.codec = CodecId(uint8_t(in.codec));
    return c;
}

// The frame as the encoder takes it; nullopt for a native surface of an
// unknown kind or without its handles, or NULL data with a length.
std::optional<VideoFrame> video_frame_from_c(const vorla_video_frame& in) {
    VideoFrame f;
    f.pts = in.pts;
    f.duration = uint64_t(in.duration);
    f.width = in.width;
    f.height = in.height;
    f.pixel_format = uint8_t(in.pixel_format);
    // Storage 1 is a native surface. kNativeSurfaceFields says, per surface kind, which of the
    // index, the two handles and the value that kind carries.
    if (in.storage == 1) {
        // Kinds above the table's last entry are refused before the lookup, which keeps the index
        // in range.
        if (in.surface_kind > kNativeSurfaceKindMax) return std::nullopt;
        const NativeSurfaceFields& carries = kNativeSurfaceFields[in.surface_kind];
        // A kind that carries a handle must bring a nonzero one, or the frame is refused.
        if ((carries.handle && in.surface_handle == 0) || (carries.handle2 && in.surface_handle2 == 0))
            return std::nullopt;
        NativeSurface s;
        s.kind = in.surface_kind;
        // Only the fields the kind carries are copied; the rest keep the NativeSurface defaults.
        if (carries.index) s.surface_index = in.surface_index;
        if (carries.handle) s.surface_handle = in.surface_handle;
        if (carries.handle2) s.surface_handle2 = in.surface_handle2;
        if (carries.value) s.surface_value = in.surface_value;
        f.payload = s;
        return f;
    }
    // Every storage value other than 1 is read as a byte buffer.
    if (bad_bytes(in.data, in.len)) return std::nullopt;
    // The bytes are copied, so the frame no longer depends on the caller's buffer after this call.
    f.payload = SharedBytes::copy(input_span(in.data, in.len));
    return f;
}

// Zeroes the whole record first, so the device kind, flags and bitrate all start at 0 and the
// encoder gets no device by default. Only the keyframe interval gets a nonzero default (1).
vorla_auto_video_encode_config* fill_config(vorla_auto_video_encode_config* cfg, uint32_t codec, uint32_t width,
                                            uint32_t height, uint64_t num, uint32_t den) {
    *cfg = {};
    cfg->codec = codec;
    cfg->width = width;
    cfg->height = height;
    cfg->time_base = {num, den};
    cfg->keyframe_interval = 1;
    return cfg;
}

}  // namespace

// Same as the generic constructor below, with the codec fixed to H264.
VORLA_EXPORT vorla_auto_video_encode_config* vorla_auto_video_encode_config_h264(
    vorla_auto_video_encode_config* cfg, uint32_t width, uint32_t height, uint64_t time_base_num,
    uint32_t time_base_den) {
    return fill_config(cfg, uint32_t(CodecId::H264), width, height, time_base_num, time_base_den);
}

// The codec value is stored as given; nothing here checks it.
VORLA_EXPORT vorla_auto_video_encode_config* vorla_auto_video_encode_config_new(
    vorla_auto_video_encode_config* cfg, uint32_t codec, uint32_t width, uint32_t height,
    uint64_t time_base_num, uint32_t time_base_den) {
    return fill_config(cfg, codec, width, height, time_base_num, time_base_den);
}

// The device kind is range-checked before any encoder is built. A codec error from the factory
// becomes an encoder-side status, and only a successful factory result is wrapped in a new handle.
VORLA_EXPORT uint32_t vorla_auto_encoder_open(const vorla_auto_video_encode_config* cfg,
                                              vorla_auto_encoder** out) {
    return guarded_open(cfg, out, [](const vorla_auto_video_encode_config& in) {
        using Result = Opened<vorla_auto_encoder>;
        if (in.device_kind > kDeviceKindMax) return Result::refused(kPipeline.invalid_argument);
        auto made = create_video_encoder(encoder_config_from_c(in));
        if (auto* e = std::get_if<CodecError>(&made)) return Result::refused(to_status(*e, CodecSide::Encoder));
        return Result::made(
            std::make_unique<vorla_auto_encoder>(std::move(std::get<std::unique_ptr<VideoEncoder>>(made))));
    });
}

// Null arguments are refused before ownership is taken, so the caller still owns the encoder in
// that case. After that, the encoder handle is consumed on success, refusal and fault alike.
VORLA_EXPORT uint32_t vorla_encode_session_open(vorla_auto_encoder* encoder, vorla_encode_session** out) {
    if (any_null(encoder, out)) return kPipeline.invalid_argument;
    *out = nullptr;
    // From here on the auto encoder belongs to this call whatever the outcome.
    std::unique_ptr<vorla_auto_encoder> taken(encoder);
    vorla_encode_session* made = nullptr;
    // The guard gets no handle to poison, because the encoder handle is already consumed and the
    // session does not exist yet.
    uint32_t status = guarded(kPipeline, nullptr, [&]() -> uint32_t {
        // The backend is moved out and the wrapper freed before the session opens. If opening
        // fails, the backend goes with open_encode_session's result, and the wrapper is already
        // gone.
        std::unique_ptr<VideoEncoder> backend = std::move(taken->backend);
        taken.reset();
        auto opened = open_encode_session(std::move(backend));
        // A muxer refusal at open is reported as an encode-session muxer error.
        if (auto* refused = std::get_if<Mp4MuxError>(&opened))
            return to_status(EncodeSessionError::muxer(*refused));
        auto handle = std::make_unique<vorla_encode_session>();
        handle->session = std::move(std::get<std::unique_ptr<EncodeSession>>(opened));
        // The handle is released from its owner only after the session is stored in it, and *out
        // is set only on status 0. On every failure, *out stays NULL.
        made = handle.release();
        return code(PipelineStatus::Ok);
    });
    if (status == 0) *out = made;
    return status;
}

VORLA_EXPORT uint32_t vorla_encode_session_write_frame(vorla_encode_session* s, const vorla_video_frame* frame) {
    // The frame is checked for NULL here, but its contents are checked inside the conversion
    // below.
    VORLA_CHECK_HANDLE(kPipeline, s, frame);
    return guarded(kPipeline, s, [&]() -> uint32_t {
        // The conversion copies the frame's bytes: under the guard.
        std::optional<VideoFrame> f = video_frame_from_c(*frame);
        // A frame that fails conversion returns invalid_argument as a normal status, so the
        // session is not poisoned.
        if (!f) return kPipeline.invalid_argument;
        return to_status(encode_and_mux(*s->session, *f));
    });
}

VORLA_EXPORT uint32_t vorla_encode_session_set_bitrate(vorla_encode_session* s, uint32_t bitrate) {
    VORLA_CHECK_HANDLE(kPipeline, s);
    return guarded(kPipeline, s, [&]() -> uint32_t {
        // The new bitrate goes straight to the session's encoder, and its errors map as
        // encoder-side statuses.
        return to_status(s->session->encoder->set_bitrate(bitrate), CodecSide::Encoder);
    });
}

// Null arguments leave the session with the caller. Otherwise the session is freed on every
// outcome, including a poisoned session, which is freed and reports poisoned.
VORLA_EXPORT uint32_t vorla_encode_session_finish(vorla_encode_session* s, uint8_t** data, size_t* len) {
    if (any_null(s, data, len)) return kPipeline.invalid_argument;
    // From here on the session belongs to this call whatever the outcome.
    std::unique_ptr<vorla_encode_session> taken(s);
    if (taken->poisoned) return kPipeline.poisoned;
    // No handle is passed to the guard: the session is owned by taken, so a fault frees it rather
    // than poisoning it.
    return guarded(kPipeline, nullptr, [&]() -> uint32_t {
        EncodeSession& session = *taken->session;
        // On a finish error, taken still frees the session when the lambda returns, and *data and
        // *len stay untouched.
        if (auto e = finish_encode_session(session)) return to_status(*e);
        auto file = encode_session_output(session);
        // The file is copied into a caller-owned block, and its size read, before the teardown
        // below.
        uint8_t* block = copy_out(file.data(), file.size());
        size_t size = file.size();
        // The encoder goes first: its drop ends the platform session.
        session.encoder.reset();
        // The outputs are written only after both resets, so a fault during teardown leaves *data
        // and *len unwritten.
        taken.reset();
        *data = block;
        *len = size;
        return code(PipelineStatus::Ok);
    });
}

// Deleting NULL does nothing, and a poisoned session is freed like any other.
VORLA_EXPORT void vorla_encode_session_close(vorla_encode_session* s) { delete s; }
