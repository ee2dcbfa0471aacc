// Device-family capture and GPU exports. No capture or GPU backend exists on
// this platform: the opens answer fixed statuses, and the handle operations
// serve whatever backend capture_handle_new was given.
#include "ffi/device.h"

#include <cstdlib>
#include <cstring>

#include "base/fault.h"
#include "ffi/checks.h"
#include "ffi/export.h"
#include "ffi/records.h"

using namespace vorla;

namespace vorla {

// The alternative stored in the variant decides which of video() and audio() returns non-NULL, and
// so which exports accept the handle.
vorla_capture* capture_handle_new(std::unique_ptr<CaptureBackend> backend) {
    auto* h = new vorla_capture();
    h->backend = std::move(backend);
    return h;
}

// The audio overload fills the other alternative, so audio-handle exports accept the result and
// video ones refuse it.
vorla_capture* capture_handle_new(std::unique_ptr<AudioCaptureBackend> backend) {
    auto* h = new vorla_capture();
    h->backend = std::move(backend);
    return h;
}

}  // namespace vorla

namespace {

// This status answers NULL pointers, wrong-kind handles and refused opens alike across the device
// exports.
constexpr uint32_t kInvalid = code(DeviceStatus::InvalidArgument);

// An absent error maps to kOk; any DeviceError goes through the device status table.
uint32_t status_of(const std::optional<DeviceError>& e) { return e ? to_status(*e) : kOk; }

// Copies CPU bytes into a fresh block and drops the frame's reference.
void take_bytes(SharedBytes& bytes, uint8_t** data, size_t* len) {
    *data = copy_out(bytes.data(), bytes.size());
    *len = bytes.size();
    // Resetting drops the frame's reference right after the copy, so the host's copy is the only
    // one left in this path.
    bytes = SharedBytes();
}

// A camera record cannot carry a native surface: 3.
uint32_t camera_frame_to_c(VideoFrame&& frame, vorla_frame* out) {
    // Width and height ride in the sample_rate and channels fields of the shared frame record.
    auto* bytes = std::get_if<SharedBytes>(&frame.payload);
    if (!bytes) return to_status(DeviceError::Unsupported);
    out->pts = frame.pts;
    out->duration = static_cast<int64_t>(frame.duration);
    out->sample_rate = frame.width;
    out->channels = frame.height;
    out->format = frame.pixel_format;
    take_bytes(*bytes, &out->data, &out->len);
    return kOk;
}

// Works on a zeroed local record and writes it out in one assignment, so any field that does not
// apply to the payload kind reaches the host as 0.
void desktop_frame_to_c(VideoFrame&& frame, vorla_video_frame* out) {
    vorla_video_frame r{};
    r.pts = frame.pts;
    r.duration = static_cast<int64_t>(frame.duration);
    r.width = frame.width;
    r.height = frame.height;
    r.pixel_format = frame.pixel_format;
    if (auto* bytes = std::get_if<SharedBytes>(&frame.payload)) {
        uint8_t* data = nullptr;
        take_bytes(*bytes, &data, &r.len);
        r.data = data;
    } else {
        const NativeSurface& s = std::get<NativeSurface>(frame.payload);
        r.storage = 1;
        // A surface kind past the table is reported as 255 with no surface fields; otherwise only
        // the fields the kind's table row marks are copied.
        if (s.kind > kNativeSurfaceKindMax) {
            r.surface_kind = 255;
        } else {
            const NativeSurfaceFields& carries = kNativeSurfaceFields[s.kind];
            r.surface_kind = s.kind;
            if (carries.handle) r.surface_handle = s.surface_handle;
            if (carries.index) r.surface_index = s.surface_index;
            if (carries.handle2) r.surface_handle2 = s.surface_handle2;
            if (carries.value) r.surface_value = s.surface_value;
        }
    }
    *out = r;
}

// Audio frames fill the shared record with rate, channel count and sample format, and take the
// sample bytes.
void pcm_frame_to_c(PcmFrame&& frame, vorla_frame* out) {
    out->pts = frame.pts;
    out->duration = static_cast<int64_t>(frame.duration);
    out->sample_rate = frame.sample_rate;
    out->channels = frame.channels;
    out->format = frame.sample_format;
    take_bytes(frame.samples, &out->data, &out->len);
}

// Polls the handle's backend (NULL: the handle is of the other kind) and
// converts what it gives; a fault poisons the handle.
template <class Backend, class Record, class Convert>
uint32_t poll_backend(vorla_capture* h, Backend* b, Record* out, uint8_t* has, Convert convert) {
    // has is written only when nothing is ready (0) or a conversion succeeds (1); after an error
    // or a failed conversion it keeps the caller's value.
    if (!b) return kInvalid;
    return guarded(kDevice, h, [&]() -> uint32_t {
        auto r = b->poll_frame();
        if (auto* e = std::get_if<DeviceError>(&r)) return to_status(*e);
        if (std::holds_alternative<CaptureNothing>(r)) {
            *has = 0;
            return kOk;
        }
        // Alternative 0 of the poll result is the frame type, VideoFrame or PcmFrame depending on
        // the backend.
        uint32_t s = convert(std::move(std::get<0>(r)), out);  // the frame
        if (s == kOk) *has = 1;
        return s;
    });
}

// Reads the backend's stream description (NULL: the handle is of the other
// kind); a stream of the other kind is unsupported. A fault marks nothing.
template <class Backend, class Fill>
uint32_t describe_stream(Backend* b, bool video, Fill fill) {
    if (!b) return kInvalid;
    // The guard gets no handle, so a fault here answers the fault status without poisoning the
    // capture.
    return guarded(kDevice, nullptr, [&]() -> uint32_t {
        const StreamInfo& info = b->stream_info();
        // An audio stream on a video handle, or the reverse, answers unsupported and leaves the
        // outputs untouched.
        if (info.is_video() != video) return to_status(DeviceError::Unsupported);
        fill(info);
        return kOk;
    });
}

// The blocking poll has no has flag: the backend answers either a frame or a DeviceError, and the
// timeout goes through capture_timeout_from_ms.
template <class Record, class Convert>
uint32_t poll_video_blocking(vorla_capture* h, uint32_t timeout_ms, Record* out, Convert convert) {
    VORLA_CHECK_HANDLE(kDevice, h, out);
    CaptureBackend* b = h->video();
    if (!b) return kInvalid;
    return guarded(kDevice, h, [&]() -> uint32_t {
        auto r = b->poll_frame_timeout(capture_timeout_from_ms(timeout_ms));
        if (auto* e = std::get_if<DeviceError>(&r)) return to_status(*e);
        return convert(std::move(std::get<VideoFrame>(r)), out);
    });
}

// Stops the backend, frees the handle and answers the stop's status; a
// fault still frees it.
uint32_t close_capture(vorla_capture* h) {
    // Closing NULL succeeds and does nothing.
    if (!h) return kOk;
    // Stop runs without a handle for the guard to poison, since the handle is freed right after
    // whatever stop answers.
    uint32_t s = guarded(kDevice, nullptr, [&]() -> uint32_t {
        if (CaptureBackend* v = h->video()) return status_of(v->stop());
        if (AudioCaptureBackend* a = h->audio()) return status_of(a->stop());
        return kOk;
    });
    // Deletion is guarded too; if it faults, the fault status replaces the stop's status.
    bool freed = run_guarded([&] { delete h; });
    return freed ? s : kDevice.fault;
}

// The open functions of a platform with no capture service: *out = NULL.
template <class Config, class Handle>
bool start_open(const Config* cfg, Handle** out) {
    // Clearing *out before any status returns means a refused open never leaves a stale pointer in
    // the host's variable.
    if (any_null(cfg, out)) return false;
    *out = nullptr;
    return true;
}

}  // namespace

