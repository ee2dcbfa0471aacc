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

bool SharedBytes::operator==(const SharedBytes& other) const {
    return std::ranges::equal(span(), other.span());
}

}  // namespace vorla
