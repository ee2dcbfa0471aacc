// The test build's fault injection: the next guarded body faults.
#include "support/fault_hook.h"

namespace {
thread_local int pending_faults = 0;
}

namespace vorla::testing {
bool take_injected_fault() {
    if (pending_faults == 0) return false;
    --pending_faults;
    return true;
}
}  // namespace vorla::testing

namespace vt {
void inject_fault() { pending_faults = 1; }
void clear_injected_fault() { pending_faults = 0; }
}  // namespace vt
