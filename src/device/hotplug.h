// Device hotplug: a filter of device kinds, an optional platform device
// source, and a bridge thread that a registered callback starts. The
// handle's poisoned flag lives in a block shared with the bridge thread, so
// the thread can set it; the stop flag is shared the same way.
//
// On a platform without a device source nothing enters the attached state,
// and the bridge thread ends as soon as it runs, marking the handle
// poisoned without calling the callback.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "device/device_error.h"
#include "device/device_id.h"

namespace vorla {

inline constexpr char kHotplugThreadName[] = "vorla-device-hotplug-bridge";

struct HotplugEvent {
    uint8_t kind = 0;  // 0 to 3
    uint8_t device_class = 0;
    std::optional<DeviceId> id;  // absent only for kind 2
};

struct HotplugNothing {};
using HotplugPoll = std::variant<HotplugEvent, HotplugNothing, DeviceError>;

// A platform device source; owned by the handle while attached.
struct HotplugBackend {
    virtual ~HotplugBackend() = default;
    virtual HotplugPoll poll_event() = 0;
    virtual std::optional<DeviceError> stop() = 0;
};

struct HotplugShared {
    std::atomic<bool> poisoned{false};
};

// The host's callback, kept opaque: nothing on this platform calls it.
using HotplugCallbackFn = void (*)();

struct HotplugIdle {
    std::vector<uint8_t> kinds;
};
struct HotplugAttached {
    std::vector<uint8_t> kinds;
    std::unique_ptr<HotplugBackend> source;
};
struct HotplugRunning {
    std::vector<uint8_t> kinds;
    std::shared_ptr<std::atomic<bool>> stop;
    pthread_t thread;
};
using HotplugState = std::variant<HotplugIdle, HotplugAttached, HotplugRunning>;

struct HotplugHandle {
    HotplugState state;
    std::shared_ptr<HotplugShared> shared = std::make_shared<HotplugShared>();

    bool poisoned() const { return shared->poisoned.load(std::memory_order_acquire); }
    void poison() { shared->poisoned.store(true, std::memory_order_release); }
};

enum class HotplugStart : uint8_t { Started, AlreadyRunning, ThreadFailed };

// Starts the bridge thread with its own copy of the filter, then stops and
// drops an attached source and enters the running state. A thread that
// cannot be started changes nothing.
HotplugStart hotplug_start_bridge(HotplugHandle& h, HotplugCallbackFn callback, void* user);

enum class HotplugJoin : uint8_t { NotRunning, Ended, Faulted };

// Leaves the running state: sets the stop flag and joins the bridge thread.
// A thread that ended by a fault poisons the handle.
HotplugJoin hotplug_stop(HotplugHandle& h);

namespace testing {
// Test build only: thread creation fails once when this answers true.
[[gnu::weak, gnu::visibility("hidden")]] bool take_injected_thread_failure();
// Test build only: called first thing on the bridge thread.
[[gnu::weak, gnu::visibility("hidden")]] void hotplug_bridge_entered();
}  // namespace testing

}  // namespace vorla
