// The capture-fed encode-session write (session/capture_write.h) behind its
// two export names. A pipeline-family export: device errors map through the
// pipeline table, and each side keeps its own poisoned flag.
#include "ffi/capture.h"
#include "ffi/checks.h"
#include "ffi/encode_session.h"
#include "ffi/export.h"
#include "session/capture_write.h"

using namespace vorla;

namespace {

uint32_t status_of(const CaptureWrite& w) {
    if (std::holds_alternative<CaptureWriteFault>(w.outcome)) return kPipeline.fault;
    if (auto* e = std::get_if<DeviceError>(&w.outcome)) return to_pipeline_status(*e);
    if (auto* e = std::get_if<EncodeSessionError>(&w.outcome)) return to_status(*e);
    return kOk;
}

}  // namespace

VORLA_EXPORT uint32_t vorla_encode_session_write_frame_from_camera_capture(
    vorla_encode_session* session, vorla_capture* capture, uint8_t* wrote) {
    if (any_null(session, capture, wrote)) return kPipeline.invalid_argument;
    if (session->poisoned || capture->poisoned) return kPipeline.poisoned;
    CaptureBackend* backend = capture->video();
    if (!backend) return kPipeline.invalid_argument;  // an audio capture handle
    *wrote = 0;

    CaptureWrite w = write_captured_frame(*session->session, *backend,
                                          [](auto&& step) { return run_guarded(step); });
    if (w.capture_faulted) capture->poisoned = true;
    if (w.session_faulted) session->poisoned = true;
    *wrote = w.wrote ? 1 : 0;
    return status_of(w);
}

extern "C" uint32_t vorla_encode_session_write_frame_from_desktop_capture(vorla_encode_session*,
                                                                         vorla_capture*, uint8_t*)
    VORLA_ALIAS(vorla_encode_session_write_frame_from_camera_capture);
