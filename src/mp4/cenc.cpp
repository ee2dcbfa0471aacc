#include "mp4/cenc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/byte_reader.h"
#include "base/fault.h"

namespace vorla {

namespace {

constexpr uint32_t kSchemeCenc = 0x63656e63;  // 'cenc'
constexpr uint32_t kSencSubsamples = 0x2;
// Entries that cost no payload bytes (no IV, no subsample table) carry
// nothing: a sample without an entry decrypts exactly as one with such an
// entry (constant IV, whole sample). So a count above this is cut rather
// than allocated; the cut entries would change nothing.
constexpr size_t kMaxFreeEntries = 1024;

// What the keystream is made from: CTR over zero bytes gives the keystream.
constexpr uint8_t kZeros[CencCipher::kKeystreamChunk] = {};

// dst[i] ^= src[i], sixteen bytes at a time.
void xor_into(uint8_t* dst, const uint8_t* src, size_t n) {
    typedef uint8_t Lane __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Lane a, b;
        std::memcpy(&a, dst + i, 16);
        std::memcpy(&b, src + i, 16);
        a ^= b;
        std::memcpy(dst + i, &a, 16);
    }
    for (; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

HeldKey::~HeldKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void DecryptionKey::set(std::span<const uint8_t, 16> key) {
    auto held = std::make_shared<HeldKey>();
    std::copy(key.begin(), key.end(), held->bytes.begin());
    held->id = next_id_++;
    held_ = std::move(held);
}

std::span<const uint8_t, 16> DecryptionKey::bytes() const {
    static constexpr std::array<uint8_t, 16> kNone{};
    return held_ ? std::span<const uint8_t, 16>(held_->bytes) : std::span<const uint8_t, 16>(kNone);
}

// OpenSSL keeps the position inside the current keystream block between
// updates, so consecutive protected ranges continue the same keystream; the
// 128-bit counter is incremented big-endian per block, wrapping at all ones.
void CencCipher::start(const HeldKey& key, const CounterBlock& counter) {
    if (!ctx_) {
        ctx_ = EVP_CIPHER_CTX_new();
        check(ctx_ != nullptr, "cipher context allocation failed");
    }
    const bool rekey = keyed_ != key.id || key.id == 0;
    int ok = rekey ? EVP_EncryptInit_ex(ctx_, EVP_aes_128_ctr(), nullptr, key.bytes.data(), counter.data())
                   : EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, counter.data());
    if (ok != 1) {
        wipe();
        raise_fault("AES-128-CTR initialisation failed");
    }
    keyed_ = key.id;
}

void CencCipher::apply(uint8_t* data, size_t n) {
    while (n > 0) {
        int step = int(std::min<size_t>(n, size_t(1) << 30));
        int out = 0;
        check(EVP_EncryptUpdate(ctx_, data, &out, data, step) == 1 && out == step,
              "AES-128-CTR update failed");
        data += step;
        n -= size_t(step);
    }
}

void CencCipher::apply_ranges(uint8_t* data, std::span<const Range> ranges) {
    size_t left = 0;  // keystream bytes still owed to the ranges
    for (const Range& r : ranges) left += r.length;
    size_t have = 0, used = 0;  // keystream bytes made, and taken
    for (const Range& r : ranges) {
        size_t done = 0;
        while (done < r.length) {
            if (used == have) {
                have = std::min(left, keystream_.size());
                int out = 0;
                check(EVP_EncryptUpdate(ctx_, keystream_.data(), &out, kZeros, int(have)) == 1 &&
                          out == int(have),
                      "AES-128-CTR update failed");
                left -= have;
                used = 0;
            }
            const size_t n = std::min(r.length - done, have - used);
            xor_into(data + r.offset + done, keystream_.data() + used, n);
            done += n;
            used += n;
        }
    }
}

// Freeing the context wipes the expanded key and the counter state.
void CencCipher::wipe() {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    keyed_ = 0;
    OPENSSL_cleanse(keystream_.data(), keystream_.size());
}

Subsample SencEntry::subsample(size_t k) const {
    ByteReader r(subsamples.subspan(6 * k, 6));
    Subsample s;
    s.clear_bytes = r.u16be();
    s.protected_bytes = r.u32be();
    return s;
}

SencEntry SencTable::operator[](size_t i) const {
    const size_t start = starts[i];
    const std::span<const uint8_t> all(bytes);
    SencEntry e;
    e.iv = all.subspan(start, iv_size);
    if (has_subsamples) {
        ByteReader r(all.subspan(start + iv_size));
        const size_t count = r.u16be();
        e.subsamples = all.subspan(start + iv_size + 2, 6 * count);
    }
    return e;
}

SencTable parse_senc(std::span<const uint8_t> payload, uint8_t per_sample_iv_size) {
    SencTable table;
    ByteReader r(payload);
    if (!r.has(8)) return table;
    uint32_t flags = r.u32be() & 0xFFFFFF;
    size_t count = r.u32be();
    table.iv_size = per_sample_iv_size;
    table.has_subsamples = (flags & kSencSubsamples) != 0;
    const size_t iv_size = per_sample_iv_size;

    // Never reserve more entries than the rest of the payload can describe;
    // entries that cost no bytes (all empty) are capped.
    const size_t min_cost = iv_size + (table.has_subsamples ? 2 : 0);
    const size_t capacity = min_cost == 0 ? kMaxFreeEntries : r.remaining() / min_cost;
    count = std::min(count, capacity);
    if (min_cost == 0) {
        table.starts.resize(count, 0);
        return table;
    }
    const std::span<const uint8_t> entries = payload.subspan(8);
    table.starts.reserve(count);
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t start = entries.size() - r.remaining();
        if (start > UINT32_MAX) break;
        if (!r.has(iv_size)) break;
        r.skip(iv_size);
        if (table.has_subsamples) {
            if (!r.has(2)) break;
            size_t n = r.u16be();
            if (!r.has(n * 6)) break;
            r.skip(n * 6);
        }
        table.starts.push_back(uint32_t(start));
        used = entries.size() - r.remaining();
    }
    table.bytes.assign(entries.begin(), entries.begin() + used);
    return table;
}

std::optional<CounterBlock> iv_to_counter_block(std::span<const uint8_t> iv) {
    if (iv.size() != 8 && iv.size() != 16) return std::nullopt;
    CounterBlock block{};
    std::copy(iv.begin(), iv.end(), block.begin());
    return block;
}

namespace {

// The protected ranges of `count` subsamples (`at(k)` gives one), decrypted
// in place with one keystream running across them.
template <class At>
DecryptResult decrypt_ranges(CencCipher& stream, const HeldKey& key, const CounterBlock& counter,
                             std::span<uint8_t> sample, size_t subsample_count, At&& at) {
    stream.start(key, counter);
    if (subsample_count == 0) {
        stream.apply(sample.data(), sample.size());
        return DecryptResult::Ok;
    }
    // The protected ranges in order, those that touch merged. A cipher call
    // costs about as much as a few hundred bytes of keystream, so runs of
    // short ranges share calls (apply_ranges) while a long range is
    // decrypted in place by one call of its own. A range outside the sample
    // ends the list; the ranges before it are still decrypted.
    constexpr size_t kBatch = 16;
    constexpr size_t kShortRange = 2048;
    CencCipher::Range batch[kBatch];
    size_t count = 0;
    DecryptResult result = DecryptResult::Ok;
    auto flush = [&] {
        if (count == 1)
            stream.apply(sample.data() + batch[0].offset, batch[0].length);
        else if (count > 1)
            stream.apply_ranges(sample.data(), std::span(batch, count));
        count = 0;
    };
    const uint64_t n = sample.size();
    uint64_t pos = 0;
    for (size_t k = 0; k < subsample_count; ++k) {
        const Subsample s = at(k);
        // pos <= n, so neither sum can overflow 64 bits.
        uint64_t start = pos + s.clear_bytes;
        uint64_t end = start + s.protected_bytes;
        if (end > n) {
            result = DecryptResult::RangeOutsideSample;
            break;
        }
        pos = end;
        if (s.protected_bytes == 0) continue;
        if (count > 0 && batch[count - 1].offset + batch[count - 1].length == start) {
            batch[count - 1].length += s.protected_bytes;
        } else {
            if (count == kBatch) flush();
            batch[count++] = {size_t(start), size_t(s.protected_bytes)};
        }
        if (batch[count - 1].length > kShortRange) {
            const CencCipher::Range last = batch[--count];
            flush();
            stream.apply(sample.data() + last.offset, last.length);
        }
    }
    flush();
    return result;
}

}  // namespace

DecryptResult cenc_decrypt_sample(std::span<const uint8_t, 16> key, const CounterBlock& counter,
                                  std::span<uint8_t> sample, std::span<const Subsample> subsamples) {
    HeldKey held;
    std::copy(key.begin(), key.end(), held.bytes.begin());
    CencCipher cipher;
    return cenc_decrypt_sample(cipher, held, counter, sample, subsamples);
}

DecryptResult cenc_decrypt_sample(CencCipher& stream, const HeldKey& key, const CounterBlock& counter,
                                  std::span<uint8_t> sample, std::span<const Subsample> subsamples) {
    return decrypt_ranges(stream, key, counter, sample, subsamples.size(),
                          [&](size_t k) { return subsamples[k]; });
}

DecryptResult cenc_decrypt_sample(CencCipher& stream, const HeldKey& key, const CounterBlock& counter,
                                  std::span<uint8_t> sample, const SencEntry& entry) {
    return decrypt_ranges(stream, key, counter, sample, entry.subsample_count(),
                          [&](size_t k) { return entry.subsample(k); });
}

DecryptResult decrypt_protected_sample(std::span<uint8_t> sample, std::span<const uint8_t, 16> key,
                                       const TrackProtection& protection, const SencEntry* entry) {
    HeldKey held;
    std::copy(key.begin(), key.end(), held.bytes.begin());
    CencCipher cipher;
    return decrypt_protected_sample(sample, cipher, held, protection, entry);
}

DecryptResult decrypt_protected_sample(std::span<uint8_t> sample, CencCipher& cipher, const HeldKey& key,
                                       const TrackProtection& protection, const SencEntry* entry) {
    if (protection.scheme_type != 0 && protection.scheme_type != kSchemeCenc)
        return DecryptResult::UnsupportedScheme;
    std::span<const uint8_t> iv = protection.constant_iv;
    if (entry && !entry->iv.empty()) iv = entry->iv;
    if (iv.empty()) return DecryptResult::NoIv;
    auto counter = iv_to_counter_block(iv);
    if (!counter) return DecryptResult::BadIvSize;
    return cenc_decrypt_sample(cipher, key, *counter, sample, entry ? *entry : SencEntry{});
}

}  // namespace vorla
