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

    // The same reads for headers of outside input: false when the bits run
    // out (or an Exp-Golomb code is longer than 32 bits) instead of a fault;
    // the position is then unspecified.
    bool try_bits(unsigned n, uint32_t& v) {
        if (n > 32 || bits_left() < n) return false;
        v = bits(n);
        return true;
    }
    bool try_skip(size_t n) {
        if (bits_left() < n) return false;
        bit_ += n;
        return true;
    }
    bool try_ue(uint32_t& v) {
        unsigned zeros = 0;
        for (uint32_t bit = 0; !bit;) {
            if (!try_bits(1, bit)) return false;
            if (!bit && ++zeros >= 32) return false;
        }
        uint32_t rest = 0;
        if (zeros && !try_bits(zeros, rest)) return false;
        v = zeros == 0 ? 0 : uint32_t((uint64_t(1) << zeros) - 1 + rest);
        return true;
    }
    bool try_se(int32_t& v) {
        uint32_t k = 0;
        if (!try_ue(k)) return false;
        v = (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
        return true;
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
