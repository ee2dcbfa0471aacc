// Input bytes pushed by the caller and not yet consumed, kept in segments of
// one fixed size (kSegment) so that queued units hold views of their bytes
// (`share`) instead of copies, and so that holding more input never moves
// what is held already: each pushed byte is copied once, into the segment
// it lands in, and stays there until the last view of it goes.
//
// Every segment but the last is full, so a position of the input names its
// segment by division. A unit that crosses a segment's end is a view of
// several segments (`QueuedBytes`), copied out once when it is polled, as
// every unit is. A reader that needs a stretch of input contiguous (a box or
// page header, a metadata box it parses) reads it with `read`: straight from
// the segment when it lies in one, else gathered into the queue's window.
//
// Segments are recycled, not freed: a segment whose bytes are all consumed
// goes to a free list (or, while views still hold it, aside until they are
// gone), so a reader in its steady state writes every unit into memory it
// already touched. The free list keeps no more segments than the queue has
// held at once (its working set: the largest unit it waited for, and a
// push) and never more than kMaxSpares. So the memory a queue holds is the
// segments covering its unconsumed input, the segments views still hold,
// and that bounded list; `clear()` and the destructor release what nobody
// else holds. Nothing is ever reserved from a size the input declares.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/fault.h"
#include "base/queued_bytes.h"
#include "base/shared_bytes.h"

namespace vorla {

class ByteQueue {
public:
    // The size of every segment.
    static constexpr size_t kSegment = size_t(64) << 10;
    // The most idle segments kept for reuse, and the most consumed ones
    // kept aside for reuse once their views are gone.
    static constexpr size_t kMaxSpares = 64;

