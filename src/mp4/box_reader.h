// Walking a region of ISO boxes: size (32-bit, or 1 and a 64-bit size after
// the type), four-cc type, payload. Metadata readers never fault on what
// they walk; they learn from the result why a walk ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/byte_reader.h"

namespace vorla {

constexpr uint32_t fourcc(const char (&cc)[5]) {
    return uint32_t(uint8_t(cc[0])) << 24 | uint32_t(uint8_t(cc[1])) << 16 |
           uint32_t(uint8_t(cc[2])) << 8 | uint32_t(uint8_t(cc[3]));
}

struct Box {
    uint32_t type = 0;
    size_t start = 0;   // offset of the header in the walked region
    size_t header = 8;  // 8, or 16 with a 64-bit size
    std::span<const uint8_t> payload;
    size_t end() const { return start + header + payload.size(); }
};

// Why a walk stopped.
enum class BoxStep : uint8_t {
    Ok,       // `box` holds the next box
    End,      // fewer than 8 bytes left
    Bad,      // size 0, a 64-bit header that does not fit, or a size below its header
    Overrun,  // the box ends beyond the region
};

// Reads the header at `pos` of `region` without moving anything.
struct BoxHeader {
    BoxStep step = BoxStep::End;
    uint32_t type = 0;
    size_t header = 8;
    uint64_t size = 0;  // declared size, header included
};

inline BoxHeader read_box_header(std::span<const uint8_t> region, size_t pos) {
    BoxHeader h;
    if (pos > region.size() || region.size() - pos < 8) return h;
    const uint8_t* p = region.data() + pos;
    h.size = load_u32be(p);
    h.type = load_u32be(p + 4);
    if (h.size == 1) {
        if (region.size() - pos < 16) {
            h.step = BoxStep::Bad;
            return h;
        }
        h.size = uint64_t(load_u32be(p + 8)) << 32 | load_u32be(p + 12);
        h.header = 16;
    }
    if (h.size == 0 || h.size < h.header) {
        h.step = BoxStep::Bad;
        return h;
    }
    h.step = h.size > region.size() - pos ? BoxStep::Overrun : BoxStep::Ok;
    return h;
}

// Iterates the boxes of one region in order.
class BoxWalker {
public:
    explicit BoxWalker(std::span<const uint8_t> region, size_t start = 0)
        : region_(region), pos_(start) {}

    BoxStep next(Box& box) {
        BoxHeader h = read_box_header(region_, pos_);
        if (h.step != BoxStep::Ok) return h.step;
        box.type = h.type;
        box.start = pos_;
        box.header = h.header;
        box.payload = region_.subspan(pos_ + h.header, size_t(h.size) - h.header);
        pos_ += size_t(h.size);
        return BoxStep::Ok;
    }

private:
    std::span<const uint8_t> region_;
    size_t pos_;
};

// First box of `type` among the boxes of `region` (one level).
inline std::optional<std::span<const uint8_t>> find_child(std::span<const uint8_t> region,
                                                          uint32_t type, size_t start = 0) {
    if (start > region.size()) return std::nullopt;
    BoxWalker w(region, start);
    Box b;
    while (w.next(b) == BoxStep::Ok)
        if (b.type == type) return b.payload;
    return std::nullopt;
}

// Depth-first, pre-order search through every box's payload.
inline std::optional<std::span<const uint8_t>> find_box_recursive(std::span<const uint8_t> region,
                                                                  uint32_t type, int depth = 0) {
    if (depth > 16) return std::nullopt;
    BoxWalker w(region);
    Box b;
    while (w.next(b) == BoxStep::Ok) {
        if (b.type == type) return b.payload;
        if (auto inner = find_box_recursive(b.payload, type, depth + 1)) return inner;
    }
    return std::nullopt;
}

}  // namespace vorla
