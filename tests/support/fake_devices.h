// One test camera and one test microphone: capture backends that serve what
// the test queued, count releases and stops, and fault where told to, for
// the capture handle and the capture-fed encode-session write.
#pragma once

#include <deque>
#include <optional>
#include <variant>

#include "ffi/device.h"

namespace vt {

struct FakeCamera : vorla::CaptureBackend {
    using Poll = std::variant<vorla::VideoFrame, vorla::CaptureNothing, vorla::DeviceError>;

    vorla::StreamInfo info = vorla::StreamInfo::video(vorla::CodecId::H264, 0, {1, 30}, 64, 48, {});
    std::deque<Poll> polls;  // answers of the polls in turn; then nothing
    std::optional<vorla::DeviceError> release_error;
    std::optional<vorla::DeviceError> stop_error;
    vorla::CaptureTimeout last_timeout;  // of the last timed poll
    int* releases = nullptr;             // counted when set
    int* stops = nullptr;
    bool fault_in_poll = false;  // an internal fault (check) in the call
    bool fault_in_release = false;

    const vorla::StreamInfo& stream_info() const override;
    Poll poll_frame() override;
    std::optional<vorla::DeviceError> release_frame() override;
    std::optional<vorla::DeviceError> stop() override;
    // Takes the next answer: a frame, or Closed for anything else.
    std::variant<vorla::VideoFrame, vorla::DeviceError> poll_frame_timeout(vorla::CaptureTimeout t) override;
};

struct FakeMicrophone : vorla::AudioCaptureBackend {
    using Poll = std::variant<vorla::PcmFrame, vorla::CaptureNothing, vorla::DeviceError>;

    vorla::StreamInfo info = vorla::StreamInfo::audio(vorla::CodecId::Pcm, 2, 0, 48000, {1, 48000}, {});
    std::deque<Poll> polls;

    const vorla::StreamInfo& stream_info() const override;
    Poll poll_frame() override;
    std::optional<vorla::DeviceError> stop() override;
};

}  // namespace vt
