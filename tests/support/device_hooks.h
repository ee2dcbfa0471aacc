// Test-build controls of the device layer: a failing thread start and a
// bridge thread held at its entry until the test lets it go.
#pragma once

#include <functional>

namespace vt {
// The next bridge-thread start fails.
void fail_next_thread_start();
// While held, a starting bridge thread waits at its entry; `on_entry` runs
// on that thread first (may be empty).
void hold_bridge_threads(std::function<void()> on_entry = {});
// Waits until a bridge thread has reached its entry (and run `on_entry`).
void wait_for_bridge_entry();
void release_bridge_threads();
}  // namespace vt
