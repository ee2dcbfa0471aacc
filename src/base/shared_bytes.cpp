/*
 * Implements the owned allocator block and the shared views declared in the header. MallocBytes
 * grows through realloc by doubling and can give up its block. SharedBytes::adopt wraps such a
 * block in a shared_ptr whose MallocRelease deleter frees it unless release_malloc has marked it
 * taken, so the sole holder starting at the block's start gets the raw block back without a copy.
 * Adopted vectors and slices share one reference-counted block_.
 */
#include "base/shared_bytes.h"

#include <algorithm>
#include <cstdlib>

#include "base/fault.h"

namespace vorla {

namespace {

// The deleter of a block adopted from MallocBytes; `taken` once the block
// was handed over, so the last release leaves it alone.
struct MallocRelease {
    bool taken = false;
    void operator()(uint8_t* data) const {
        if (!taken) std::free(data);
    }
};

}  // namespace

MallocBytes::~MallocBytes() { std::free(data_); }

void MallocBytes::reserve(size_t n) {
    if (n <= capacity_) return;
    check_capacity(n);
    void* moved = std::realloc(data_, n);
    if (!moved) abort_out_of_memory(n);
    if (moved != data_) advise_large_block(moved, n);
    data_ = static_cast<uint8_t*>(moved);
    capacity_ = n;
}

void MallocBytes::grow(size_t more) {
    // The sum is checked before it is formed: when size_ + more would wrap, UINT64_MAX goes to
    // check_capacity instead of a small wrapped value.
    check_capacity(more > SIZE_MAX - size_ ? UINT64_MAX : uint64_t(size_) + more);
    const size_t need = size_ + more;
    // The larger of the need and double the capacity, capped at kMaxCapacity: capacity 64 with
    // size 60 plus 10 more reserves 128; from capacity 0, 10 more reserves exactly 10.
    reserve(std::max(need, capacity_ > kMaxCapacity / 2 ? size_t(kMaxCapacity) : 2 * capacity_));
}

void MallocBytes::shrink_to_fit() {
    if (size_ == capacity_) return;
    // With no bytes the block is freed rather than reallocated to size 0, leaving data_ null as in
    // a fresh value.
    if (size_ == 0) {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
        return;
    }
    // Shrinking in place never fails in practice; if it does, the block
    // stays as it is.
    if (void* trimmed = std::realloc(data_, size_)) {
        data_ = static_cast<uint8_t*>(trimmed);
        capacity_ = size_;
    }
}

uint8_t* MallocBytes::release() {
    uint8_t* out = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
}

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

SharedBytes SharedBytes::adopt(MallocBytes&& bytes) {
    if (bytes.empty()) return {};
    const size_t n = bytes.size();
    SharedBytes out;
    // data_ is read before release(), which nulls it.
    out.data_ = bytes.data();
    out.block_ = std::shared_ptr<uint8_t>(bytes.release(), MallocRelease{});
    out.len_ = n;
    return out;
}

SharedBytes SharedBytes::view(std::shared_ptr<const std::vector<uint8_t>> block, size_t offset,
                              size_t len) {
    SharedBytes out;
    // A zero-length view holds no block, so the offset is not checked then.
    if (len == 0) return out;
    check(block && offset <= block->size() && len <= block->size() - offset, "view outside block");
    out.data_ = block->data() + offset;
    out.block_ = std::move(block);
    out.len_ = len;
    return out;
}

SharedBytes SharedBytes::slice(size_t offset, size_t len) const {
    check(offset <= len_ && len <= len_ - offset, "slice outside view");
    if (len == 0) return {};
    SharedBytes out = *this;
    out.data_ += offset;
    out.len_ = len;
    return out;
}

uint8_t* SharedBytes::release_malloc() {
    // Only a sole holder that starts at the block qualifies; vector-backed blocks fail get_deleter
    // below.
    if (block_.use_count() != 1 || data_ != block_.get()) return nullptr;
    auto* release = std::get_deleter<MallocRelease>(block_);
    if (!release) return nullptr;
    // Set before the reset below drops the last reference: the deleter then runs, sees taken and
    // leaves the block to the caller.
    release->taken = true;
    uint8_t* out = const_cast<uint8_t*>(data_);
    *this = SharedBytes();
    return out;
}

bool SharedBytes::operator==(const SharedBytes& other) const {
    // Compares bytes, not blocks: equal bytes in different blocks compare equal.
    return std::ranges::equal(span(), other.span());
}

}  // namespace vorla
