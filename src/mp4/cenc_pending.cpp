// TEMPORARY: weak stand-ins so the reader links before the decryption layer
// (cenc.cpp) lands; its strong definitions replace these. Remove on merge.
#include <cstring>

#include "mp4/cenc.h"

namespace vorla {

[[gnu::weak]] DecryptionKey::~DecryptionKey() { clear(); }
[[gnu::weak]] void DecryptionKey::set(std::span<const uint8_t, 16> key) {
    std::memcpy(key_.data(), key.data(), 16);
    set_ = true;
}
[[gnu::weak]] void DecryptionKey::clear() {
    volatile uint8_t* p = key_.data();
    for (size_t i = 0; i < key_.size(); ++i) p[i] = 0;
    set_ = false;
}
[[gnu::weak]] std::vector<SencEntry> parse_senc(std::span<const uint8_t>, uint8_t) { return {}; }
[[gnu::weak]] DecryptResult decrypt_protected_sample(std::span<uint8_t>, std::span<const uint8_t, 16>,
                                                     const TrackProtection&, const SencEntry*) {
    return DecryptResult::NoIv;
}

}  // namespace vorla
