// Immutable, reference-counted bytes shared by packets, stream descriptions
// and the input still owed to queued packets. A value is a view of one
// block: the whole of it, or a slice that keeps the block alive. Cloning or
// slicing shares the bytes; the last holder frees the block.
//
// A block may also come from the system allocator (`MallocBytes`, adopted
// without a copy). Its only holder can take it back whole
// (`release_malloc`), so a payload the library assembled there is handed
// to the caller, who frees it with free(), as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vorla {

// One growable block from the system allocator with one owner: the form in
// which a reader assembles a payload it will hand to the caller. Appends
// grow it by doubling; nothing is reserved that the caller did not ask for.
class MallocBytes {
public:
    MallocBytes() = default;
    MallocBytes(MallocBytes&& other) noexcept { swap(other); }
    MallocBytes& operator=(MallocBytes&& other) noexcept {
        MallocBytes(std::move(other)).swap(*this);
        return *this;
    }
    ~MallocBytes();

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

    // Room for `n` bytes in all; never shrinks.
    void reserve(size_t n);
    // Appends, doubling the capacity when the bytes do not fit.
    void append(std::span<const uint8_t> bytes) {
        if (bytes.size() > capacity_ - size_) grow(bytes.size());
        if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    // Gives the unused capacity back to the allocator.
    void shrink_to_fit();
    // The block, now the caller's to free (nullptr when none was allocated);
    // this value is empty afterwards.
    uint8_t* release();

private:
    void grow(size_t more);
    void swap(MallocBytes& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

class SharedBytes {
public:
    // The empty value owns no memory.
    SharedBytes() = default;

    static SharedBytes copy(std::span<const uint8_t> bytes);
    static SharedBytes copy(const uint8_t* data, size_t len) { return copy({data, len}); }
    // Takes over a vector the library built itself; the bytes are not copied.
    static SharedBytes adopt(std::vector<uint8_t>&& bytes);
    // Takes over a block from the system allocator; the bytes are not copied.
    static SharedBytes adopt(MallocBytes&& bytes);
    // A view of `len` bytes at `offset` of a block whose bytes in that range
    // never change or move again (the block may still grow past them within
    // its capacity).
    static SharedBytes view(std::shared_ptr<const std::vector<uint8_t>> block, size_t offset, size_t len);

    const uint8_t* data() const { return data_; }
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    std::span<const uint8_t> span() const { return {data(), size()}; }
    // A view of `len` bytes at `offset` of this one, sharing the block.
    SharedBytes slice(size_t offset, size_t len) const;
    // The block this value keeps alive (nullptr when empty).
    const void* block() const { return block_.get(); }

    // When this value is the only holder of a block adopted from a
    // MallocBytes and begins at its start: the block, now the caller's to
    // free with free() (its first size() bytes are this value's), and this
    // value is empty. nullptr otherwise, and nothing changes.
    uint8_t* release_malloc();

    // When `next` is a view of the same block starting where this one
    // ends: this view now covers both, and true. False otherwise, and
    // nothing changes.
    bool extend(const SharedBytes& next) {
        if (block_ != next.block_ || data_ + len_ != next.data_) return false;
        len_ += next.len_;
        return true;
    }

    bool operator==(const SharedBytes& other) const;

private:
    // A vector or a malloc'd block; data_ points into it. The bytes a value
    // covers never move while it holds them.
    std::shared_ptr<const void> block_;
    const uint8_t* data_ = nullptr;
    size_t len_ = 0;
};

}  // namespace vorla
