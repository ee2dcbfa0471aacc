// Input bytes pushed by the caller and not yet consumed, kept in one
// contiguous, reference-counted block so that queued packets can hold views
// of their payload (`share`) instead of copies.
//
// Bytes a view covers never change: while the block is shared, appending
// writes only past its end, and a block that is full moves the unconsumed
// rest into a new block, leaving the old one to its views. A block nothing
// shares is compacted in place once its consumed prefix outweighs the rest,
// so feeding a whole file frame by frame stays linear. When everything is
// consumed, a large block is released rather than kept for later pushes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/fault.h"
#include "base/shared_bytes.h"

namespace vorla {

class ByteQueue {
public:
    void append(std::span<const uint8_t> bytes) {
        if (bytes.empty()) return;
        make_room(bytes.size());
        block_->insert(block_->end(), bytes.begin(), bytes.end());
    }

    const uint8_t* data() const { return block_ ? block_->data() + head_ : nullptr; }
    size_t size() const { return block_ ? block_->size() - head_ : 0; }
    bool empty() const { return size() == 0; }
    std::span<const uint8_t> view() const { return {data(), size()}; }

    // Total bytes consumed since creation: the stream position of data()[0].
    uint64_t consumed_total() const { return dropped_ + head_; }

    // A view of `len` bytes at `offset` of view(), sharing the block.
    SharedBytes share(size_t offset, size_t len,
                      std::source_location w = std::source_location::current()) const {
        check(offset <= size() && len <= size() - offset, "share past end of queue", w);
        return SharedBytes::view(block_, head_ + offset, len);
    }

    void consume(size_t n, std::source_location w = std::source_location::current()) {
        check(n <= size(), "consume past end of queue", w);
        if (n == 0) return;
        head_ += n;
        if (head_ == block_->size()) release();
    }

    void clear() {
        if (block_) release();
    }

    // Bytes of the block this queue writes to, consumed or not (0 when none).
    size_t held() const { return block_ ? block_->capacity() : 0; }
    // The block appends go to: views of it are views of the live input.
    const std::vector<uint8_t>* block() const { return block_.get(); }

    // The caller expects to need `n` bytes from data() (an element it has
    // begun): growth stops there instead of doubling past it. Growth stays
    // at most doubling what is buffered, so a declared size never reserves.
    void expect(size_t n) { expected_ = n; }

private:
    // Blocks up to this size are kept for reuse once drained, if unshared.
    static constexpr size_t kKeep = size_t(256) << 10;
    static constexpr size_t kMinBlock = size_t(64) << 10;

    void release() {
        dropped_ += block_->size();
        head_ = 0;
        if (block_.use_count() == 1 && block_->capacity() <= kKeep)
            block_->clear();
        else
            block_.reset();
    }

    // Ensures `n` more bytes can be appended without moving bytes a view holds.
    void make_room(size_t n) {
        if (!block_) {
            fresh(n, std::max(n, kMinBlock));
            return;
        }
        const size_t live = size();
        if (block_.use_count() == 1) {
            // Nobody else sees the block: compact in place, grow by doubling.
            if (head_ != 0 && head_ >= live) {
                block_->erase(block_->begin(), block_->begin() + static_cast<std::ptrdiff_t>(head_));
                dropped_ += head_;
                head_ = 0;
            }
            if (n > block_->capacity() - block_->size()) reserve_or_abort(*block_, grown(head_ + live + n, head_, n));
            return;
        }
        if (n <= block_->capacity() - block_->size()) return;
        fresh(n, grown(live + n, 0, n));
    }

    // Capacity for `need` bytes of a block whose first `head` are consumed,
    // `n` of them being appended now: doubled, but not past what is expected
    // plus room for one more append like this one, so that the append which
    // completes the expected element (and brings the start of the next)
    // still fits. Once the expected element is complete the caller acts on
    // it, so an append running past it gets just the room it needs.
    size_t grown(size_t need, size_t head, size_t n) const {
        size_t cap = std::max(2 * need, kMinBlock);
        if (expected_ != 0) {
            const size_t until = expected_ + head;
            cap = until >= need ? std::min(cap, until + n) : need;
        }
        return std::max(cap, need);
    }

    // Moves the unconsumed bytes into a new block of `capacity` bytes.
    void fresh(size_t n, size_t capacity) {
        auto next = std::make_shared<std::vector<uint8_t>>();
        reserve_or_abort(*next, std::max(capacity, size() + n));
        if (block_) {
            next->insert(next->end(), block_->begin() + static_cast<std::ptrdiff_t>(head_), block_->end());
            dropped_ += head_;
        }
        head_ = 0;
        block_ = std::move(next);
    }

    std::shared_ptr<std::vector<uint8_t>> block_;
    size_t head_ = 0;
    uint64_t dropped_ = 0;
    size_t expected_ = 0;
};

}  // namespace vorla
