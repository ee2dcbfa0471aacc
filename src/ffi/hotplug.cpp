// Device hotplug exports. The poisoned flag lives in the block the handle
// shares with its bridge thread, so these exports check it themselves and
// run their bodies under the plain guard.
#include <cstdlib>
#include <cstring>

#include "ffi/checks.h"
#include "ffi/device.h"
#include "ffi/export.h"
#include "ffi/records.h"
#include "vorla/vorla.h"

using namespace vorla;

namespace {

// The status every argument check in this file returns.
constexpr uint32_t kInvalid = code(DeviceStatus::InvalidArgument);
// An int32 kind equal to 255 in the filter is refused as invalid input. The comparison happens
// before the kind is narrowed to a byte.
constexpr uint32_t kFilterRefused = 255;

// Only a faulted join maps to the device fault status; any other outcome counts as success.
uint32_t join_status(HotplugJoin j) {
    return j == HotplugJoin::Faulted ? kDevice.fault : kOk;
}

// A fresh NUL-terminated copy of the id's text form; NULL when there is no
// id or its text holds a NUL byte.
char* event_id_to_c(const std::optional<DeviceId>& id) {
    if (!id) return nullptr;
    std::string text = device_id_text(*id);
    // A NUL inside the text would cut the C string short, so such an id is handed out as NULL
    // instead.
    if (text.find('\0') != std::string::npos) return nullptr;
    // The copy comes from checked_malloc so that vorla_device_hotplug_event_free can release it
    // with free.
    auto* out = static_cast<char*>(checked_malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace

// Builds the kind filter and a handle in the idle state with no backend attached. For example,
// kinds {1, 255} return invalid input, make no handle and leave *out NULL.
VORLA_EXPORT uint32_t vorla_device_hotplug_open(const int32_t* kinds, size_t kinds_len,
                                                vorla_device_hotplug** out) {
    // out is checked first, so *out is cleared only when it can be written.
    if (!out) return kInvalid;
    if (bad_bytes(kinds, kinds_len)) return kInvalid;
    *out = nullptr;
    uint32_t status = kOk;
    bool ok = run_guarded([&] {
        std::vector<uint8_t> filter;
        for (int32_t kind : input_span(kinds, kinds_len)) {
            if (kind == int32_t(kFilterRefused)) {
                status = to_status(DeviceError::InvalidInput);
                return;
            }
            filter.push_back(static_cast<uint8_t>(kind));
        }
        auto* h = new vorla_device_hotplug();
        h->h.state = HotplugIdle{std::move(filter)};
        *out = h;
    });
    // No handle exists yet to poison, so a fault only returns the fault status.
    return ok ? status : kDevice.fault;
}

VORLA_EXPORT uint32_t vorla_device_hotplug_poll_event(vorla_device_hotplug* h,
                                                      vorla_device_hotplug_event* out,
                                                      uint8_t* has) {
    // The checks run in this order: poisoned, then a running callback bridge (polling is refused
    // while one is registered), then a missing backend.
    if (any_null(h, out, has)) return kInvalid;
    if (h->h.poisoned()) return kDevice.poisoned;
    if (std::holds_alternative<HotplugRunning>(h->h.state))
        return code(DeviceStatus::PolledWhileRegistered);
    auto* attached = std::get_if<HotplugAttached>(&h->h.state);
    if (!attached) return to_status(DeviceError::NoBackend);
    uint32_t status = kOk;
    bool ok = run_guarded([&] {
        HotplugPoll r = attached->source->poll_event();
        if (auto* e = std::get_if<DeviceError>(&r)) {
            status = to_status(*e);
        } else if (std::holds_alternative<HotplugNothing>(r)) {
            *has = 0;
        } else {
            // The event id becomes a fresh C string that the caller releases with
            // vorla_device_hotplug_event_free.
            const HotplugEvent& ev = std::get<HotplugEvent>(r);
            *out = {ev.kind, ev.device_class, event_id_to_c(ev.id)};
            *has = 1;
        }
    });
    if (ok) return status;
    // The flag lives in the block shared with the bridge thread, so it is set through poison()
    // rather than by the guard.
    h->h.poison();
    return kDevice.fault;
}

VORLA_EXPORT void vorla_device_hotplug_event_free(vorla_device_hotplug_event* event) {
    if (!event) return;
    // The id is reset to NULL after freeing, so a second call on the same event frees nothing.
    free(event->id);
    event->id = nullptr;
}

// A registration that is already running is refused. A fault poisons the handle, while a thread
// that fails to start is reported as a backend error and leaves the handle usable.
VORLA_EXPORT uint32_t vorla_device_hotplug_register_callback(vorla_device_hotplug* h,
                                                             vorla_device_hotplug_callback callback,
                                                             void* user) {
    if (any_null(h) || callback == nullptr) return kInvalid;
    if (h->h.poisoned()) return kDevice.poisoned;
    if (std::holds_alternative<HotplugRunning>(h->h.state))
        return code(DeviceStatus::CallbackRegistered);
    HotplugStart started = HotplugStart::Started;
    bool ok = run_guarded([&] {
        started = hotplug_start_bridge(h->h, reinterpret_cast<HotplugCallbackFn>(callback), user);
    });
    if (!ok) {
        h->h.poison();
        return kDevice.fault;
    }
    return started == HotplugStart::ThreadFailed ? to_status(DeviceError::Backend) : kOk;
}

// Runs even on a poisoned handle; a fault here returns the fault status without poisoning.
VORLA_EXPORT uint32_t vorla_device_hotplug_unregister_callback(vorla_device_hotplug* h) {
    if (!h) return kInvalid;
    HotplugJoin joined = HotplugJoin::NotRunning;
    if (!run_guarded([&] { joined = hotplug_stop(h->h); })) return kDevice.fault;
    return join_status(joined);
}

// NULL is accepted and reports success. The bridge stops first, then an attached source; an error
// from the source's stop replaces the join status.
VORLA_EXPORT uint32_t vorla_device_hotplug_close(vorla_device_hotplug* h) {
    if (!h) return kOk;
    uint32_t status = kOk;
    bool ok = run_guarded([&] {
        status = join_status(hotplug_stop(h->h));
        if (auto* attached = std::get_if<HotplugAttached>(&h->h.state)) {
            if (auto e = attached->source->stop()) status = to_status(*e);
        }
    });
    // The delete runs under its own guard, so the handle is freed even when stopping faulted.
    bool freed = run_guarded([&] { delete h; });
    return ok && freed ? status : kDevice.fault;
}
