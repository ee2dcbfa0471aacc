// Live heap bytes of the whole bench process, counted by wrappers around
// the C allocator (malloc, calloc, realloc, free and the aligned forms), so
// vorla and libavformat are measured the same way. `peak_reset()` starts a
// window; `peak_bytes()` is the highest live total in it above its start.
#pragma once

#include <cstddef>

namespace vb {

void peak_reset();
size_t peak_bytes();

}  // namespace vb
