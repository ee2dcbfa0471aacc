#include "base/shared_bytes.h"

#include <algorithm>

namespace vorla {

SharedBytes SharedBytes::copy(std::span<const uint8_t> bytes) {
    SharedBytes out;
    if (!bytes.empty())
        out.block_ = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    return out;
}

SharedBytes SharedBytes::adopt(std::vector<uint8_t>&& bytes) {
    SharedBytes out;
    if (!bytes.empty())
        out.block_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    return out;
}

bool SharedBytes::operator==(const SharedBytes& other) const {
    return std::ranges::equal(span(), other.span());
}

}  // namespace vorla
