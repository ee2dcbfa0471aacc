// Appends big- and little-endian values to a byte vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/fault.h"

namespace vorla {

// Writes into a vector the caller owns and keeps a reference to it, so the vector must outlive the
// writer. Bytes are only appended, except through patch_u32be.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

    size_t size() const { return out_.size(); }
    std::vector<uint8_t>& buffer() { return out_; }

    void u8(uint8_t v) {
        grow_or_abort(out_, 1);
        out_.push_back(v);
    }
    void u16be(uint16_t v) { be(v, 2); }
    void u24be(uint32_t v) { be(v, 3); }
    void u32be(uint32_t v) { be(v, 4); }
    void u64be(uint64_t v) { be(v, 8); }
    void u16le(uint16_t v) { le(v, 2); }
    void u32le(uint32_t v) { le(v, 4); }
    void u64le(uint64_t v) { le(v, 8); }
    void bytes(std::span<const uint8_t> b) {
        grow_or_abort(out_, b.size());
        out_.insert(out_.end(), b.begin(), b.end());
    }
    void bytes(const uint8_t* p, size_t n) { bytes({p, n}); }
    void zeros(size_t n) {
        grow_or_abort(out_, n);
        out_.insert(out_.end(), n, 0);
    }
    // Four-character code, e.g. "moov".
    void fourcc(const char (&cc)[5]) { bytes(reinterpret_cast<const uint8_t*>(cc), 4); }

    // Overwrites a value written earlier (box sizes, offsets).
    void patch_u32be(size_t at, uint32_t v,
                     std::source_location w = std::source_location::current()) {
        // Written as a subtraction so that at + 4 cannot overflow: with 10 bytes written, at = 6
        // passes and at = 7 faults.
        check(at <= out_.size() && out_.size() - at >= 4, "patch outside buffer", w);
        for (int i = 0; i < 4; ++i) out_[at + i] = uint8_t(v >> (24 - 8 * i));
    }

private:
    // Most significant byte first: v = 0x0A0B0C with n = 3 pushes 0A, 0B, 0C. Bits above 8 * n are
    // dropped, so u24be keeps only the low 24 bits. Room is reserved first, so the pushes never
    // reallocate.
    void be(uint64_t v, int n) {
        grow_or_abort(out_, size_t(n));
        for (int i = n - 1; i >= 0; --i) out_.push_back(uint8_t(v >> (8 * i)));
    }
    void le(uint64_t v, int n) {
        grow_or_abort(out_, size_t(n));
        for (int i = 0; i < n; ++i) out_.push_back(uint8_t(v >> (8 * i)));
    }

    std::vector<uint8_t>& out_;
};

}  // namespace vorla
