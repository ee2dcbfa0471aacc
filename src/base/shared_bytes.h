// Immutable, reference-counted byte buffer shared by packets and stream
// descriptions. Cloning shares the bytes; the last holder frees them.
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

    const uint8_t* data() const { return block_ ? block_->data() : nullptr; }
    size_t size() const { return block_ ? block_->size() : 0; }
    bool empty() const { return size() == 0; }
    std::span<const uint8_t> span() const { return {data(), size()}; }

    bool operator==(const SharedBytes& other) const;

private:
    std::shared_ptr<const std::vector<uint8_t>> block_;
};

}  // namespace vorla
