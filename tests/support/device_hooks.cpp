/*
 * Lets a test pause bridge threads at their entry and fail one thread start. All hold state sits
 * under one mutex: hold_bridge_threads arms the hold and an optional action, and each thread in
 * hotplug_bridge_entered runs that action, counts itself and blocks until release_bridge_threads
 * clears the hold. A separate atomic flag serves the failing start.
 */
#include "support/device_hooks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {
std::atomic<bool> fail_start{false};
std::mutex mu;
std::condition_variable cv;
bool held = false;
int entered = 0;
std::function<void()> entry_action;
}  // namespace

namespace vorla::testing {
// The exchange reads and clears the flag in one step, so one fail_next_thread_start makes exactly
// one start fail.
bool take_injected_thread_failure() { return fail_start.exchange(false); }

void hotplug_bridge_entered() {
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(mu);
        action = entry_action;
    }
    // The action runs with mu unlocked, so it may call these functions itself without deadlock.
    if (action) action();
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    // The arrival is counted before blocking; when nothing is held the wait returns at once.
    cv.wait(lock, [] { return !held; });
}
}  // namespace vorla::testing

namespace vt {
void fail_next_thread_start() { fail_start = true; }

void hold_bridge_threads(std::function<void()> on_entry) {
    std::lock_guard<std::mutex> lock(mu);
    held = true;
    entered = 0;
    entry_action = std::move(on_entry);
}

void wait_for_bridge_entry() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [] { return entered > 0; });
    // Each call consumes one arrival, so two waits need two threads to have entered.
    --entered;
}

void release_bridge_threads() {
    {
        std::lock_guard<std::mutex> lock(mu);
        held = false;
        entry_action = {};
    }
    cv.notify_all();
}
}  // namespace vt