// ---- configuration constructors ----

VORLA_EXPORT vorla_camera_capture_config* vorla_camera_capture_config_default(
    vorla_camera_capture_config* cfg, uint32_t value1, uint64_t value2, uint32_t value3) {
    // Positional initialisation: the three values fill the record's fields in declaration order.
    if (cfg) *cfg = {value1, value2, value3};
    return cfg;
}

VORLA_EXPORT vorla_desktop_capture_config* vorla_desktop_capture_config_screen(
    vorla_desktop_capture_config* cfg, uint32_t value1, uint64_t value2, uint32_t value3,
    uint64_t value4, uint64_t value5, uint64_t value6) {
    // The screen variant always sets the first field to 0 and passes the six values into the
    // following fields.
    if (cfg) *cfg = {0, value1, value2, value3, value4, value5, value6};
    return cfg;
}

VORLA_EXPORT vorla_audio_capture_config* vorla_audio_capture_config_microphone(
    vorla_audio_capture_config* cfg, uint64_t value1, uint32_t value2) {
    if (cfg) {
        // The kind is fixed at 0, and value3 is always kSampleFormatF32Interleaved, whatever the
        // caller wanted.
        cfg->kind = 0;
        cfg->value1 = value1;
        cfg->value2 = value2;
        cfg->value3 = kSampleFormatF32Interleaved;
    }
    return cfg;
}

