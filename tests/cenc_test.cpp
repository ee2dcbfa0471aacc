// Common-encryption layer: AES-128-CTR sample decryption, subsamples, `senc`
// entries and the choice of IV for a protected sample.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <random>

#include "base/byte_writer.h"
#include "mp4/cenc.h"
#include "support/fixture_cache.h"
#include "support/tools.h"

using namespace vorla;
using vt::Bytes;
using vt::unhex;

namespace {

// SP 800-38A F.5.1 (CTR-AES128.Encrypt).
const char* kKatKey = "2b7e151628aed2a6abf7158809cf4f3c";
// Serves both as a full 16-byte counter block and, in CounterBlockFromIv, as a 16-byte IV that
// iv_to_counter_block must pass through unchanged.
const char* kKatCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// Four 16-byte blocks, 64 bytes in all; KnownAnswerAcrossSubsamples asserts its ranges consume
// exactly this length.
const char* kKatPlain =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";
// Counter mode XORs the same keystream in both directions, so decrypting this at kKatCounter gives
// kKatPlain and decrypting that again gives this back.
const char* kKatCipher =
    "874d6191b620e3261bef6864990db6ce"
    "9806f66b7970fdff8617187bb9fffdff"
    "5ae4df3edbd5d35e5b4f09020db03eab"
    "1e031dda2fbe03d1792170a0f3009cee";

// Copies the decoded bytes into a zeroed 16-byte array; every caller here passes 32 hex digits, so
// the whole array is filled.
std::array<uint8_t, 16> key16(const std::string& h) {
    auto b = unhex(h);
    std::array<uint8_t, 16> k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// Relies on CounterBlock being constructible from the 16-byte array, so one hex helper yields keys
// and counter blocks alike.
CounterBlock block16(const std::string& h) { return key16(h); }

// Reference keystream: AES-128-ECB of explicit counter values, the counter
// incremented here as a 128-bit big-endian number.
Bytes reference_keystream(const std::array<uint8_t, 16>& key, CounterBlock counter, size_t n) {
    Bytes out;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // ECB with no IV encrypts each counter block on its own, which is exactly one CTR keystream
    // block per call.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    // With padding off, each 16-byte update emits exactly 16 bytes, so len can be ignored below.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    while (out.size() < n) {
        uint8_t ks[16];
        int len = 0;
        EVP_EncryptUpdate(ctx, ks, &len, counter.data(), 16);
        out.insert(out.end(), ks, ks + 16);
        // Adds one at the last byte and keeps carrying while a byte wraps to zero; for example
        // ...07ff..ff becomes ...0800..00, and all-ff wraps to all zero when the loop runs out of
        // bytes.
        for (int i = 15; i >= 0 && ++counter[i] == 0; --i) {
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    // Whole blocks are generated, then trimmed: n = 70 makes five blocks, 80 bytes, cut to 70.
    out.resize(n);
    return out;
}

// Seeded generator, so the same seed gives the same bytes on every run.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// Applies the reference keystream to the protected ranges only, as one
// continuous stream.
Bytes reference_decrypt(const std::array<uint8_t, 16>& key, const CounterBlock& counter, Bytes sample,
                        const std::vector<Subsample>& subs) {
    size_t total = 0;
    for (auto& s : subs) total += s.protected_bytes;
    // No subsample list means the whole sample is protected.
    if (subs.empty()) total = sample.size();
    Bytes ks = reference_keystream(key, counter, total);
    if (subs.empty()) {
        for (size_t i = 0; i < sample.size(); ++i) sample[i] ^= ks[i];
        return sample;
    }
    // pos walks the sample and k walks the keystream; k is never reset between ranges. With ranges
    // {3,7},{11,17}, keystream bytes 0–6 land on sample bytes 3–9 and bytes 7–23 on sample bytes
    // 21–37.
    size_t pos = 0, k = 0;
    for (auto& s : subs) {
        pos += s.clear_bytes;
        for (uint32_t i = 0; i < s.protected_bytes; ++i) sample[pos++] ^= ks[k++];
    }
    return sample;
}

}  // namespace

// An empty subsample list asks cenc_decrypt_sample to decrypt the whole buffer.
TEST(CencCtr, KnownAnswerWholeSample) {
    auto key = key16(kKatKey);
    Bytes data = unhex(kKatCipher);
    EXPECT_EQ(cenc_decrypt_sample(key, block16(kKatCounter), data, {}), DecryptResult::Ok);
    EXPECT_EQ(vt::hex(data), kKatPlain);
    // Counter mode is its own inverse.
    EXPECT_EQ(cenc_decrypt_sample(key, block16(kKatCounter), data, {}), DecryptResult::Ok);
    EXPECT_EQ(vt::hex(data), kKatCipher);
}

// The protected ranges of a sample form one keystream: ranges that end
// inside a block carry the rest of that block into the next range.
TEST(CencCtr, KnownAnswerAcrossSubsamples) {
    auto key = key16(kKatKey);
    Bytes cipher = unhex(kKatCipher);
    Bytes plain = unhex(kKatPlain);
    struct Case {
        const char* name;
        // The widths match a `senc` subsample entry: 16-bit clear count, 32-bit protected count.
        std::vector<std::pair<uint16_t, uint32_t>> ranges;  // clear, protected
    };
    // In every case the protected counts add up to 64, the length of the known-answer text; for
    // example, odd splits gives 5+20+1+38.
    const Case cases[] = {
        {"one range", {{0, 64}}},
        {"odd splits", {{0, 5}, {0, 20}, {0, 1}, {0, 38}}},
        {"clear gaps", {{3, 7}, {11, 17}, {0, 0}, {2, 40}}},
        {"block aligned", {{1, 16}, {1, 32}, {1, 16}}},
        {"single bytes", {{0, 1}, {1, 1}, {0, 15}, {0, 47}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sample, expected;
        std::vector<Subsample> subs;
        size_t k = 0;
        for (auto [clear, prot] : c.ranges) {
            // Clear bytes are filled with a pattern rather than ciphertext, so any keystream
            // wrongly applied to them changes the result.
            for (int i = 0; i < clear; ++i) sample.push_back(0xC0 + i), expected.push_back(0xC0 + i);
            // The ciphertext slice starts at k, the running protected offset, because the
            // keystream continues from range to range.
            sample.insert(sample.end(), cipher.begin() + k, cipher.begin() + k + prot);
            expected.insert(expected.end(), plain.begin() + k, plain.begin() + k + prot);
            k += prot;
            // Subsample is built as {protected, clear}, the reverse of the pair order in ranges.
            subs.push_back({prot, clear});
        }
        ASSERT_EQ(k, 64u);
        sample.insert(sample.end(), {0xEE, 0xEF});  // trailing bytes stay as they are
        expected.insert(expected.end(), {0xEE, 0xEF});
        EXPECT_EQ(cenc_decrypt_sample(key, block16(kKatCounter), sample, subs), DecryptResult::Ok);
        EXPECT_EQ(vt::hex(sample), vt::hex(expected));
    }
}

// Layouts that take every path through the range decryption: short ranges
// sharing cipher calls (more of them than one batch holds, more keystream
// than one chunk), long ranges in place, touching ranges merged, empty
// ones, and a range outside the sample after good ones. One context decrypts
// every sample in turn, each at its own counter, as a demuxer does; each
// result equals the reference keystream XORed over the protected ranges.
TEST(CencCtr, RangeLayoutsMatchTheReferenceKeystream) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, uint32_t>> ranges;  // clear, protected
        // Only the last case expects a failure; the others keep the default.
        DecryptResult result = DecryptResult::Ok;
    };
    std::vector<Case> cases = {
        {"five short odd ranges", {{5, 813}, {5, 813}, {5, 813}, {5, 813}, {5, 813}}},
        {"forty tiny ranges", std::vector<std::pair<uint16_t, uint32_t>>(40, {3, 37})},
        {"short ranges past one keystream chunk", std::vector<std::pair<uint16_t, uint32_t>>(12, {1, 1500})},
        {"long ranges in place", {{16, 20000}, {7, 30001}}},
        {"short long short", {{2, 100}, {2, 9000}, {2, 100}, {0, 33}}},
        {"touching ranges merge past the short limit", {{0, 1500}, {0, 1500}, {0, 1500}, {9, 10}}},
        {"empty protected ranges", {{4, 0}, {4, 17}, {0, 0}, {4, 0}, {1, 15}}},
        {"outside after good ones", {{1, 100}, {1, 100}, {60000, 70000}}, DecryptResult::RangeOutsideSample},
    };
    // A single HeldKey and a single CencCipher are reused across every case, so each sample is
    // checked with whatever state the previous one left behind.
    const auto key_bytes = key16(kKatKey);
    HeldKey key;
    key.bytes = key_bytes;
    key.id = 7;
    CencCipher cipher;
    std::mt19937 rng(11);
    uint8_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CounterBlock counter = block16(kKatCounter);
        // Byte 3 of the counter becomes 1, 2, 3 … per case, so no two samples share a keystream.
        counter[3] = ++n;
        // The two extra bytes trail the last range and must come out untouched.
        size_t total = 2;
        for (auto [clear, prot] : c.ranges) total += clear + prot;
        // The failing case gets a 1000-byte sample: its first two ranges end at byte 202, and the
        // third, with 60000 clear bytes, lies outside.
        if (c.result != DecryptResult::Ok) total = 1000;
        Bytes sample(total);
        for (auto& b : sample) b = uint8_t(rng());
        Bytes expected = sample;
        size_t protected_total = 0;
        for (auto [clear, prot] : c.ranges) protected_total += prot;
        const Bytes ks = reference_keystream(key_bytes, counter, protected_total);
        std::vector<Subsample> subs;
        size_t pos = 0, k = 0;
        for (auto [clear, prot] : c.ranges) {
            subs.push_back({prot, clear});
            // The reference stops at the first range that does not fit, so expected keeps earlier
            // ranges decrypted and that range and later ones as stored.
            if (pos + clear + prot > expected.size()) break;
            pos += clear;
            for (uint32_t i = 0; i < prot; ++i) expected[pos + i] ^= ks[k + i];
            pos += prot;
            k += prot;
        }
        // This overload takes the reused cipher and held key, unlike the array-key overload in the
        // other tests.
        EXPECT_EQ(cenc_decrypt_sample(cipher, key, counter, sample, subs), c.result);
        // Hashes keep failure output short; the long-range samples run to about 50 KB.
        EXPECT_EQ(vt::md5_hex(sample), vt::md5_hex(expected));
    }
}

TEST(CencCtr, CounterCarriesAndWraps) {
    auto key = key16(kKatKey);
    const char* counters[] = {
        "0001020304050607ffffffffffffffff",  // carries into byte 7
        "00000000000000000000000000ffffff",
        "ffffffffffffffffffffffffffffffff",  // wraps to zero
        "fffffffffffffffffffffffffffffffe",
    };
    for (const char* c : counters) {
        SCOPED_TRACE(c);
        Bytes data(70, 0);  // zeros: the output is the keystream itself
        ASSERT_EQ(cenc_decrypt_sample(key, block16(c), data, {}), DecryptResult::Ok);
        // The reference carries through all 16 bytes, so a match shows the carry is not confined
        // to the low 64 bits.
        EXPECT_EQ(vt::hex(data), vt::hex(reference_keystream(key, block16(c), 70)));
    }
    // The block after ...07ff..ff uses ...08 00..00.
    Bytes second(32, 0);
    // Two zero blocks from counters[0]: the second is keystream from the counter after the carry.
    cenc_decrypt_sample(key, block16(counters[0]), second, {});
    Bytes direct(16, 0);
    cenc_decrypt_sample(key, block16("00010203040506080000000000000000"), direct, {});
    // The second block must equal the first block produced directly from ...08 00..00.
    EXPECT_EQ(vt::hex(second.data() + 16, 16), vt::hex(direct));
}

TEST(CencCtr, EmptyAndZeroRanges) {
    auto key = key16(kKatKey);
    Bytes empty;
    // An empty buffer with no ranges is not an error.
    EXPECT_EQ(cenc_decrypt_sample(key, block16(kKatCounter), empty, {}), DecryptResult::Ok);
    // Protected 0 moves only the position, leaving the keystream where it was.
    Bytes sample = unhex(kKatCipher);
    sample.insert(sample.begin(), 4, 0xAA);
    // Two ranges of 2 clear bytes each skip the four 0xAA bytes, then 64 protected bytes decrypt
    // from the first keystream block.
    std::vector<Subsample> subs = {{0, 2}, {0, 2}, {64, 0}};
    EXPECT_EQ(cenc_decrypt_sample(key, block16(kKatCounter), sample, subs), DecryptResult::Ok);
    EXPECT_EQ(vt::hex(sample), std::string("aaaaaaaa") + kKatPlain);
}

TEST(CencCtr, RangeOutsideSampleKeepsEarlierRangesDecrypted) {
    auto key = key16(kKatKey);
    auto ctr = block16(kKatCounter);
    Bytes cipher = unhex(kKatCipher);
    struct Case {
        const char* name;
        // Order is {protected, clear}; each case overruns the 64-byte sample somewhere after its
        // first range.
        std::vector<Subsample> subs;  // {protected, clear}
        size_t decrypted;             // bytes of the first ranges decrypted before the failure
    };
    // In huge protected count, 0xFFFFFFFF protected plus 0xFFFF clear exceeds 32 bits, yet the
    // call must still report RangeOutsideSample after decrypting the first 10 bytes.
    const Case cases[] = {
        {"protected past the end", {{20, 0}, {45, 0}}, 20},
        {"clear past the end", {{16, 0}, {0, 65}}, 16},
        {"first range too long", {{65, 0}}, 0},
        {"huge protected count", {{10, 0}, {0xFFFFFFFF, 0xFFFF}}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sample = cipher;
        EXPECT_EQ(cenc_decrypt_sample(key, ctr, sample, c.subs), DecryptResult::RangeOutsideSample);
        // Expected: the first `decrypted` bytes XORed with the keystream from the start, the rest
        // as stored.
        Bytes expect = reference_decrypt(key, ctr, cipher, {{uint32_t(c.decrypted), 0}});
        EXPECT_EQ(vt::hex(sample), vt::hex(expect));
    }
}

TEST(CencCtr, MatchesOpensslCommandLine) {
    std::string openssl = vt::require_tool("openssl");
    vt::TempDir dir;
    const std::string key_hex = "000102030405060708090a0b0c0d0e0f";
    auto key = key16(key_hex);
    struct Case {
        const char* name;
        std::string iv_hex;  // 8 or 16 bytes
        size_t size;
    };
    const Case cases[] = {
        {"8-byte IV", "1122334455667788", 1000},
        {"16-byte IV", "a0a1a2a3a4a5a6a7fffffffffffffffe", 333},
        {"16-byte IV, one block", "00000000000000000000000000000000", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes plain = random_bytes(c.size, uint32_t(c.size));
        vt::write_file(dir.path("plain"), plain);
        // Pads the IV to 16 bytes with zeros for the command line; the 8-byte IV 1122334455667788
        // becomes 11223344556677880000000000000000, the same block iv_to_counter_block should
        // build from the unpadded IV.
        std::string iv16 = c.iv_hex + std::string(32 - c.iv_hex.size(), '0');
        vt::make_fixture(openssl + " enc -aes-128-ctr -K " + key_hex + " -iv " + iv16 + " -in " +
                         dir.path("plain") + " -out " + dir.path("cipher"), dir.path("cipher"), {dir.path("plain")});
        Bytes data = vt::read_file(dir.path("cipher"));
        ASSERT_EQ(data.size(), plain.size());
        // Given the IV as stored, not the padded form, so the conversion itself is part of what is
        // checked.
        auto counter = iv_to_counter_block(unhex(c.iv_hex));
        ASSERT_TRUE(counter);
        EXPECT_EQ(cenc_decrypt_sample(key, *counter, data, {}), DecryptResult::Ok);
        EXPECT_EQ(data, plain);

        // The same ciphertext spread over protected ranges with clear gaps.
        Bytes cipher = vt::read_file(dir.path("cipher"));
        Bytes sample, expect;
        std::vector<Subsample> subs;
        // Fixed seed: clear gaps of 0–8 bytes, protected runs of 1–37 bytes capped at what
        // ciphertext remains, so the ranges cover it exactly.
        std::mt19937 rng(7);
        for (size_t k = 0; k < cipher.size();) {
            uint16_t clear = uint16_t(rng() % 9);
            uint32_t prot = std::min<uint32_t>(uint32_t(cipher.size() - k), 1 + rng() % 37);
            for (int i = 0; i < clear; ++i) sample.push_back(uint8_t(i)), expect.push_back(uint8_t(i));
            sample.insert(sample.end(), cipher.begin() + k, cipher.begin() + k + prot);
            expect.insert(expect.end(), plain.begin() + k, plain.begin() + k + prot);
            subs.push_back({prot, clear});
            k += prot;
        }
        EXPECT_EQ(cenc_decrypt_sample(key, *counter, sample, subs), DecryptResult::Ok);
        EXPECT_EQ(sample, expect);
    }
}

TEST(CencIv, CounterBlockFromIv) {
    EXPECT_EQ(vt::hex(iv_to_counter_block(unhex("0102030405060708"))->data(), 16),
              "01020304050607080000000000000000");
    EXPECT_EQ(vt::hex(iv_to_counter_block(unhex(kKatCounter))->data(), 16), kKatCounter);
    // Only 8- and 16-byte IVs convert; every other length shown gives no counter block.
    for (size_t n : {0, 1, 7, 9, 12, 15, 17}) EXPECT_FALSE(iv_to_counter_block(Bytes(n, 1))) << n;
}

namespace {

// A `senc` payload: version/flags, count, then the raw entry bytes.
Bytes senc(uint32_t flags, uint32_t count, const Bytes& body) {
    // The first word holds version and flags together, big-endian; bit 2 of the flags makes each
    // entry carry a subsample table after its IV.
    Bytes out;
    ByteWriter w(out);
    w.u32be(flags);
    w.u32be(count);
    w.bytes(body);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(CencSenc, ParsesEntries) {
    const Bytes iv_a = unhex("a1a2a3a4a5a6a7a8"), iv_b = unhex("b1b2b3b4b5b6b7b8");
    // Two subsamples: clear 5 / protected 20, clear 0x0102 / protected 0x03040506.
    const Bytes table2 = unhex("0002" "0005" "00000014" "0102" "03040506");
    // A subsample count of zero and nothing after it.
    const Bytes table0 = unhex("0000");
    struct Case {
        const char* name;
        Bytes payload;
        uint8_t iv_size;
        std::vector<std::pair<Bytes, size_t>> expect;  // iv, subsample count
    };
    // Parsing keeps complete entries and stops at the first one cut short, so a damaged second
    // entry still leaves the first; too short lacks even the 8-byte header.
    const Case cases[] = {
        {"too short", unhex("00000002000000"), 8, {}},
        {"count zero", senc(0, 0, iv_a), 8, {}},
        {"IVs only", senc(0, 2, concat({iv_a, iv_b})), 8, {{iv_a, 0}, {iv_b, 0}}},
        {"IVs only, last cut", senc(0, 2, concat({iv_a, Bytes(7, 1)})), 8, {{iv_a, 0}}},
        {"IVs and subsamples", senc(2, 2, concat({iv_a, table2, iv_b, table0})), 8,
         {{iv_a, 2}, {iv_b, 0}}},
        {"second table cut", senc(2, 2, concat({iv_a, table2, iv_b, unhex("0001000300")})), 8,
         {{iv_a, 2}}},
        {"second count cut", senc(2, 2, concat({iv_a, table2, iv_b, unhex("00")})), 8, {{iv_a, 2}}},
        {"second IV cut", senc(2, 2, concat({iv_a, table2, unhex("b1b2")})), 8, {{iv_a, 2}}},
        {"subsamples without IV", senc(2, 2, concat({table2, table0})), 0, {{{}, 2}, {{}, 0}}},
        {"no IV, no subsamples", senc(0, 3, {}), 0, {{{}, 0}, {{}, 0}, {{}, 0}}},
        {"other flags ignored", senc(0x01000001, 1, iv_a), 8, {{iv_a, 0}}},
        {"16-byte IVs", senc(0, 1, concat({iv_a, iv_b})), 16, {{concat({iv_a, iv_b}), 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // iv_size sets the IV length of every entry; with 0, entries carry no IV at all.
        auto entries = parse_senc(c.payload, c.iv_size);
        ASSERT_EQ(entries.size(), c.expect.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const SencEntry entry = entries[i];
            EXPECT_EQ(Bytes(entry.iv.begin(), entry.iv.end()), c.expect[i].first) << i;
            EXPECT_EQ(entry.subsample_count(), c.expect[i].second) << i;
        }
    }
    auto e = parse_senc(senc(2, 1, concat({iv_a, table2})), 8);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].subsample(0).clear_bytes, 5);
    EXPECT_EQ(e[0].subsample(0).protected_bytes, 20u);
    EXPECT_EQ(e[0].subsample(1).clear_bytes, 0x0102);
    EXPECT_EQ(e[0].subsample(1).protected_bytes, 0x03040506u);
}

// A count the payload cannot hold is cut to what it can.
TEST(CencSenc, HugeCountsAreBoundedByThePayload) {
    // 24 bytes hold three 8-byte IVs, so the count is cut to 3.
    EXPECT_EQ(parse_senc(senc(0, 0xFFFFFFFF, Bytes(24, 1)), 8).size(), 3u);
    // With IV size 0 and the subsample flag, each entry is just a 2-byte zero count: 6 bytes give
    // 3 entries.
    EXPECT_EQ(parse_senc(senc(2, 0xFFFFFFFF, Bytes(6, 0)), 0).size(), 3u);
    // Each entry costs 8 IV bytes plus a 2-byte count, 10 bytes, so 20 bytes give 2.
    EXPECT_EQ(parse_senc(senc(2, 0xFFFFFFFF, Bytes(20, 0)), 8).size(), 2u);
    // A subsample count beyond the payload drops the entry.
    EXPECT_EQ(parse_senc(senc(2, 1, unhex("ffff000000000000")), 0).size(), 0u);
    // Entries that cost no bytes (equivalent to no entry) are capped.
    EXPECT_EQ(parse_senc(senc(0, 0xFFFFFFFF, {}), 0).size(), 1024u);
    // Below the cap, the stated count is kept as is.
    EXPECT_EQ(parse_senc(senc(0, 1000, {}), 0).size(), 1000u);
}

// Entries of zero subsamples cost 2 bytes each in the box: the table keeps
// a few bytes per entry, not a record with allocations of its own.
TEST(CencSenc, TableCostsAFewBytesPerEntry) {
    const uint32_t n = 100000;
    // 100000 entries of 2 bytes, plus the 8-byte header: 200008 bytes.
    const Bytes payload = senc(2, n, Bytes(2 * size_t(n), 0));
    // mallinfo2 is glibc's heap report; uordblks counts bytes in use in the arena and hblkhd bytes
    // in mapped blocks, so large allocations are counted either way.
    struct mallinfo2 before = mallinfo2();
    SencTable table = parse_senc(payload, 0);
    struct mallinfo2 after = mallinfo2();
    ASSERT_EQ(table.size(), n);
    EXPECT_EQ(table[n - 1].subsample_count(), 0u);
    // Growth may not exceed four times the payload, about 8 bytes per entry here.
    EXPECT_LE(after.uordblks + after.hblkhd - before.uordblks - before.hblkhd, 4 * payload.size());
}

TEST(CencSample, ChoosesTheIvAndScheme) {
    auto key = key16(kKatKey);
    const Bytes iv8 = unhex("0102030405060708"), iv16 = unhex(kKatCounter);
    // Subsample is {protected, clear}: 20+5+12+3 bytes cover the whole 40-byte sample.
    const std::vector<Subsample> subs = {{20, 5}, {12, 3}};
    const uint32_t cenc = 0x63656e63, cbcs = 0x63626373;
    struct Case {
        const char* name;
        Bytes constant_iv;
        uint32_t scheme;
        bool has_entry;
        Bytes entry_iv;
        bool entry_subsamples;
        DecryptResult result;
        Bytes counter;  // expected IV for Ok
    };
    // A scheme of 0 decrypts like cenc here; an entry IV wins over the constant one, an empty
    // entry IV falls back to it, sizes other than 8 or 16 fail, and an unsupported scheme fails
    // even with a good IV.
    const Case cases[] = {
        {"entry 8-byte IV", {}, cenc, true, iv8, true, DecryptResult::Ok, iv8},
        {"entry 16-byte IV", {}, 0, true, iv16, true, DecryptResult::Ok, iv16},
        {"entry IV wins over constant", iv16, cenc, true, iv8, false, DecryptResult::Ok, iv8},
        {"entry 12-byte IV", iv8, cenc, true, Bytes(12, 9), true, DecryptResult::BadIvSize, {}},
        {"empty entry IV, constant 8", iv8, cenc, true, {}, true, DecryptResult::Ok, iv8},
        {"empty entry IV, constant 16", iv16, cenc, true, {}, false, DecryptResult::Ok, iv16},
        {"empty entry IV, no constant", {}, cenc, true, {}, true, DecryptResult::NoIv, {}},
        {"empty entry IV, constant 12", Bytes(12, 3), cenc, true, {}, true, DecryptResult::BadIvSize, {}},
        {"no entry, constant 8", iv8, 0, false, {}, false, DecryptResult::Ok, iv8},
        {"no entry, constant 16", iv16, cenc, false, {}, false, DecryptResult::Ok, iv16},
        {"no entry, no constant", {}, cenc, false, {}, false, DecryptResult::NoIv, {}},
        {"scheme cbcs", iv16, cbcs, true, iv8, true, DecryptResult::UnsupportedScheme, {}},
        {"scheme cens, no entry", iv16, 0x63656e73, false, {}, false, DecryptResult::UnsupportedScheme, {}},
    };
    // 40 bytes, matching what the two subsamples cover.
    const Bytes original = random_bytes(40, 40);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackProtection p;
        p.is_protected = true;
        p.constant_iv = c.constant_iv;
        p.scheme_type = c.scheme;
        // The entry as a `senc` table stores it: clear u16, protected u32.
        Bytes table;
        // Without subsamples the table stays empty and the whole sample is expected to be
        // decrypted.
        if (c.entry_subsamples)
            for (const Subsample& s : subs)
                table.insert(table.end(), {uint8_t(s.clear_bytes >> 8), uint8_t(s.clear_bytes),
                                           uint8_t(s.protected_bytes >> 24), uint8_t(s.protected_bytes >> 16),
                                           uint8_t(s.protected_bytes >> 8), uint8_t(s.protected_bytes)});
        SencEntry entry;
        entry.iv = c.entry_iv;
        entry.subsamples = table;
        Bytes sample = original;
        // nullptr stands for a sample with no `senc` entry.
        EXPECT_EQ(decrypt_protected_sample(sample, key, p, c.has_entry ? &entry : nullptr), c.result);
        if (c.result != DecryptResult::Ok) {
            EXPECT_EQ(sample, original);  // never CTR-decrypted
            continue;
        }
        // The expected IV is expanded to a counter block as the code under test would, then used
        // for the reference decryption.
        auto counter = iv_to_counter_block(c.counter);
        EXPECT_EQ(vt::hex(sample), vt::hex(reference_decrypt(key, *counter, original, c.entry_subsamples ? subs : std::vector<Subsample>{})));
    }
}

TEST(CencKey, SetReplaceClear) {
    DecryptionKey k;
    EXPECT_FALSE(k.is_set());
    auto a = key16(kKatKey), b = key16("000102030405060708090a0b0c0d0e0f");
    // Setting again replaces the held bytes, with no clear needed in between.
    k.set(a);
    EXPECT_TRUE(k.is_set());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), k.bytes().begin()));
    k.set(b);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), k.bytes().begin()));
    k.clear();
    EXPECT_FALSE(k.is_set());
    // The held bytes are wiped, not merely flagged unset.
    for (uint8_t x : k.bytes()) EXPECT_EQ(x, 0);
}
