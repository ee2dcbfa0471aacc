// The capture-fed encode-session write: one frame from a camera or desktop
// capture handle into an encode session, then back to the capture backend.
// A pipeline-family export: device errors map through the pipeline table.
// Each side keeps its own poisoned flag; a write error wins over a release
// error.
#include "ffi/checks.h"
#include "ffi/device.h"
#include "ffi/encode_session.h"
#include "ffi/export.h"

using namespace vorla;

VORLA_EXPORT uint32_t vorla_encode_session_write_frame_from_camera_capture(
    vorla_encode_session* session, vorla_capture* capture, uint8_t* wrote) {
    if (any_null(session, capture, wrote)) return kPipeline.invalid_argument;
    if (session->poisoned || capture->poisoned) return kPipeline.poisoned;
    CaptureBackend* backend = capture->video();
    if (!backend) return kPipeline.invalid_argument;  // an audio capture handle
    *wrote = 0;

    std::variant<VideoFrame, CaptureNothing, DeviceError> polled = CaptureNothing{};
    if (!run_guarded([&] { polled = backend->poll_frame(); })) {
        capture->poisoned = true;
        return kPipeline.fault;
    }
    if (auto* e = std::get_if<DeviceError>(&polled)) return to_pipeline_status(*e);
    if (std::holds_alternative<CaptureNothing>(polled)) return kOk;
    VideoFrame frame = std::move(std::get<VideoFrame>(polled));

    EncodeSessionResult written;
    bool write_ran = run_guarded([&] { written = encode_and_mux(*session->session, frame); });
    std::optional<DeviceError> released;
    bool release_ran = run_guarded([&] { released = backend->release_frame(); });
    frame = VideoFrame();  // the frame's bytes go before the call returns
    if (!release_ran) capture->poisoned = true;

    if (!write_ran) {
        session->poisoned = true;
        return kPipeline.fault;
    }
    if (written) return to_status(*written);
    *wrote = 1;
    if (!release_ran) return kPipeline.fault;
    return released ? to_pipeline_status(*released) : kOk;
}

extern "C" uint32_t vorla_encode_session_write_frame_from_desktop_capture(vorla_encode_session*,
                                                                         vorla_capture*, uint8_t*)
    VORLA_ALIAS(vorla_encode_session_write_frame_from_camera_capture);