VORLA_EXPORT vorla_desktop_audio_capture_config* vorla_desktop_audio_capture_config_loopback(
    vorla_desktop_audio_capture_config* cfg, uint64_t value4, uint32_t value5) {
    if (cfg) {
        // Loopback sets kind 0 and zeroes value1 to value3; value1 of 0 is what desktop-audio open
        // treats as offered.
        cfg->kind = 0;
        cfg->value1 = 0;
        cfg->value2 = 0;
        cfg->value3 = 0;
        cfg->value4 = value4;
        cfg->value5 = value5;
        cfg->value6 = kSampleFormatF32Interleaved;
    }
    return cfg;
}

VORLA_EXPORT vorla_desktop_audio_capture_config*
vorla_desktop_audio_capture_config_process_loopback(vorla_desktop_audio_capture_config* cfg,
                                                    uint32_t value2, uint8_t value3,
                                                    uint64_t value4, uint32_t value5) {
    if (cfg) {
        // Kind 1 is odd, so desktop-audio open treats this configuration as offered whatever
        // value1 holds.
        cfg->kind = 1;
        cfg->value1 = 0;
        cfg->value2 = value2;
        cfg->value3 = value3;
        cfg->value4 = value4;
        cfg->value5 = value5;
        cfg->value6 = kSampleFormatF32Interleaved;
    }
    return cfg;
}

// ---- opens ----

VORLA_EXPORT uint32_t vorla_camera_capture_open(const vorla_camera_capture_config* cfg,
                                                vorla_camera_capture** out) {
    // Even a valid configuration answers NoBackend, and *out is already NULL.
    if (!start_open(cfg, out)) return kInvalid;
    return to_status(DeviceError::NoBackend);
}

VORLA_EXPORT uint32_t vorla_camera_capture_capture_once(const vorla_camera_capture_config* cfg,
                                                        const void*, vorla_frame* out) {
    // capture_once checks its pointers and answers NoBackend without writing out.
    if (any_null(cfg, out)) return kInvalid;
    return to_status(DeviceError::NoBackend);
}

VORLA_EXPORT uint32_t vorla_desktop_capture_open(const vorla_desktop_capture_config* cfg,
                                                 vorla_desktop_capture** out) {
    // The answer depends only on cfg->kind, and no handle is ever produced.
    if (!start_open(cfg, out)) return kInvalid;
    // By kind; a kind beyond the table is one this platform does not offer.
    constexpr DeviceError by_kind[8] = {
        DeviceError::NoBackend, DeviceError::Unsupported, DeviceError::Backend,
        DeviceError::InvalidInput, DeviceError::Error5, DeviceError::Closed,
        DeviceError::Error7, DeviceError::Error6,
    };
    // Kind 2 answers the Backend status, and kind 8 or above answers unsupported.
    return to_status(cfg->kind < 8 ? by_kind[cfg->kind] : DeviceError::Unsupported);
}

