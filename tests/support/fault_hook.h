#pragma once

namespace vt {
// Makes the next guarded export body on this thread raise an internal fault.
void inject_fault();
void clear_injected_fault();
}  // namespace vt
