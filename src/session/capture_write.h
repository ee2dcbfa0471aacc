// The capture-fed write: one frame polled from a video capture backend,
// encoded and written into an encode session, then given back to the
// backend (poll -> encode -> release).
//
// Each step runs under `run`, which answers whether the step completed; the
// C interface passes its guard, so a fault in a step is reported there and
// the step's side is marked: the poll and the release are the capture's, the
// encode and write the session's. A frame that was polled is always given
// back, and its bytes are dropped before the write returns. The outcome
// names the first thing that went wrong: a poll that faulted or failed, then
// the encode and write, then the release; a write error wins over a release
// error.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "device/capture.h"
#include "session/encode_session.h"

namespace vorla {

// A step that did not complete.
struct CaptureWriteFault {};

struct CaptureWrite {
    bool wrote = false;             // the frame went into the encoder and its packets into the writer
    bool capture_faulted = false;   // the poll or the release did not complete
    bool session_faulted = false;   // the encode and write did not complete
    // Nothing wrong (monostate), a step that did not complete, the poll's or
    // release's error, or the encode and write's error.
    std::variant<std::monostate, CaptureWriteFault, DeviceError, EncodeSessionError> outcome;
};

template <class Run>
CaptureWrite write_captured_frame(EncodeSession& session, CaptureBackend& capture, Run&& run) {
    CaptureWrite w;
    std::variant<VideoFrame, CaptureNothing, DeviceError> polled = CaptureNothing{};
    if (!run([&] { polled = capture.poll_frame(); })) {
        w.capture_faulted = true;
        w.outcome = CaptureWriteFault{};
        return w;
    }
    if (auto* e = std::get_if<DeviceError>(&polled)) {
        w.outcome = *e;
        return w;
    }
    if (std::holds_alternative<CaptureNothing>(polled)) return w;
    VideoFrame frame = std::move(std::get<VideoFrame>(polled));

    EncodeSessionResult written;
    bool write_ran = run([&] { written = encode_and_mux(session, frame); });
    std::optional<DeviceError> released;
    bool release_ran = run([&] { released = capture.release_frame(); });
    frame = VideoFrame();
    w.capture_faulted = !release_ran;

    if (!write_ran) {
        w.session_faulted = true;
        w.outcome = CaptureWriteFault{};
    } else if (written) {
        w.outcome = *written;
    } else {
        w.wrote = true;
        if (!release_ran)
            w.outcome = CaptureWriteFault{};
        else if (released)
            w.outcome = *released;
    }
    return w;
}

}  // namespace vorla
