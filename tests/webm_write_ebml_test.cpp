// EBML element writing, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/tools.h"
#include "webm/ebml_ids.h"
#include "webm/ebml_writer.h"

using namespace vorla;

namespace {

// Runs the writer callback on a fresh buffer and returns what it wrote as hex, two characters per
// byte.
template <class F>
std::string written(F&& write) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    write(w);
    return vt::hex(out);
}

}  // namespace

TEST(WebmWriteEbml, SizeVintTakesTheShortestLengthWithoutTheAllOnesPattern) {
    struct Case {
        uint64_t value;
        const char* hex;
    };
    // Each pair is the largest value for one length, then the next value: a k-byte size holds at
    // most 2^(7k)-2, because 2^(7k)-1 would be all ones, so 127 moves from one byte to 407f.
    const Case cases[] = {
        {0, "80"},
        {126, "fe"},
        {127, "407f"},
        {16382, "7ffe"},
        {16383, "203fff"},
        {2097150, "3ffffe"},
        {2097151, "101fffff"},
        {268435454, "1ffffffe"},
        {268435455, "080fffffff"},
        {34359738366ull, "0ffffffffe"},
        {34359738367ull, "0407ffffffff"},
        {4398046511102ull, "07fffffffffe"},
        {4398046511103ull, "0203ffffffffff"},
        {562949953421310ull, "03fffffffffffe"},
        {562949953421311ull, "0101ffffffffffff"},
        {(1ull << 56) - 2, "01fffffffffffffe"},
        // Beyond the eight-byte range: clamped, never the "unknown" pattern.
        {(1ull << 56) - 1, "01fffffffffffffe"},
        {~0ull, "01fffffffffffffe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(written([&](ByteWriter& w) { write_ebml_vint(w, c.value); }), c.hex)
            << c.value;
        // The length function must agree with the writer; values past kEbmlMaxVint are clamped
        // first, matching the clamped bytes the writer produces for them.
        EXPECT_EQ(ebml_vint_length(std::min(c.value, kEbmlMaxVint)) * 2, strlen(c.hex)) << c.value;
    }
}

TEST(WebmWriteEbml, IdsKeepTheirMarkerAndUnsignedValuesTheirShortestBytes) {
    struct Case {
        uint32_t id;
        uint64_t value;
        const char* hex;
    };
    // IDs go out with their marker bits as given, and values use the fewest big-endian bytes: one
    // byte even for zero, one for 255 and two for 256.
    const Case cases[] = {
        {ebml_id::kTimecode, 0, "e78100"},
        {ebml_id::kTimecode, 1, "e78101"},
        {ebml_id::kTimecode, 255, "e781ff"},
        {ebml_id::kTimecode, 256, "e7820100"},
        {ebml_id::kEbmlVersion, 1, "42868101"},
        {ebml_id::kTimecodeScale, 1000000, "2ad7b1830f4240"},
        {ebml_id::kCluster, ~0ull, "1f43b67588ffffffffffffffff"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(written([&](ByteWriter& w) { write_uint_element(w, c.id, c.value); }), c.hex);
}

TEST(WebmWriteEbml, FloatStringAndBinaryElements) {
    // The float body is the eight-byte double, and the string body is its text with no terminator.
    EXPECT_EQ(written([](ByteWriter& w) {
                  write_float_element(w, ebml_id::kSamplingFrequency, 48000.0);
              }),
              "b58840e7700000000000");
    EXPECT_EQ(written([](ByteWriter& w) { write_string_element(w, ebml_id::kDocType, "webm"); }),
              "428284" + vt::hex(reinterpret_cast<const uint8_t*>("webm"), 4));
    // A binary body of 127 bytes needs a two-byte size.
    std::vector<uint8_t> body(127, 0xAB);
    std::string hex = written(
        [&](ByteWriter& w) { write_binary_element(w, ebml_id::kCodecPrivate, body); });
    // A one-byte 127 would be the all-ones pattern, so the size is 407f and the header takes four
    // bytes: two for the ID, two for the size.
    EXPECT_EQ(hex.substr(0, 8), "63a2407f");
    EXPECT_EQ(hex.size(), (4 + 127) * 2u);
}

TEST(WebmWriteEbml, SimpleBlockHeaderFollowsTheTrackNumberLength) {
    struct Case {
        uint64_t track;
        int16_t relative;
        bool keyframe;
        size_t payload;
        std::string hex;
    };
    // Content is the track vint, a big-endian 16-bit relative time, a flags byte with 0x80 for
    // keyframes, then the payload: 1+2+1+1 gives size 85, and track 127's two-byte vint gives 86.
    const Case cases[] = {
        {1, 0, true, 1, "a385810000" "80aa"},
        {126, 0, true, 1, "a385fe0000" "80aa"},
        {127, 0, true, 1, "a386407f0000" "80aa"},
        // Empty payload: four content bytes for a one-byte track number.
        {1, -5, false, 0, "a38481fffb00"},
        {2, 32767, false, 1, "a385827fff" "00aa"},
        {3, -32768, true, 1, "a385838000" "80aa"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.payload, 0xAA);
        EXPECT_EQ(written([&](ByteWriter& w) {
                      write_simple_block(w, c.track, c.relative, c.keyframe, data);
                  }),
                  c.hex)
            << c.track << " " << c.relative;
    }
}
