// Common encryption ('cenc'): AES-128-CTR sample decryption with optional
// subsamples, and the per-sample data of `senc` boxes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct evp_cipher_ctx_st;

namespace vorla {

// One subsample: a clear prefix followed by a protected range.
struct Subsample {
    uint32_t protected_bytes = 0;
    uint16_t clear_bytes = 0;
};

// Per-sample data from a `senc` box: views of the bytes its table keeps.
struct SencEntry {
    std::span<const uint8_t> iv;          // empty when the per-sample IV size is 0
    std::span<const uint8_t> subsamples;  // 6 bytes each (clear u16, protected u32); empty when none

    size_t subsample_count() const { return subsamples.size() / 6; }
    Subsample subsample(size_t k) const;
};

// The entries of one `senc`: the box's entry bytes, kept once, and where each
// entry starts in them. A few bytes per entry, whatever the entries hold.
struct SencTable {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> starts;  // per entry: offset of its IV in `bytes`
    uint8_t iv_size = 0;
    bool has_subsamples = false;

    size_t size() const { return starts.size(); }
    bool empty() const { return starts.empty(); }
    SencEntry operator[](size_t i) const;
};

// From a track's `tenc` (and `schm`).
struct TrackProtection {
    std::vector<uint8_t> constant_iv;  // 0, 8 or 16 bytes
    std::array<uint8_t, 16> kid{};     // kept, never compared
    bool is_protected = false;
    uint8_t per_sample_iv_size = 0;
    uint32_t scheme_type = 0;  // four-cc from `schm`, 0 when absent
    // False for a protected entry whose `tenc` is missing or unreadable (too
    // short, no IV source, a constant IV neither 8 nor 16 bytes long): its
    // samples can never be decrypted, and come out marked discarded.
    bool readable = true;
};

using CounterBlock = std::array<uint8_t, 16>;

// Outcome of decrypting one sample.
enum class DecryptResult : uint8_t {
    Ok = 0xFF,                 // decrypted (or nothing to decrypt)
    RangeOutsideSample = 0,    // a subsample range does not fit the sample
    BadIvSize = 2,             // the IV to use is neither 8 nor 16 bytes
    NoIv = 3,                  // no IV source for a protected sample
    UnsupportedScheme = 4,     // a scheme other than counter-mode 'cenc'
};

// One 16-byte AES key as the demuxer and the packets queued under it hold
// it: wiped when its last holder lets go. `id` tells keys of one demuxer
// apart (a new key has a new id).
struct HeldKey {
    std::array<uint8_t, 16> bytes{};
    uint64_t id = 0;
    HeldKey() = default;
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;
    ~HeldKey();
};

// The key of a demuxer. Packets queued while it is set share it, so a key
// set or cleared later does not change them; its bytes are never printed.
class DecryptionKey {
public:
    DecryptionKey() = default;
    DecryptionKey(const DecryptionKey&) = delete;
    DecryptionKey& operator=(const DecryptionKey&) = delete;

    void set(std::span<const uint8_t, 16> key);
    void clear() { held_.reset(); }
    bool is_set() const { return held_ != nullptr; }
    // The key bytes; all zero when none is set.
    std::span<const uint8_t, 16> bytes() const;
    // What a packet queued now is decrypted with (nullptr: no key).
    const std::shared_ptr<const HeldKey>& shared() const { return held_; }

private:
    std::shared_ptr<const HeldKey> held_;
    uint64_t next_id_ = 1;
};

// The AES-128-CTR context of one demuxer, created on first use. The key
// schedule is installed only when a sample's key differs from the last one;
// every other sample only sets its IV. `wipe` frees the context with its
// expanded key and clears the keystream it holds.
class CencCipher {
public:
    CencCipher() = default;
    ~CencCipher() { wipe(); }
    CencCipher(const CencCipher&) = delete;
    CencCipher& operator=(const CencCipher&) = delete;

    void start(const HeldKey& key, const CounterBlock& counter);
    // XORs the keystream into `n` bytes, continuing where the last call ended.
    void apply(uint8_t* data, size_t n);
    // The same over the ranges [offset, offset + length) of `data`, one
    // keystream across them, as if `apply` ran on each in turn: the
    // keystream of all of them comes from one cipher call per
    // kKeystreamChunk bytes instead of one call per range.
    struct Range {
        size_t offset = 0;
        size_t length = 0;
    };
    void apply_ranges(uint8_t* data, std::span<const Range> ranges);
    void wipe();
    // Id of the key the context holds, 0 when none.
    uint64_t keyed() const { return keyed_; }

    static constexpr size_t kKeystreamChunk = 4096;

private:
    ::evp_cipher_ctx_st* ctx_ = nullptr;
    uint64_t keyed_ = 0;
    std::array<uint8_t, kKeystreamChunk> keystream_{};
};

// Reads a `senc` payload (after the box header). Never fails: malformed
// content gives fewer entries; no reservation exceeds what the bytes hold.
SencTable parse_senc(std::span<const uint8_t> payload, uint8_t per_sample_iv_size);

// 8 bytes -> IV || 0^64; 16 bytes -> IV; other lengths -> nullopt.
std::optional<CounterBlock> iv_to_counter_block(std::span<const uint8_t> iv);

// Decrypts the whole sample (no subsamples) or its protected ranges in
// place; one keystream runs continuously across the protected ranges.
DecryptResult cenc_decrypt_sample(std::span<const uint8_t, 16> key, const CounterBlock& counter,
                                  std::span<uint8_t> sample, std::span<const Subsample> subsamples);

// The same with the demuxer's context; the subsamples as records or as a
// `senc` entry stores them.
DecryptResult cenc_decrypt_sample(CencCipher& cipher, const HeldKey& key, const CounterBlock& counter,
                                  std::span<uint8_t> sample, std::span<const Subsample> subsamples);
DecryptResult cenc_decrypt_sample(CencCipher& cipher, const HeldKey& key, const CounterBlock& counter,
                                  std::span<uint8_t> sample, const SencEntry& subsamples);

// Chooses IV and subsamples for one protected sample (a `senc` entry when
// there is one, else the track's constant IV) and decrypts it in place.
DecryptResult decrypt_protected_sample(std::span<uint8_t> sample, std::span<const uint8_t, 16> key,
                                       const TrackProtection& protection, const SencEntry* entry);
DecryptResult decrypt_protected_sample(std::span<uint8_t> sample, CencCipher& cipher, const HeldKey& key,
                                       const TrackProtection& protection, const SencEntry* entry);

}  // namespace vorla
