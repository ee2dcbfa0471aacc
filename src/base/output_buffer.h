// Bytes a writer has produced and the caller has not yet taken. Writers
// append through writer(); the handle hands unread() out and calls
// mark_read(). Once everything is read, a large buffer is released so a
// long-running writer never keeps its largest burst for ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/byte_writer.h"

namespace vorla {

class OutputBuffer {
public:
    // Capacity kept across drains; anything larger is released.
    static constexpr size_t kKeepCapacity = 64 * 1024;

    ByteWriter writer() { return ByteWriter(bytes_); }
    std::vector<uint8_t>& bytes() { return bytes_; }

    std::span<const uint8_t> unread() const {
        return std::span<const uint8_t>(bytes_).subspan(read_);
    }
    size_t unread_size() const { return bytes_.size() - read_; }
    bool empty() const { return unread_size() == 0; }
    // Total bytes ever written: the stream position of the next byte.
    uint64_t position() const { return dropped_ + bytes_.size(); }

    void mark_read() {
        read_ = bytes_.size();
        reset_if_drained();
    }

    // Drops everything, read or not.
    void reset() {
        dropped_ += bytes_.size();
        read_ = 0;
        release(bytes_);
    }

private:
    void reset_if_drained() {
        if (read_ != bytes_.size()) return;
        dropped_ += bytes_.size();
        read_ = 0;
        release(bytes_);
    }
    static void release(std::vector<uint8_t>& v) {
        if (v.capacity() > kKeepCapacity) {
            std::vector<uint8_t>().swap(v);
        } else {
            v.clear();
        }
    }

    std::vector<uint8_t> bytes_;
    size_t read_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace vorla