VORLA_EXPORT uint32_t vorla_audio_capture_open(const vorla_audio_capture_config* cfg,
                                               vorla_audio_capture** out) {
    if (!start_open(cfg, out)) return kInvalid;
    // Only kind 0 answers NoBackend; any other kind is unsupported.
    return to_status(cfg->kind == 0 ? DeviceError::NoBackend : DeviceError::Unsupported);
}

VORLA_EXPORT uint32_t vorla_desktop_audio_capture_open(
    const vorla_desktop_audio_capture_config* cfg, vorla_desktop_audio_capture** out) {
    if (!start_open(cfg, out)) return kInvalid;
    // The loopback constructor's record (value1 0) answers NoBackend, while a kind-2 record with
    // value1 5 answers unsupported.
    bool offered = cfg->value1 == 0 || (cfg->kind & 1) != 0;
    return to_status(offered ? DeviceError::NoBackend : DeviceError::Unsupported);
}

// ---- video capture handles ----

VORLA_EXPORT uint32_t vorla_camera_capture_geometry(vorla_camera_capture* h, uint32_t* width,
                                                    uint32_t* height) {
    // A desktop handle reaches this same body through the alias; an audio handle yields a NULL
    // video() and answers invalid argument.
    VORLA_CHECK_HANDLE(kDevice, h, width, height);
    return describe_stream(h->video(), true, [&](const StreamInfo& info) {
        *width = info.width;
        *height = info.height;
    });
}
// The alias works because camera and desktop handles are the same vorla_capture type.
extern "C" uint32_t vorla_desktop_capture_geometry(vorla_desktop_capture*, uint32_t*, uint32_t*)
    VORLA_ALIAS(vorla_camera_capture_geometry);

VORLA_EXPORT uint32_t vorla_camera_capture_poll_frame(vorla_camera_capture* h, vorla_frame* out,
                                                      uint8_t* has) {
    VORLA_CHECK_HANDLE(kDevice, h, out, has);
    // A native-surface frame fails the camera conversion, so has keeps its prior value and the
    // status is unsupported.
    return poll_backend(h, h->video(), out, has, camera_frame_to_c);
}

VORLA_EXPORT uint32_t vorla_desktop_capture_poll_frame(vorla_desktop_capture* h,
                                                       vorla_video_frame* out, uint8_t* has) {
    VORLA_CHECK_HANDLE(kDevice, h, out, has);
    // The desktop record can carry either payload, so this conversion cannot fail and always
    // reports kOk.
    return poll_backend(h, h->video(), out, has, [](VideoFrame&& f, vorla_video_frame* o) {
        desktop_frame_to_c(std::move(f), o);
        return kOk;
    });
}

VORLA_EXPORT uint32_t vorla_camera_capture_poll_frame_blocking(vorla_camera_capture* h,
                                                               uint32_t timeout_ms,
                                                               vorla_frame* out) {
    // The camera record is filled directly, with no has flag, so a timeout or other failure is
    // visible only in the status.
    return poll_video_blocking(h, timeout_ms, out, camera_frame_to_c);
}

VORLA_EXPORT uint32_t vorla_desktop_capture_poll_frame_blocking(vorla_desktop_capture* h,
                                                                uint32_t timeout_ms,
                                                                vorla_video_frame* out) {
    // The same blocking path, converting into the desktop record, which also carries native
    // surfaces.
    return poll_video_blocking(h, timeout_ms, out, [](VideoFrame&& f, vorla_video_frame* o) {
        desktop_frame_to_c(std::move(f), o);
        return kOk;
    });
}

// Releasing needs a video handle; an audio one answers invalid argument before the backend is
// touched.
VORLA_EXPORT uint32_t vorla_camera_capture_release_frame(vorla_camera_capture* h) {
    VORLA_CHECK_HANDLE(kDevice, h);
    CaptureBackend* b = h->video();
    if (!b) return kInvalid;
    return guarded(kDevice, h, [&] { return status_of(b->release_frame()); });
}
extern "C" uint32_t vorla_desktop_capture_release_frame(vorla_desktop_capture*)
    VORLA_ALIAS(vorla_camera_capture_release_frame);

