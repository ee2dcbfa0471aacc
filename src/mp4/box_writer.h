// Writing ISO BMFF boxes over ByteWriter: a box is opened with a zero size,
// its content appended, and the size patched in place when it is closed.
#pragma once

#include <cstdint>

#include "base/byte_writer.h"

namespace vorla {

// `type` is four characters.
inline size_t box_begin(ByteWriter& w, const char* type) {
    size_t start = w.size();
    w.u32be(0);
    w.bytes(reinterpret_cast<const uint8_t*>(type), 4);
    return start;
}

// A full box: version in the high byte, flags in the low 24 bits.
inline size_t full_box_begin(ByteWriter& w, const char* type, uint8_t version, uint32_t flags) {
    size_t start = box_begin(w, type);
    w.u32be(uint32_t(version) << 24 | (flags & 0xFFFFFF));
    return start;
}

// A box larger than a 32-bit size can describe is an internal fault.
inline void box_end(ByteWriter& w, size_t start,
                    std::source_location where = std::source_location::current()) {
    size_t size = w.size() - start;
    check(size <= 0xFFFFFFFF, "box larger than a 32-bit size", where);
    w.patch_u32be(start, uint32_t(size), where);
}

}  // namespace vorla
