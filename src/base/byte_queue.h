// Input bytes pushed by the caller and not yet consumed. Consuming moves a
// read offset; the consumed prefix is dropped only when it outweighs what is
// left, so feeding a whole file frame by frame stays linear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/fault.h"

namespace vorla {

class ByteQueue {
public:
    void append(std::span<const uint8_t> bytes) {
        if (bytes.empty()) return;
        compact();
        buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    }

    const uint8_t* data() const { return buf_.data() + head_; }
    size_t size() const { return buf_.size() - head_; }
    bool empty() const { return size() == 0; }
    std::span<const uint8_t> view() const { return {data(), size()}; }

    // Total bytes consumed since creation: the stream position of data()[0].
    uint64_t consumed_total() const { return dropped_ + head_; }

    void consume(size_t n, std::source_location w = std::source_location::current()) {
        check(n <= size(), "consume past end of queue", w);
        head_ += n;
        if (head_ == buf_.size()) {
            dropped_ += head_;
            buf_.clear();
            head_ = 0;
        }
    }

    void clear() {
        dropped_ += buf_.size();
        buf_.clear();
        head_ = 0;
    }

private:
    // Drops the consumed prefix once it is at least as large as the rest:
    // each byte moves at most once per doubling, so moves stay linear.
    void compact() {
        if (head_ == 0 || head_ < buf_.size() - head_) return;
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
        dropped_ += head_;
        head_ = 0;
    }

    std::vector<uint8_t> buf_;
    size_t head_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace vorla
