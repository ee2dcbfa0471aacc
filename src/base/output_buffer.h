// Bytes a writer has produced and the caller has not yet taken. Writers
// append through writer(); the handle takes everything unread with take()
// (or reads unread() and calls mark_read()), which leaves the buffer empty.
//
// A finished unit whose length is known before it is written (an MP4
// fragment, a closed WebM Cluster) can go straight into a block of exactly
// that length (OutputBlock) that becomes the visible bytes when nothing else
// is waiting: take() then hands that block over as it stands, so the
// unit's bytes are copied once, into the block the caller receives. With
// bytes still unread, the unit is appended behind them instead and the
// next take() copies everything once into one block.
//
// A writer that must finish a unit before anyone sees it (a WebM Cluster
// whose size is known only when it closes) writes it into the held tail
// through held_writer(), patches it through held(), and makes it visible
// with release_held().
//
// Storage is kept for the next unit instead of being freed and mapped
// again: after a drain the visible vector and the held tail keep their
// capacity, which doubling growth holds below twice the largest unit the
// buffer has held; everything is released with the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/byte_writer.h"
#include "base/fault.h"

namespace vorla {

// A block from the C allocator of a size fixed when it is made, filled once
// by appends and then handed to the caller, who frees it with free().
class OutputBlock {
public:
    OutputBlock() = default;
    explicit OutputBlock(size_t size)
        : data_(static_cast<uint8_t*>(checked_malloc(size))), size_(size) {
        advise_large_block(data_.get(), size);
    }

    void append(std::span<const uint8_t> bytes) {
        check(bytes.size() <= size_ - filled_, "unit longer than its block");
        if (!bytes.empty()) memcpy(data_.get() + filled_, bytes.data(), bytes.size());
        filled_ += bytes.size();
    }

    size_t size() const { return size_; }
    bool full() const { return filled_ == size_; }
    std::span<const uint8_t> bytes() const { return {data_.get(), filled_}; }
    // The caller owns the block from here on (NULL for an empty one).
    uint8_t* release() {
        size_ = filled_ = 0;
        return data_.release();
    }

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> data_;
    size_t size_ = 0;
    size_t filled_ = 0;
};

class OutputBuffer {
public:
    ByteWriter writer() { return ByteWriter(bytes_); }
    // The visible vector, written behind everything visible.
    std::vector<uint8_t>& bytes() { return bytes_; }

    // Everything unread as one span. A block with bytes written behind it
    // is first joined with them (only writers that let output accumulate
    // behind a finished unit, and then read it this way, pay that copy).
    std::span<const uint8_t> unread() {
        if (block_.size() != 0 && bytes_.size() != 0) {
            std::span<const uint8_t> front = block_.bytes();
            grow_or_abort(bytes_, front.size());
            bytes_.insert(bytes_.begin(), front.begin(), front.end());
            block_ = OutputBlock();
        }
        if (block_.size() != 0) return block_.bytes();
        return bytes_;
    }
    size_t unread_size() const { return block_.size() + bytes_.size(); }
    bool empty() const { return unread_size() == 0; }
    // Total bytes ever made visible: the stream position of the next byte.
    uint64_t position() const { return base_ + block_.size() + bytes_.size(); }

    // A finished, full block made visible behind what is visible: as it
    // stands when nothing is unread, else appended (copied) behind it.
    void append_block(OutputBlock&& block) {
        check(block.full(), "a unit's block handed on before it was filled");
        if (block.size() == 0) return;
        if (empty()) {
            block_ = std::move(block);
            return;
        }
        append_behind(block.bytes());
    }

    // Everything unread, as one block of exactly its length (an empty block
    // when nothing is unread); the buffer is empty afterwards. A visible
    // block with nothing behind it is handed over without a copy.
    OutputBlock take() {
        OutputBlock out;
        if (bytes_.empty()) {
            out = std::move(block_);
        } else {
            out = OutputBlock(unread_size());
            out.append(block_.bytes());
            out.append(bytes_);
        }
        mark_read();
        return out;
    }

    // Everything visible has been handed out: the buffer is emptied, its
    // vector's storage kept for the next unit.
    void mark_read() {
        base_ += block_.size() + bytes_.size();
        block_ = OutputBlock();
        bytes_.clear();
    }

    // Drops everything, read, unread or held.
    void reset() {
        mark_read();
        held_.clear();
    }

    // The held tail: written and patched, invisible until released.
    ByteWriter held_writer() { return ByteWriter(held_); }
    std::span<uint8_t> held() { return held_; }
    size_t held_size() const { return held_.size(); }

    // Makes the held bytes after the first `skip_front` visible, behind
    // what is already visible: a unit of its own in a block of its exact
    // length when nothing is unread. The held tail is empty afterwards and
    // keeps its storage for the next unit.
    void release_held(size_t skip_front) {
        check(skip_front <= held_.size(), "held bytes skipped beyond the held tail");
        std::span<const uint8_t> unit = std::span<const uint8_t>(held_).subspan(skip_front);
        if (empty() && !unit.empty()) {
            OutputBlock block(unit.size());
            block.append(unit);
            block_ = std::move(block);
        } else {
            append_behind(unit);
        }
        held_.clear();
    }

private:
    void append_behind(std::span<const uint8_t> b) {
        grow_or_abort(bytes_, b.size());
        bytes_.insert(bytes_.end(), b.begin(), b.end());
    }

    OutputBlock block_;           // visible before bytes_, when set
    std::vector<uint8_t> bytes_;  // visible, unread
    std::vector<uint8_t> held_;
    uint64_t base_ = 0;  // stream position of the first visible byte, modulo 2^64
};

}  // namespace vorla