    void append(std::span<const uint8_t> bytes) {
        release_window();
        while (!bytes.empty()) {
            if (segs_.empty() || segs_.back()->size() == kSegment) add_segment();
            std::vector<uint8_t>& tail = *segs_.back();
            const size_t n = std::min(bytes.size(), kSegment - tail.size());
            tail.insert(tail.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
            bytes = bytes.subspan(n);
            size_ += n;
        }
        settle();
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Total bytes consumed since creation: the stream position of the first
    // unconsumed byte.
    uint64_t consumed_total() const { return dropped_ + head_; }

    // The `len` bytes at `offset` of the unconsumed input, contiguous:
    // straight out of the segment holding them, or gathered into the
    // window when they cross a segment's end. Valid until the queue changes
    // or reads again.
    std::span<const uint8_t> read(size_t offset, size_t len,
                                  std::source_location w = std::source_location::current()) {
        check(offset <= size_ && len <= size_ - offset, "read past end of queue", w);
        if (len == 0) return {};
        const auto [seg, in] = locate(offset);
        // Bytes up to a segment's end lie in that segment (they are there).
        if (len <= kSegment - in) [[likely]]
            return {segs_[seg]->data() + in, len};
        return gather(offset, len, w);
    }
    // Up to `len` bytes at `offset`: as many of them as are buffered.
    std::span<const uint8_t> peek(size_t offset, size_t len) {
        if (offset >= size_) return {};
        return read(offset, std::min(len, size_ - offset));
    }

    // Copies the `len` bytes at `offset` to `dst`.
    void copy_to(size_t offset, size_t len, uint8_t* dst,
                 std::source_location w = std::source_location::current()) const {
        check(offset <= size_ && len <= size_ - offset, "copy past end of queue", w);
        for_each_piece(offset, len, [&](std::span<const uint8_t> piece) {
            std::memcpy(dst, piece.data(), piece.size());
            dst += piece.size();
        });
    }

    // Calls f(span) for each contiguous piece of [offset, offset + len).
    template <class F>
    void for_each_piece(size_t offset, size_t len, F&& f) const {
        if (len == 0) return;
        auto [seg, in] = locate(offset);
        while (len > 0) {
            const std::vector<uint8_t>& s = *segs_[seg];
            const size_t n = std::min(len, s.size() - in);
            f(std::span<const uint8_t>(s.data() + in, n));
            len -= n;
            ++seg;
            in = 0;
        }
    }

    // The `len` bytes at `offset` as one SharedBytes: a view of the segment
    // holding them, or, when they cross a segment's end, gathered once into
    // a malloc'd block (which the C interface hands over as it stands).
    SharedBytes shared(size_t offset, size_t len,
                       std::source_location w = std::source_location::current()) const {
        check(offset <= size_ && len <= size_ - offset, "share past end of queue", w);
        if (len == 0) return {};
        const auto [seg, in] = locate(offset);
        if (len <= kSegment - in) [[likely]]
            return SharedBytes::view(segs_[seg], in, len);
        return gathered(offset, len, w);
    }

    // A view of `len` bytes at `offset`, sharing the segments that hold them.
    QueuedBytes share(size_t offset, size_t len,
                      std::source_location w = std::source_location::current()) const {
        check(offset <= size_ && len <= size_ - offset, "share past end of queue", w);
        QueuedBytes out;
        if (len == 0) return out;
        auto [seg, in] = locate(offset);
        while (len > 0) {
            const Block& s = segs_[seg];
            const size_t n = std::min(len, s->size() - in);
            out.push(SharedBytes::view(s, in, n));
            len -= n;
            ++seg;
            in = 0;
        }
        return out;
    }

    void consume(size_t n, std::source_location w = std::source_location::current()) {
        check(n <= size_, "consume past end of queue", w);
        if (n == 0) return;
        release_window();
        head_ += n;
        size_ -= n;
        settle();
    }

    // Drops every byte and releases every segment the queue holds (views
    // keep theirs): for a reader that will read nothing more.
    void clear() {
        dropped_ = consumed_total() + size_;
        head_ = 0;
        size_ = 0;
        segs_.clear();
        spares_.clear();
        aside_.clear();
        std::vector<uint8_t>().swap(window_);
        peak_ = 0;
    }

    // Bytes of the segments that hold unconsumed input, and of the window.
    size_t held() const { return segs_.size() * kSegment + window_.capacity(); }
    // Bytes of the consumed segments kept for reuse, held by views or not.
    size_t spare_bytes() const { return (spares_.size() + aside_.size()) * kSegment; }
    // Segments this queue has allocated: fresh memory, where reuse failed.
    uint64_t segments_made() const { return made_; }
    // The segment appends go to (nullptr when none): views of it are views
    // of the live input.
    const void* tail_segment() const { return segs_.empty() ? nullptr : segs_.back().get(); }

private:
    using Block = std::shared_ptr<std::vector<uint8_t>>;

    // The segment holding byte `offset` of the unconsumed input, and where
    // in it: every segment but the last is full.
    std::pair<size_t, size_t> locate(size_t offset) const {
        const size_t at = head_ + offset;
        return {at / kSegment, at % kSegment};
    }

    // Retires segments whose bytes are all consumed. The last one stays the
    // one appends go to: emptied when nobody else sees it, else written on
    // past the bytes its views hold.
    void settle() {
        // The first segment still holds unconsumed bytes: nothing to do.
        if (head_ < kSegment && size_ != 0) [[likely]]
            return;
        while (!segs_.empty() && head_ >= segs_.front()->size()) {
            if (segs_.size() == 1) {
                if (segs_.front().use_count() == 1) {
                    dropped_ += head_;
                    head_ = 0;
                    segs_.front()->clear();
                }
                return;
            }
            head_ -= kSegment;
            dropped_ += kSegment;
            retire(std::move(segs_.front()));
            segs_.pop_front();
        }
    }

    // Keeps a consumed segment for reuse: idle, or aside until its views
    // are gone (the oldest of too many left to its views).
    void retire(Block b) {
        if (b.use_count() == 1) {
            keep_idle(std::move(b));
            return;
        }
        if (aside_.size() == kMaxSpares) aside_.pop_front();
        aside_.push_back(std::move(b));
    }

    // An idle segment joins the free list unless that holds enough.
    void keep_idle(Block b) {
        if (spares_.size() < std::min(peak_, kMaxSpares)) spares_.push_back(std::move(b));
    }

    // Appends a segment to write to: an idle one (set aside segments whose
    // views are gone become idle first), else a new one.
    void add_segment() {
        for (size_t i = 0; i < aside_.size();) {
            if (aside_[i].use_count() == 1) {
                keep_idle(std::move(aside_[i]));
                aside_.erase(aside_.begin() + std::ptrdiff_t(i));
            } else {
                ++i;
            }
        }
        Block b;
        if (!spares_.empty()) {
            b = std::move(spares_.back());
            spares_.pop_back();
            b->clear();
        } else {
            b = std::make_shared<std::vector<uint8_t>>();
            reserve_or_abort(*b, kSegment);
            ++made_;
        }
        segs_.push_back(std::move(b));
        peak_ = std::max(peak_, segs_.size());
    }

    // shared() of bytes that cross a segment's end.
    [[gnu::noinline]] SharedBytes gathered(size_t offset, size_t len, std::source_location w) const {
        return share(offset, len, w).to_shared();
    }

    // read() of bytes that cross a segment's end: gathered into the window.
    [[gnu::noinline]] std::span<const uint8_t> gather(size_t offset, size_t len, std::source_location w) {
        release_window();
        reserve_or_abort(window_, len, w);
        window_.resize(len);
        copy_to(offset, len, window_.data());
        return window_;
    }

    // A window larger than a segment is not kept past its use.
    void release_window() {
        if (window_.capacity() > kSegment) std::vector<uint8_t>().swap(window_);
    }

    std::deque<Block> segs_;
    size_t head_ = 0;   // consumed bytes of the first segment
    size_t size_ = 0;   // unconsumed bytes
    uint64_t dropped_ = 0;  // bytes of segments no longer held, and cleared input
    std::vector<Block> spares_;  // idle
    std::deque<Block> aside_;    // consumed, views still hold them
    size_t peak_ = 0;  // the most segments held at once
    uint64_t made_ = 0;
    std::vector<uint8_t> window_;
};

}  // namespace vorla
