// Draining a writer's OutputBuffer in tests, the way the byte polls do.
#pragma once

#include <cstdint>
#include <vector>

#include "base/output_buffer.h"

namespace vt {

// Appends the unread bytes to `to` and marks them read; their count (0 for
// a writer that has no buffer yet).
inline size_t take_output(vorla::OutputBuffer* out, std::vector<uint8_t>& to) {
    if (!out) return 0;
    auto unread = out->unread();
    size_t n = unread.size();
    to.insert(to.end(), unread.begin(), unread.end());
    out->mark_read();
    return n;
}

}  // namespace vt
