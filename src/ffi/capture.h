// The C handle behind the four capture kinds (one vorla_capture), for the
// exports that take one: the device family's capture operations and the
// capture-fed encode-session write. Camera and desktop handles hold a video
// backend, microphone and desktop-audio handles an audio one; an operation
// on the other kind answers invalid argument. capture_handle_new (not
// exported) is how a platform build, or a test, hands a backend to the host.
#pragma once

#include <memory>
#include <variant>

#include "device/capture.h"
#include "ffi/guard.h"
#include "vorla/vorla.h"

struct vorla_capture : vorla::Poisonable {
    std::variant<std::unique_ptr<vorla::CaptureBackend>, std::unique_ptr<vorla::AudioCaptureBackend>>
        backend;

    vorla::CaptureBackend* video() const {
        auto* b = std::get_if<std::unique_ptr<vorla::CaptureBackend>>(&backend);
        return b ? b->get() : nullptr;
    }
    vorla::AudioCaptureBackend* audio() const {
        auto* b = std::get_if<std::unique_ptr<vorla::AudioCaptureBackend>>(&backend);
        return b ? b->get() : nullptr;
    }
};

namespace vorla {

// A fresh handle over a backend; what an open function returns where a
// platform supplies capture.
vorla_capture* capture_handle_new(std::unique_ptr<CaptureBackend> backend);
vorla_capture* capture_handle_new(std::unique_ptr<AudioCaptureBackend> backend);

}  // namespace vorla
