// Bytes a writer has produced and the caller has not yet taken. Writers
// append through writer(); the handle hands unread() out and calls
// mark_read(). Once everything is read the buffer is emptied in one step;
// capacity above kKeepCapacity is released then, so a long-running writer
// never keeps its largest burst for ever.
//
// A writer that must finish a unit before anyone sees it (a WebM Cluster
// whose size is known only when it closes) writes it into the held tail
// through held_writer(), patches it through held(), and makes it visible
// with release_held(). When everything visible has been read by then, the
// held block becomes the visible one without a copy, so each byte written
// there is copied once more only when the caller lets output accumulate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/byte_writer.h"
#include "base/fault.h"

namespace vorla {

class OutputBuffer {
public:
    // Capacity kept across drains (about two fragments of 720p video at
    // 12 Mbit/s); anything larger is released.
    static constexpr size_t kKeepCapacity = 4 * 1024 * 1024;

    ByteWriter writer() { return ByteWriter(bytes_); }
    std::vector<uint8_t>& bytes() { return bytes_; }

    std::span<const uint8_t> unread() const {
        return std::span<const uint8_t>(bytes_).subspan(read_);
    }
    size_t unread_size() const { return bytes_.size() - read_; }
    bool empty() const { return unread_size() == 0; }
    // Total bytes ever made visible: the stream position of the next byte.
    uint64_t position() const { return base_ + bytes_.size(); }

    // Everything visible has been handed out: the buffer is emptied.
    void mark_read() {
        base_ += bytes_.size();
        read_ = 0;
        release(bytes_);
    }

    // Drops everything, read, unread or held.
    void reset() {
        mark_read();
        release(held_);
    }

    // The held tail: written and patched, invisible until released.
    ByteWriter held_writer() { return ByteWriter(held_); }
    std::span<uint8_t> held() { return held_; }
    size_t held_size() const { return held_.size(); }

    // Makes the held bytes after the first `skip_front` visible, behind
    // what is already visible; the held tail is empty afterwards.
    void release_held(size_t skip_front) {
        check(skip_front <= held_.size(), "held bytes skipped beyond the held tail");
        if (read_ == bytes_.size()) {
            // Everything visible was read: the held block becomes the
            // visible one and the old storage holds the next tail.
            base_ += bytes_.size();
            base_ -= skip_front;
            std::swap(bytes_, held_);
            read_ = skip_front;
        } else {
            grow_or_abort(bytes_, held_.size() - skip_front);
            bytes_.insert(bytes_.end(), held_.begin() + std::ptrdiff_t(skip_front), held_.end());
        }
        release(held_);
    }

private:
    static void release(std::vector<uint8_t>& v) {
        if (v.capacity() > kKeepCapacity) {
            std::vector<uint8_t>().swap(v);
        } else {
            v.clear();
        }
    }

    std::vector<uint8_t> bytes_;  // visible: [read_, size) is unread
    std::vector<uint8_t> held_;
    size_t read_ = 0;
    uint64_t base_ = 0;  // stream position of bytes_[0], modulo 2^64
};

}  // namespace vorla
