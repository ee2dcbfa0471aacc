#include "base/shared_bytes.h"

#include <algorithm>

#include "base/fault.h"

namespace vorla {

SharedBytes SharedBytes::copy(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    std::vector<uint8_t> block;
    reserve_or_abort(block, bytes.size());
    block.assign(bytes.begin(), bytes.end());
    return adopt(std::move(block));
}

SharedBytes SharedBytes::adopt(std::vector<uint8_t>&& bytes) {
    if (bytes.empty()) return {};
    const size_t n = bytes.size();
    return view(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), 0, n);
}

SharedBytes SharedBytes::view(std::shared_ptr<const std::vector<uint8_t>> block, size_t offset,
                              size_t len) {
    SharedBytes out;
    if (len == 0) return out;
    check(block && offset <= block->size() && len <= block->size() - offset, "view outside block");
    out.block_ = std::move(block);
    out.offset_ = offset;
    out.len_ = len;
    return out;
}

SharedBytes SharedBytes::slice(size_t offset, size_t len) const {
    check(offset <= len_ && len <= len_ - offset, "slice outside view");
    if (len == 0) return {};
    SharedBytes out = *this;
    out.offset_ += offset;
    out.len_ = len;
    return out;
}

SharedBytes SharedArena::copy(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (!block_ || block_->capacity() - block_->size() < bytes.size()) {
        // Views hold the old block; the bytes they cover never move.
        block_ = std::make_shared<std::vector<uint8_t>>();
        reserve_or_abort(*block_, std::max(bytes.size(), next_capacity_));
        next_capacity_ = std::min(2 * next_capacity_, size_t(4) << 20);
    }
    const size_t at = block_->size();
    block_->insert(block_->end(), bytes.begin(), bytes.end());
    return SharedBytes::view(block_, at, bytes.size());
}

bool SharedBytes::operator==(const SharedBytes& other) const {
    return std::ranges::equal(span(), other.span());
}

}  // namespace vorla
