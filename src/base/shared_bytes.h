// Immutable, reference-counted bytes shared by packets, stream descriptions
// and the input still owed to queued packets. A value is a view of one
// block: the whole of it, or a slice that keeps the block alive. Cloning or
// slicing shares the bytes; the last holder frees the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vorla {

class SharedBytes {
public:
    // The empty value owns no memory.
    SharedBytes() = default;

    static SharedBytes copy(std::span<const uint8_t> bytes);
    static SharedBytes copy(const uint8_t* data, size_t len) { return copy({data, len}); }
    // Takes over a vector the library built itself; the bytes are not copied.
    static SharedBytes adopt(std::vector<uint8_t>&& bytes);
    // A view of `len` bytes at `offset` of a block whose bytes in that range
    // never change again (the block may still grow past them).
    static SharedBytes view(std::shared_ptr<const std::vector<uint8_t>> block, size_t offset, size_t len);

    const uint8_t* data() const { return block_ ? block_->data() + offset_ : nullptr; }
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    std::span<const uint8_t> span() const { return {data(), size()}; }
    // A view of `len` bytes at `offset` of this one, sharing the block.
    SharedBytes slice(size_t offset, size_t len) const;
    // The block this value keeps alive (nullptr when empty).
    const std::vector<uint8_t>* block() const { return block_.get(); }

    bool operator==(const SharedBytes& other) const;

private:
    std::shared_ptr<const std::vector<uint8_t>> block_;
    size_t offset_ = 0;
    size_t len_ = 0;
};

// Copies small byte ranges into shared blocks that fill up in turn, so that
// many short-lived views of a large block can move out into a compact one.
class SharedArena {
public:
    SharedBytes copy(std::span<const uint8_t> bytes);

private:
    std::shared_ptr<std::vector<uint8_t>> block_;
    size_t next_capacity_ = size_t(64) << 10;
};

}  // namespace vorla
