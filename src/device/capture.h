// The two capture backend interfaces: a video one behind camera and desktop
// capture, an audio one behind microphone and desktop-audio capture. No
// platform service implements them here, so only a backend a test supplies
// ever reaches them; the C handle that holds one is in ffi/capture.h.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/media.h"
#include "codec/frames.h"
#include "device/device_error.h"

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

}  // namespace vorla
