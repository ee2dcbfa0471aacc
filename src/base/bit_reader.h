// MSB-first bit reader with Exp-Golomb codes. Reading past the end raises
// the internal fault; callers on outside input test `bits_left()` first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/fault.h"

namespace vorla {

class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t bits_left() const { return bytes_.size() * 8 - bit_; }
    size_t bit_pos() const { return bit_; }

    uint32_t bits(unsigned n, std::source_location w = std::source_location::current()) {
        check(n <= 32, "bit count above 32", w);
        check(n <= bits_left(), "bit read outside buffer", w);
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i, ++bit_)
            v = (v << 1) | ((bytes_[bit_ >> 3] >> (7 - (bit_ & 7))) & 1);
        return v;
    }
    bool flag(std::source_location w = std::source_location::current()) { return bits(1, w) != 0; }
    void skip(size_t n, std::source_location w = std::source_location::current()) {
        check(n <= bits_left(), "bit skip outside buffer", w);
        bit_ += n;
    }
    // Unsigned Exp-Golomb.
    uint32_t ue(std::source_location w = std::source_location::current()) {
        unsigned zeros = 0;
        while (bits(1, w) == 0) check(++zeros < 32, "exp-golomb code too long", w);
        return zeros == 0 ? 0 : uint32_t((uint64_t(1) << zeros) - 1 + bits(zeros, w));
    }
    int32_t se(std::source_location w = std::source_location::current()) {
        uint32_t k = ue(w);
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }

private:
    std::span<const uint8_t> bytes_;
    size_t bit_ = 0;
};

// Bit writer, MSB first, for headers built bit by bit.
class BitWriter {
public:
    void bits(uint32_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            if ((count_ & 7) == 0) out_.push_back(0);
            if ((v >> i) & 1) out_.back() |= uint8_t(0x80 >> (count_ & 7));
            ++count_;
        }
    }
    std::span<const uint8_t> bytes() const { return out_; }
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
    size_t count_ = 0;
};

}  // namespace vorla
