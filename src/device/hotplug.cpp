/*
 * Starts and stops the hotplug bridge thread. The start call gives the thread a heap block with
 * its own copy of the filter, the stop flag and the shared poisoned block, and the thread takes
 * ownership of that block. Stopping sets the stop flag, puts the handle back to idle with its
 * filter, and joins the thread. The handle is poisoned when the thread returns the fault marker.
 * Here the thread only marks the shared block poisoned and ends.
 */
#include "device/hotplug.h"

#include <cstring>
#include <exception>

#include "base/fault.h"

namespace vorla {

namespace {

// What the bridge thread owns: its references and its copy of the filter.
struct BridgeStartData {
    std::vector<uint8_t> kinds;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<HotplugShared> shared;
    HotplugCallbackFn callback;
    void* user;
};

// A sentinel return value distinct from nullptr. The joiner only compares against it and never
// dereferences it.
void* const kBridgeFaulted = reinterpret_cast<void*>(1);

// The kernel keeps 15 bytes of a thread's name; fault reports get it whole.
void name_this_thread(const char* name) {
    set_thread_report_name(name);
    char kernel_name[16];
    std::strncpy(kernel_name, name, sizeof kernel_name - 1);
    kernel_name[sizeof kernel_name - 1] = '\0';
    (void)pthread_setname_np(pthread_self(), kernel_name);  // a failure only loses the name
}

void* hotplug_bridge_main(void* arg) {
    // Ownership is taken at once, so the start data is freed on every path out, including the
    // catch blocks.
    std::unique_ptr<BridgeStartData> start(static_cast<BridgeStartData*>(arg));
    name_this_thread(kHotplugThreadName);
    try {
        // The hook is a weak symbol. Its address is null unless a test build defines it.
        if (&testing::hotplug_bridge_entered != nullptr) testing::hotplug_bridge_entered();
        // No device source on this platform: the bridge has nothing to watch.
        start->shared->poisoned.store(true, std::memory_order_release);
        start.reset();
        return nullptr;
    } catch (const Fault& e) {
        report_fault(e.what(), &e.where());
    } catch (const std::exception& e) {
        report_fault(e.what(), nullptr);
    } catch (...) {
        report_fault("unknown exception", nullptr);
    }
    return kBridgeFaulted;
}

const std::vector<uint8_t>& kinds_of(const HotplugState& s) {
    return std::visit([](const auto& v) -> const std::vector<uint8_t>& { return v.kinds; }, s);
}

}  // namespace

HotplugStart hotplug_start_bridge(HotplugHandle& h, HotplugCallbackFn callback, void* user) {
    if (std::holds_alternative<HotplugRunning>(h.state)) return HotplugStart::AlreadyRunning;
    // The filter is copied, not moved. The state is replaced only after the thread exists, so a
    // failed start leaves the handle's filter where it was.
    std::vector<uint8_t> kinds = kinds_of(h.state);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Allocated raw because pthread_create takes a void*. This function deletes the block only
    // when no thread was created; otherwise the thread owns it.
    auto* start = new BridgeStartData{kinds, stop, h.shared, callback, user};

    pthread_t thread;
    bool failed = &testing::take_injected_thread_failure != nullptr &&
                  testing::take_injected_thread_failure();
    if (failed || pthread_create(&thread, nullptr, hotplug_bridge_main, start) != 0) {
        delete start;
        return HotplugStart::ThreadFailed;
    }
    // The source is stopped only once the thread exists. Assigning the running state just below
    // then destroys the attached source.
    if (auto* attached = std::get_if<HotplugAttached>(&h.state)) {
        (void)attached->source->stop();  // its result is not examined
    }
    h.state = HotplugRunning{std::move(kinds), std::move(stop), thread};
    return HotplugStart::Started;
}

HotplugJoin hotplug_stop(HotplugHandle& h) {
    auto* running = std::get_if<HotplugRunning>(&h.state);
    if (!running) return HotplugJoin::NotRunning;
    running->stop->store(true, std::memory_order_release);
    // The thread id is copied out before the assignment below destroys the running state that
    // `running` points to.
    pthread_t thread = running->thread;
    h.state = HotplugIdle{std::move(running->kinds)};
    void* result = nullptr;
    // Blocks until the bridge thread ends, while the handle is already idle.
    pthread_join(thread, &result);
    if (result == kBridgeFaulted) {
        h.poison();
        return HotplugJoin::Faulted;
    }
    return HotplugJoin::Ended;
}

}  // namespace vorla
