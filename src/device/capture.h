// Capture backends and the handle behind every camera, desktop, microphone
// and desktop-audio C handle. No platform service backs them here: every
// open answers with a fixed status, so only a backend a test supplies ever
// reaches the operations. Camera and desktop handles hold a video backend,
// microphone and desktop-audio handles an audio one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/media.h"
#include "codec/frames.h"
#include "device/device_error.h"
#include "ffi/guard.h"

namespace vorla {

struct CaptureNothing {};

// A wait bound for poll_frame_timeout.
struct CaptureTimeout {
    uint64_t seconds = 0;
    uint32_t nanoseconds = 0;
};

inline CaptureTimeout capture_timeout_from_ms(uint32_t ms) {
    return {ms / 1000, (ms % 1000) * 1000000u};
}

struct CaptureBackend {
    virtual ~CaptureBackend() = default;
    virtual const StreamInfo& stream_info() const = 0;
    virtual std::variant<VideoFrame, CaptureNothing, DeviceError> poll_frame() = 0;
    // Gives the frame polled last back to the backend.
    virtual std::optional<DeviceError> release_frame() = 0;
    virtual std::optional<DeviceError> stop() = 0;
    virtual std::variant<VideoFrame, DeviceError> poll_frame_timeout(CaptureTimeout timeout) = 0;
};

struct AudioCaptureBackend {
    virtual ~AudioCaptureBackend() = default;
    virtual const StreamInfo& stream_info() const = 0;
    virtual std::variant<PcmFrame, CaptureNothing, DeviceError> poll_frame() = 0;
    virtual std::optional<DeviceError> stop() = 0;
};

struct CaptureHandle : Poisonable {
    std::variant<std::unique_ptr<CaptureBackend>, std::unique_ptr<AudioCaptureBackend>> backend;

    CaptureBackend* video() const {
        auto* b = std::get_if<std::unique_ptr<CaptureBackend>>(&backend);
        return b ? b->get() : nullptr;
    }
    AudioCaptureBackend* audio() const {
        auto* b = std::get_if<std::unique_ptr<AudioCaptureBackend>>(&backend);
        return b ? b->get() : nullptr;
    }
};

}  // namespace vorla
