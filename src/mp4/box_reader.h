// Walking a region of ISO boxes: size (32-bit, 1 and a 64-bit size after
// the type, or 0 for "to the end of the enclosing span"), four-cc type,
// payload. Metadata readers never fault on what they walk; they learn from
// the result why a walk ended.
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

// What the header at one position of a region says.
enum class BoxStep : uint8_t {
    Ok,       // a whole box: `size` bytes from the header on lie in the region
    End,      // fewer than 8 bytes left: no header
    Partial,  // a 64-bit size whose last bytes are not in the region yet
    Bad,      // a declared size below its own header length
    Overrun,  // the box ends beyond the region
};

// One box header, read without moving anything.
struct BoxHeader {
    BoxStep step = BoxStep::End;
    uint32_t type = 0;
    size_t header = 8;   // 8, or 16 with a 64-bit size
    uint64_t size = 0;   // header included; a size field of 0 gives the rest of the region
    bool to_end = false; // the size field was 0: the box runs to the end of its enclosing span
};

// The one box-header decoder, for a box whose first bytes are `front` (16
// of them, or all there are) and of whose region `available` bytes from the
// header on are at hand. Size 1 takes the 64-bit size after the type; size
// 0 runs to the end of the region (a caller whose region is not the whole
// enclosing span yet, such as a push walk, treats `to_end` as not
// complete); a size below the header length is `Bad`.
inline BoxHeader read_box_header_front(std::span<const uint8_t> front, uint64_t available) {
    BoxHeader h;
    ByteReader r(front);
    if (!r.has(8) || available < 8) return h;
    h.size = r.u32be();
    h.type = r.u32be();
    if (h.size == 1) {
        h.header = 16;
        if (!r.has(8) || available < 16) {
            h.step = BoxStep::Partial;
            return h;
        }
        h.size = r.u64be();
    } else if (h.size == 0) {
        h.to_end = true;
        h.size = available;
    }
    if (h.size < h.header) {
        h.step = BoxStep::Bad;
        return h;
    }
    h.step = h.size > available ? BoxStep::Overrun : BoxStep::Ok;
    return h;
}

// The header at `pos` of a region that is all at hand.
inline BoxHeader read_box_header(std::span<const uint8_t> region, size_t pos) {
    if (pos > region.size()) return {};
    return read_box_header_front(region.subspan(pos), region.size() - pos);
}

// Iterates the boxes of one region in order.
class BoxWalker {
public:
    explicit BoxWalker(std::span<const uint8_t> region, size_t start = 0)
        : region_(region), pos_(start) {}

    BoxStep next(Box& box) {
        BoxHeader h = read_box_header(region_, pos_);
        if (h.step == BoxStep::Partial) return BoxStep::Bad;  // the region is whole: nothing follows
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