// Both close exports go through close_capture, which stops whichever backend kind the handle
// holds.
VORLA_EXPORT uint32_t vorla_camera_capture_close(vorla_camera_capture* h) {
    return close_capture(h);
}
extern "C" uint32_t vorla_desktop_capture_close(vorla_desktop_capture*)
    VORLA_ALIAS(vorla_camera_capture_close);

// ---- audio capture handles ----

VORLA_EXPORT uint32_t vorla_audio_capture_format(vorla_audio_capture* h, uint32_t* sample_rate,
                                                 uint16_t* channels) {
    // Sample rate and channel count are read through describe_stream, so a video handle or a video
    // stream is refused.
    VORLA_CHECK_HANDLE(kDevice, h, sample_rate, channels);
    return describe_stream(h->audio(), false, [&](const StreamInfo& info) {
        *sample_rate = info.sample_rate;
        *channels = info.channels;
    });
}
extern "C" uint32_t vorla_desktop_audio_capture_format(vorla_desktop_audio_capture*, uint32_t*,
                                                       uint16_t*)
    VORLA_ALIAS(vorla_audio_capture_format);

VORLA_EXPORT uint32_t vorla_audio_capture_poll_frame(vorla_audio_capture* h, vorla_frame* out,
                                                     uint8_t* has) {
    VORLA_CHECK_HANDLE(kDevice, h, out, has);
    // The PCM conversion cannot fail, so has is set to 1 whenever a frame arrives.
    return poll_backend(h, h->audio(), out, has, [](PcmFrame&& f, vorla_frame* o) {
        pcm_frame_to_c(std::move(f), o);
        return kOk;
    });
}
// Desktop-audio handles share the microphone body, since both hold an audio backend.
extern "C" uint32_t vorla_desktop_audio_capture_poll_frame(vorla_desktop_audio_capture*,
                                                           vorla_frame*, uint8_t*)
    VORLA_ALIAS(vorla_audio_capture_poll_frame);

// Closing is the same for both audio kinds and for the video kinds.
VORLA_EXPORT uint32_t vorla_audio_capture_close(vorla_audio_capture* h) {
    return close_capture(h);
}
extern "C" uint32_t vorla_desktop_audio_capture_close(vorla_desktop_audio_capture*)
    VORLA_ALIAS(vorla_audio_capture_close);

// ---- GPU ----

VORLA_EXPORT uint32_t vorla_gpu_adapter_list(vorla_gpu_adapter_info** list, size_t* count) {
    // The outputs are cleared to NULL and 0 before the unsupported status, so a host can pass them
    // straight to the list free.
    if (any_null(list, count)) return kInvalid;
    *list = nullptr;
    *count = 0;
    return to_status(DeviceError::Unsupported);
}

// A NULL list or a count of 0 returns at once; otherwise each entry's name is freed before the
// array.
VORLA_EXPORT void vorla_gpu_adapter_list_free(vorla_gpu_adapter_info* list, size_t count) {
    if (!list || count == 0) return;
    for (size_t i = 0; i < count; ++i) free(list[i].name);
    free(list);
}

VORLA_EXPORT uint32_t vorla_gpu_device_create(const vorla_gpu_device_config* cfg,
                                              vorla_gpu_device** out) {
    // A GPU device is never created here; *out stays NULL.
    if (!start_open(cfg, out)) return kInvalid;
    return to_status(DeviceError::Unsupported);
}

VORLA_EXPORT uint32_t vorla_gpu_device_handle(vorla_gpu_device* h, vorla_gpu_native_handle* out) {
    // Passes the handle checks and then writes a fixed triple, without looking at the handle's
    // contents.
    VORLA_CHECK_HANDLE(kDevice, h, out);
    *out = {5, 0, 0};
    return kOk;
}

// Deleting a NULL device is a no-op.
VORLA_EXPORT void vorla_gpu_device_close(vorla_gpu_device* h) { delete h; }
