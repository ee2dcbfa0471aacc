// Drives `senc` parsing and sample decryption with hostile tables: byte 0
// picks the per-sample IV size, byte 1 the split between the `senc` payload
// and the sample; every entry then decrypts a copy of the sample. The parsed
// table stays bounded by the payload's size.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mp4/cenc.h"
#include "support/alloc_counter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static constexpr uint8_t kIvSizes[] = {0, 8, 16, 12};
    const uint8_t iv_size = kIvSizes[data[0] & 3];
    size_t split = 2 + (size - 2) * data[1] / 255;
    std::span<const uint8_t> payload(data + 2, split - 2);
    fuzz::AllocBound bound("cenc");
    auto entries = vorla::parse_senc(payload, iv_size);
    bound.check(payload.size());

    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    vorla::TrackProtection protection;
    protection.is_protected = true;
    protection.per_sample_iv_size = iv_size;
    if (data[0] & 4) protection.constant_iv.assign(data[0] & 8 ? 16 : 8, 0xA5);
    for (size_t i = 0; i <= entries.size() && i < 8; ++i) {
        std::vector<uint8_t> sample(data + split, data + size);
        std::optional<vorla::SencEntry> entry;
        if (i < entries.size()) entry = entries[i];
        vorla::decrypt_protected_sample(sample, key, protection, entry ? &*entry : nullptr);
    }
    return 0;
}
