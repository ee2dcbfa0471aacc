// Bounds-checked reader over a byte range. Every read past the end raises
// the internal fault, so callers parsing outside input test `has()` (or
// `remaining()`) before reading what the input may lack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/fault.h"

namespace vorla {

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    ByteReader(const uint8_t* data, size_t len) : bytes_(data, len) {}

    size_t pos() const { return pos_; }
    size_t size() const { return bytes_.size(); }
    size_t remaining() const { return bytes_.size() - pos_; }
    bool has(size_t n) const { return n <= remaining(); }
    std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

    void skip(size_t n, std::source_location w = std::source_location::current()) {
        need(n, w);
        pos_ += n;
    }
    void seek(size_t pos, std::source_location w = std::source_location::current()) {
        check(pos <= bytes_.size(), "seek outside buffer", w);
        pos_ = pos;
    }
    std::span<const uint8_t> bytes(size_t n, std::source_location w = std::source_location::current()) {
        need(n, w);
        auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    // A reader over the next n bytes; this reader moves past them.
    ByteReader sub(size_t n, std::source_location w = std::source_location::current()) {
        return ByteReader(bytes(n, w));
    }

    uint8_t u8(std::source_location w = std::source_location::current()) {
        need(1, w);
        return bytes_[pos_++];
    }
    uint16_t u16be(std::source_location w = std::source_location::current()) { return uint16_t(be(2, w)); }
    uint32_t u24be(std::source_location w = std::source_location::current()) { return uint32_t(be(3, w)); }
    uint32_t u32be(std::source_location w = std::source_location::current()) { return uint32_t(be(4, w)); }
    uint64_t u64be(std::source_location w = std::source_location::current()) { return be(8, w); }
    // n bytes big-endian, n at most 8 (EBML integers and floats of any width).
    uint64_t uNbe(size_t n, std::source_location w = std::source_location::current()) {
        check(n <= 8, "integer wider than 64 bits", w);
        return be(n, w);
    }
    uint16_t u16le(std::source_location w = std::source_location::current()) { return uint16_t(le(2, w)); }
    uint32_t u32le(std::source_location w = std::source_location::current()) { return uint32_t(le(4, w)); }
    uint64_t u64le(std::source_location w = std::source_location::current()) { return le(8, w); }

private:
    void need(size_t n, const std::source_location& w) const {
        if (n > remaining()) [[unlikely]]
            raise_fault("read outside buffer", w);
    }
    uint64_t be(size_t n, const std::source_location& w) {
        need(n, w);
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_ + i];
        pos_ += n;
        return v;
    }
    uint64_t le(size_t n, const std::source_location& w) {
        need(n, w);
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t(bytes_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }

    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

// Unchecked big-endian load for callers that have already checked bounds.
inline uint32_t load_u32be(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace vorla
