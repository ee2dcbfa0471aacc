// EBML vints and leaf values, and block parsing with every lacing mode.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/ebml_build.h"
#include "support/tools.h"
#include "webm/block.h"
#include "webm/ebml.h"

using namespace vorla;
using vt::Bytes;
using vt::unhex;

namespace {

TEST(WebmEbml, Vints) {
    // Each byte string is read both as an element ID and as a size; length is the vint's byte
    // count, checked for either only when it reads Ok.
    struct Case {
        const char* hex;
        VintStatus id_status;
        uint64_t id;
        VintStatus size_status;
        uint64_t size;
        bool unknown;
        unsigned length;
    } cases[] = {
        {"", VintStatus::NeedMore, 0, VintStatus::NeedMore, 0, false, 0},
        {"00", VintStatus::Invalid, 0, VintStatus::Invalid, 0, false, 0},
        {"0f", VintStatus::Invalid, 0, VintStatus::NeedMore, 0, false, 0},
        {"81", VintStatus::Ok, 0x81, VintStatus::Ok, 1, false, 1},
        {"ff", VintStatus::Ok, 0xFF, VintStatus::Ok, 127, true, 1},
        {"a3", VintStatus::Ok, 0xA3, VintStatus::Ok, 0x23, false, 1},
        {"4286", VintStatus::Ok, 0x4286, VintStatus::Ok, 0x286, false, 2},
        {"7fff", VintStatus::Ok, 0x7FFF, VintStatus::Ok, 0x3FFF, true, 2},
        {"2ad7b1", VintStatus::Ok, 0x2AD7B1, VintStatus::Ok, 0x0AD7B1, false, 3},
        {"1f43b675", VintStatus::Ok, 0x1F43B675, VintStatus::Ok, 0x0F43B675, false, 4},
        {"1f43b6", VintStatus::NeedMore, 0, VintStatus::NeedMore, 0, false, 0},
        {"0800000001", VintStatus::Invalid, 0, VintStatus::Ok, 1, false, 5},
        {"01ffffffffffffff", VintStatus::Invalid, 0, VintStatus::Ok, 0xFFFFFFFFFFFFFF, true, 8},
        {"01fffffffffffffe", VintStatus::Invalid, 0, VintStatus::Ok, 0xFFFFFFFFFFFFFE, false, 8},
        {"01ffffffffffff", VintStatus::Invalid, 0, VintStatus::NeedMore, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        Bytes b = unhex(c.hex);
        // IDs keep the length marker bit and sizes drop it, so 81 is ID 0x81 but size 1, and 4286
        // is size 0x286. IDs over four bytes are invalid, so 0f fails at once as an ID but only
        // needs more bytes as a size. A size with all value bits set is unknown: ff, 7fff and the
        // eight-byte all-ones case, but not the one ending fe.
        Vint id = read_element_id(b);
        EXPECT_EQ(id.status, c.id_status);
        if (id.status == VintStatus::Ok) {
            EXPECT_EQ(id.value, c.id);
            EXPECT_EQ(id.length, c.length);
        }
        ElementSize s = read_element_size(b);
        EXPECT_EQ(s.vint.status, c.size_status);
        if (s.vint.status == VintStatus::Ok) {
            EXPECT_EQ(s.vint.value, c.size);
            EXPECT_EQ(s.unknown, c.unknown);
            EXPECT_EQ(s.vint.length, c.length);
        }
    }
}

TEST(WebmEbml, LeafValues) {
    // An empty integer reads as 0; up to eight bytes fit, and a ninth gives no value at all.
    EXPECT_EQ(ebml_read_uint({}), 0u);
    EXPECT_EQ(ebml_read_uint(unhex("0f4240")), 1000000u);
    EXPECT_EQ(ebml_read_uint(unhex("ffffffffffffffff")), UINT64_MAX);
    EXPECT_FALSE(ebml_read_uint(unhex("000000000000000001")));

    // Floats come as eight or four bytes, both here 48000; any other length, zero included, gives
    // no value.
    EXPECT_EQ(ebml_read_float(unhex("40e7700000000000")), 48000.0);
    EXPECT_EQ(ebml_read_float(unhex("473b8000")), 48000.0);
    EXPECT_TRUE(std::isnan(*ebml_read_float(unhex("7ff8000000000000"))));
    for (const char* h : {"", "00", "000000", "0000000000", "000000000000000000"})
        EXPECT_FALSE(ebml_read_float(unhex(h))) << h;

    struct Utf8 {
        const char* hex;
        bool valid;
    } texts[] = {
        {"", true},         {"415f4f505553", true}, {"c3a9", true},   {"e282ac", true},
        {"f09f9880", true}, {"ff", false},          {"c3", false},    {"c0af", false},
        {"eda080", false},  {"f4908080", false},    {"e282", false},  {"80", false},
    };
    // The rejected inputs cover a byte that can never start a sequence, sequences cut short, a
    // stray continuation byte and encodings UTF-8 forbids.
    for (const Utf8& t : texts) EXPECT_EQ(utf8_valid(unhex(t.hex)), t.valid) << t.hex;
}

// A string value ends at its first NUL; what follows it is padding, valid
// UTF-8 or not.
TEST(WebmEbml, StringsEndAtTheFirstNul) {
    struct Case {
        const char* hex;
        const char* text;
    } cases[] = {
        {"", ""},
        {"565f565038", "V_VP8"},
        {"565f56503800", "V_VP8"},
        {"415f4f505553000000", "A_OPUS"},
        {"415f4f5000555300", "A_OP"},
        {"00415f4f505553", ""},
        {"7765626d00ff", "webm"},
    };
    for (const Case& c : cases) {
        Bytes data = unhex(c.hex);
        // A NUL in the middle cuts off the rest, a leading NUL leaves empty text, and bytes after
        // the NUL need not be valid UTF-8.
        std::span<const uint8_t> text = ebml_string_bytes(data);
        EXPECT_EQ(std::string(text.begin(), text.end()), c.text) << c.hex;
        EXPECT_TRUE(text.empty() || text.data() == data.data()) << c.hex;  // a view, not a copy
    }
}

// Frame sizes of a parsed block, or {-1} when it does not parse.
std::vector<int> frame_sizes(const Bytes& data, uint64_t cluster = 0) {
    auto b = webm_parse_block(data, cluster);
    if (!b) return {-1};
    std::vector<int> sizes;
    for (auto f : webm_block_frames(data, *b)) sizes.push_back(int(f.size()));
    return sizes;
}

// n bytes valued i*7+1, wrapping at 256; in Lacing only the sizes of frames cut from it are
// checked.
Bytes filler(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
    return b;
}

TEST(WebmBlock, Lacing) {
    using vt::ebml::cat;
    // After the track vint and two timestamp bytes come the flags and, when laced, a count byte of
    // frames minus one. Xiph: 02 means three frames, ff ff 0a sums to 520, then 03, and the last
    // takes the remaining 4. EBML: 03 means four frames, e4 is 100, the signed differences c4 = +5
    // and b5 = -10 give 105 and 95, and the last takes 7; the two-byte difference 6000 is +1.
    // Fixed lacing must divide the data evenly, 12 by 3 but not 10.
    struct Case {
        const char* name;
        Bytes data;
        std::vector<int> sizes;
    } cases[] = {
        {"empty", {}, {-1}},
        {"bad track vint", unhex("00 0000 00 aa"), {-1}},
        {"truncated track vint", unhex("40"), {-1}},
        {"no flags", unhex("81 0000"), {-1}},
        {"no lacing, empty frame", unhex("81 0000 80"), {0}},
        {"no lacing", unhex("81 0000 00 010203"), {3}},
        {"two-byte track", unhex("4001 0000 00 0102"), {2}},
        {"lacing without count", unhex("81 0000 02"), {-1}},
        {"count 0, Xiph", unhex("81 0000 02 00 aabb"), {2}},
        {"count 0, EBML", unhex("81 0000 06 00 aabbcc"), {3}},
        {"Xiph", cat({unhex("81 0000 02 02 ff ff 0a 03"), filler(520 + 3 + 4)}), {520, 3, 4}},
        {"Xiph exact, empty last", cat({unhex("81 0000 02 01 02"), filler(2)}), {2, 0}},
        {"Xiph off the end", unhex("81 0000 02 01 ff ff"), {-1}},
        {"Xiph sizes past data", unhex("81 0000 02 01 05 0102"), {-1}},
        {"fixed 3 over 10", cat({unhex("81 0000 04 02"), filler(10)}), {-1}},
        {"fixed 3 over 12", cat({unhex("81 0000 04 02"), filler(12)}), {4, 4, 4}},
        {"fixed 2 over 0", unhex("81 0000 04 01"), {0, 0}},
        {"EBML 100 +5 -10", cat({unhex("81 0000 06 03 e4 c4 b5"), filler(100 + 105 + 95 + 7)}),
         {100, 105, 95, 7}},
        {"EBML two-byte diff", cat({unhex("81 0000 06 02 8a 6000"), filler(10 + 11 + 1)}), {10, 11, 1}},
        {"EBML negative", unhex("81 0000 06 02 82 80 0102"), {-1}},
        {"EBML bad first size", unhex("81 0000 06 01 00"), {-1}},
        {"EBML truncated diff", unhex("81 0000 06 02 82 40"), {-1}},
        {"EBML sizes past data", unhex("81 0000 06 01 8a 0102"), {-1}},
        {"EBML huge first size", unhex("81 0000 06 01 01ffffffffffffff 00"), {-1}},
    };
    for (const Case& c : cases) EXPECT_EQ(frame_sizes(c.data), c.sizes) << c.name;

    // Frames are cut in order from the data.
    Bytes two = cat({unhex("85 0000 04 01"), unhex("0a0b0c0d")});
    // Track vint 85 is track 5, and the two fixed-laced frames take two bytes each in order.
    auto b = webm_parse_block(two, 0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->track_number, 5u);
    auto frames = webm_block_frames(two, *b);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(vt::hex(frames[0].data(), 2), "0a0b");
    EXPECT_EQ(vt::hex(frames[1].data(), 2), "0c0d");

    // 256 frames at most: a count byte of 255.
    Bytes many = cat({unhex("81 0000 04 ff"), filler(256 * 2)});
    EXPECT_EQ(frame_sizes(many).size(), 256u);
}

TEST(WebmBlock, Timestamps) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // Each case is the Cluster timecode plus the signed relative time, saturating at the int64
    // bounds; UINT64_MAX counts as -1, so plus 1 gives 0.
    struct Case {
        uint64_t cluster;
        int16_t relative;
        int64_t want;
    } cases[] = {
        {0, -32768, -32768},
        {1000, 32767, 33767},
        {uint64_t(kMax) - 5, 100, kMax},
        {uint64_t(kMin), -1, kMin},   // cluster timecodes above i64 are taken as signed
        {UINT64_MAX, 1, 0},
    };
    for (const Case& c : cases) {
        auto b = webm_parse_block(vt::ebml::block_data(1, c.relative, 0x80, {}), c.cluster);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->timestamp, c.want) << c.cluster << " " << c.relative;
        // The flags byte passes through as written.
        EXPECT_EQ(b->flags, 0x80);
    }
}

}  // namespace
