/*
 * Test capture backends that answer polls from a queue, front first, and answer CaptureNothing
 * once it is empty. The camera can also count releases and stops through optional counters, return
 * set errors and raise an internal fault via vorla::check. Its timed poll reuses poll_frame.
 */
#include "support/fake_devices.h"

#include "base/fault.h"

// GCC 12 at -O2 reports moved-from std::variant alternatives of the frame
// queues as maybe-uninitialized; they are always constructed.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vt {

namespace {

template <class Poll>
Poll take_front(std::deque<Poll>& polls) {
    // An empty queue answers CaptureNothing at once. Both Poll variants hold that type.
    if (polls.empty()) return vorla::CaptureNothing{};
    Poll r = std::move(polls.front());
    polls.pop_front();
    return r;
}

}  // namespace

const vorla::StreamInfo& FakeCamera::stream_info() const { return info; }

FakeCamera::Poll FakeCamera::poll_frame() {
    vorla::check(!fault_in_poll, "test camera fault");
    return take_front(polls);
}

std::optional<vorla::DeviceError> FakeCamera::release_frame() {
    // The count comes before the check, so a faulting release is still counted.
    if (releases) ++*releases;
    vorla::check(!fault_in_release, "test camera fault");
    return release_error;
}

std::optional<vorla::DeviceError> FakeCamera::stop() {
    if (stops) ++*stops;
    return stop_error;
}

std::variant<vorla::VideoFrame, vorla::DeviceError> FakeCamera::poll_frame_timeout(vorla::CaptureTimeout t) {
    // The timeout is recorded before polling, so it is kept even when the poll faults.
    last_timeout = t;
    auto r = poll_frame();
    if (auto* f = std::get_if<vorla::VideoFrame>(&r)) return std::move(*f);
    return vorla::DeviceError::Closed;
}

const vorla::StreamInfo& FakeMicrophone::stream_info() const { return info; }

FakeMicrophone::Poll FakeMicrophone::poll_frame() { return take_front(polls); }

// The microphone's stop never reports an error.
std::optional<vorla::DeviceError> FakeMicrophone::stop() { return std::nullopt; }

}  // namespace vt
