// Input bytes pushed by the caller and not yet consumed, kept in one
// contiguous, reference-counted block so that queued packets can hold views
// of their payload (`share`) instead of copies.
//
// Bytes a view covers never change: while the block is shared, appending
// writes only past its end, and a block that is full moves the unconsumed
// rest into another block, leaving the old one to its views. A block nothing
// shares is compacted in place once its consumed prefix outweighs the rest,
// so feeding a whole file frame by frame stays linear.
//
// Blocks are recycled, not freed: a drained block stays the one appends go
// to, and a block left to its views is kept aside (at most kSpares of them,
// the largest) and taken again once its last view is gone, so a reader in
// its steady state writes every unit into memory it already touched. Idle
// capacity is therefore bounded by the largest blocks the queue has needed;
// `clear()` and the destructor release it all.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
        if (head_ == block_->size()) drained();
    }

    // Drops every byte and releases every block the queue holds (views keep
    // theirs): for a reader that will read nothing more.
    void clear() {
        if (block_) dropped_ += block_->size();
        head_ = 0;
        block_.reset();
        spares_ = {};
    }

    // Bytes of the block this queue writes to, consumed or not (0 when none).
    size_t held() const { return block_ ? block_->capacity() : 0; }
    // Capacity of the blocks kept aside for reuse, shared or not.
    size_t spare_bytes() const {
        size_t n = 0;
        for (const auto& s : spares_)
            if (s) n += s->capacity();
        return n;
    }
    // The block appends go to: views of it are views of the live input.
    const std::vector<uint8_t>* block() const { return block_.get(); }

    // The caller expects to need `n` bytes from data() (an element it has
    // begun): growth stops there instead of doubling past it. Growth stays
    // at most doubling what is buffered, so a declared size never reserves.
    void expect(size_t n) { expected_ = n; }

private:
    using Block = std::shared_ptr<std::vector<uint8_t>>;
    static constexpr size_t kMinBlock = size_t(64) << 10;
    // Blocks kept aside while views may still hold them.
    static constexpr size_t kSpares = 2;

    // Everything is consumed: the block stays for the next unit, emptied in
    // place when nobody else sees it, else set aside for its views.
    void drained() {
        dropped_ += block_->size();
        head_ = 0;
        if (block_.use_count() == 1) {
            block_->clear();
        } else {
            set_aside(std::move(block_));
            block_.reset();
        }
    }

    // Ensures `n` more bytes can be appended without moving bytes a view holds.
    void make_room(size_t n) {
        if (!block_) {
            move_to(n, std::max(n, kMinBlock));
            return;
        }
        const size_t live = size();
        if (block_.use_count() == 1 && head_ != 0 && head_ >= live && live + n <= block_->capacity()) {
            // Nobody else sees the block and its consumed prefix outweighs
            // the rest: compact in place, which costs no more than what was
            // consumed since the last time, and keeps the bytes in use at
            // the front of the block, in pages already touched.
            std::memmove(block_->data(), block_->data() + head_, live);
            block_->resize(live);
            dropped_ += head_;
            head_ = 0;
        }
        if (n <= block_->capacity() - block_->size()) return;
        move_to(n, grown(live + n, n));
    }

    // Capacity for `need` live bytes, `n` of them being appended now:
    // doubled, but not past what is expected plus room for one more append
    // like this one, so that the append which completes the expected
    // element (and brings the start of the next) still fits. Once the
    // expected element is complete the caller acts on it, so an append
    // running past it gets just the room it needs.
    size_t grown(size_t need, size_t n) const {
        size_t cap = std::max(2 * need, kMinBlock);
        if (expected_ != 0) cap = expected_ >= need ? std::min(cap, expected_ + n) : need;
        return std::max(cap, need);
    }

    // Moves the unconsumed bytes into a block of at least `capacity` bytes
    // (room for `n` more at least): a spare nobody sees any more when one is
    // large enough, else a new one. A block left behind to its views is set
    // aside; one nobody sees (outgrown) is freed.
    void move_to(size_t n, size_t capacity) {
        const size_t live = size();
        capacity = std::max(capacity, live + n);
        Block next = take_spare(live + n);
        if (!next) {
            next = std::make_shared<std::vector<uint8_t>>();
            reserve_or_abort(*next, capacity);
        }
        if (block_) {
            next->insert(next->end(), block_->begin() + static_cast<std::ptrdiff_t>(head_), block_->end());
            dropped_ += head_;
            if (block_.use_count() > 1) set_aside(std::move(block_));
        }
        head_ = 0;
        block_ = std::move(next);
    }

    // The smallest spare of at least `need` bytes that no view holds,
    // emptied. When none is, the idle spares too small for it are freed
    // before a new block is made, so that they never add to a peak.
    Block take_spare(size_t need) {
        Block* best = nullptr;
        for (Block& s : spares_)
            if (s && s.use_count() == 1 && s->capacity() >= need && (!best || s->capacity() < (*best)->capacity()))
                best = &s;
        if (!best) {
            for (Block& s : spares_)
                if (s && s.use_count() == 1) s.reset();
            return nullptr;
        }
        Block out = std::move(*best);
        best->reset();
        out->clear();
        return out;
    }

    // Keeps `b` for reuse in place of a smaller spare; a block not kept is
    // left to its views (or freed when it has none).
    void set_aside(Block b) {
        Block* slot = &spares_[0];
        for (Block& s : spares_) {
            if (!s) {
                slot = &s;
                break;
            }
            if (s->capacity() < (*slot)->capacity()) slot = &s;
        }
        if (*slot && (*slot)->capacity() >= b->capacity()) return;
        *slot = std::move(b);
    }

    Block block_;
    size_t head_ = 0;
    uint64_t dropped_ = 0;
    size_t expected_ = 0;
    std::array<Block, kSpares> spares_;
};

}  // namespace vorla
