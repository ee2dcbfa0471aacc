// Bytes of the input queue (base/byte_queue.h) kept alive for a queued unit
// without a copy: one piece, or several pieces in input order, each a view
// of one input segment. A unit that crosses a segment's end is copied out
// once, when it is polled: into the caller's block, or gathered into a
// block of the system allocator that the C interface hands over as it
// stands.
//
// A value is as small as a SharedBytes plus one pointer; the list of
// further pieces exists only for bytes in several segments.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <source_location>
#include <span>
#include <utility>
#include <vector>

#include "base/fault.h"
#include "base/shared_bytes.h"

namespace vorla {

class QueuedBytes {
public:
    QueuedBytes() = default;
    explicit QueuedBytes(SharedBytes one) : first_(std::move(one)) {}
    QueuedBytes(const QueuedBytes& other)
        : first_(other.first_), rest_(other.rest_ ? std::make_unique<Pieces>(*other.rest_) : nullptr) {}
    QueuedBytes& operator=(const QueuedBytes& other) {
        if (this != &other) *this = QueuedBytes(other);
        return *this;
    }
    QueuedBytes(QueuedBytes&&) noexcept = default;
    QueuedBytes& operator=(QueuedBytes&&) noexcept = default;

    size_t size() const { return rest_ ? rest_->back().start + rest_->back().bytes.size() : first_.size(); }
    bool empty() const { return first_.empty(); }
    // Whether the bytes are one piece; span() is then the bytes.
    bool contiguous() const { return !rest_; }
    std::span<const uint8_t> span(std::source_location w = std::source_location::current()) const {
        check(contiguous(), "span of bytes in several segments", w);
        return first_.span();
    }
    size_t pieces() const { return empty() ? 0 : 1 + (rest_ ? rest_->size() : 0); }

    uint8_t operator[](size_t i) const {
        check(i < size(), "byte outside queued bytes");
        if (i < first_.size()) return first_.data()[i];
        const Piece& p = *piece_holding(i);
        return p.bytes.data()[i - p.start];
    }

    // Calls f(span) for each contiguous piece of [offset, offset + len), in order.
    template <class F>
    void for_each_piece(size_t offset, size_t len, F&& f) const {
        for_each_view(offset, len, [&](const SharedBytes& piece, size_t at, size_t n) {
            f(piece.span().subspan(at, n));
        });
    }

    // Copies `len` bytes from `offset` to `dst`.
    void copy_to(size_t offset, size_t len, uint8_t* dst,
                 std::source_location w = std::source_location::current()) const {
        check(offset <= size() && len <= size() - offset, "copy outside queued bytes", w);
        for_each_piece(offset, len, [&](std::span<const uint8_t> piece) {
            std::memcpy(dst, piece.data(), piece.size());
            dst += piece.size();
        });
    }
    void copy_to(uint8_t* dst) const { copy_to(0, size(), dst); }

    // A view of `len` bytes at `offset` of these, sharing their segments.
    QueuedBytes slice(size_t offset, size_t len,
                      std::source_location w = std::source_location::current()) const {
        check(offset <= size() && len <= size() - offset, "slice outside queued bytes", w);
        QueuedBytes out;
        for_each_view(offset, len, [&](const SharedBytes& piece, size_t at, size_t n) {
            out.push(piece.slice(at, n));
        });
        return out;
    }

    // The bytes as one SharedBytes: the piece itself when there is one, else
    // gathered once into a block from the system allocator, which the C
    // interface then hands to the caller as it stands.
    SharedBytes to_shared() const& { return contiguous() ? first_ : gathered(); }
    SharedBytes to_shared() && { return contiguous() ? std::move(first_) : gathered(); }
    // The bytes copied into a block of their own, which holds no segment
    // (for what outlives the unit: a stream's configuration).
    SharedBytes copy() const { return contiguous() ? SharedBytes::copy(first_.span()) : gathered(); }

    // Adds `more`, the bytes that follow these in the input.
    void append(const QueuedBytes& more) {
        more.for_each_view(0, more.size(), [&](const SharedBytes& piece, size_t at, size_t n) {
            push(piece.slice(at, n));
        });
    }

    // Adds one piece after the others (joined to the last one when it
    // continues it in the same segment).
    void push(SharedBytes piece) {
        if (piece.empty()) return;
        if (first_.empty()) {
            first_ = std::move(piece);
            return;
        }
        if ((rest_ ? rest_->back().bytes : first_).extend(piece)) return;
        const size_t start = size();
        if (!rest_) rest_ = std::make_unique<Pieces>();
        rest_->push_back({start, std::move(piece)});
    }

private:
    struct Piece {
        size_t start = 0;  // offset of the piece in these bytes
        SharedBytes bytes;
    };
    using Pieces = std::vector<Piece>;

    // The piece of rest_ holding byte `i` (i >= first_.size()).
    Pieces::const_iterator piece_holding(size_t i) const {
        auto it = std::upper_bound(rest_->begin(), rest_->end(), i,
                                   [](size_t at, const Piece& p) { return at < p.start; });
        return --it;
    }

    // Calls f(piece, at, n) for each piece of [offset, offset + len): `n`
    // bytes from `at` of that piece's view.
    template <class F>
    void for_each_view(size_t offset, size_t len, F&& f) const {
        if (len == 0) return;
        if (offset < first_.size()) {
            const size_t n = std::min(len, first_.size() - offset);
            f(first_, offset, n);
            offset += n;
            len -= n;
        }
        if (len == 0) return;
        for (auto it = piece_holding(offset); len > 0; ++it) {
            const size_t at = offset - it->start;
            const size_t n = std::min(len, it->bytes.size() - at);
            f(it->bytes, at, n);
            offset += n;
            len -= n;
        }
    }

    SharedBytes gathered() const {
        MallocBytes block;
        block.reserve(size());
        for_each_piece(0, size(), [&](std::span<const uint8_t> piece) { block.append(piece); });
        return SharedBytes::adopt(std::move(block));
    }

    SharedBytes first_;
    std::unique_ptr<Pieces> rest_;  // null unless the bytes lie in several segments
};

}  // namespace vorla
