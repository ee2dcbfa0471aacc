// AV1 sequence headers: the largest frame they allow, read from the OBU
// streams of three independent encoders (libaom with and without timing
// info and a decoder model, libaom's reduced still-picture header, SVT-AV1,
// rav1e) against the fields ffmpeg's trace_headers reads, every truncation
// without a fault, and OBU walks that stop at what is not an OBU.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bit_reader.h"
#include "bitstream/av1.h"
#include "support/fixture_cache.h"
#include "support/tools.h"

using namespace vorla;

namespace {

struct Writer {
    const char* name;
    const char* args;  // ffmpeg encoder arguments
    uint32_t width, height;
    int frames = 3;
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

class Av1SequenceHeaderWriters : public ::testing::TestWithParam<Writer> {};

TEST_P(Av1SequenceHeaderWriters, SizesMatchTraceHeaders) {
    const Writer& w = GetParam();
    vt::TempDir dir;
    const std::string path = dir.path("in.obu");
    vt::make_fixture("SVT_LOG=0 " + vt::require_tool("ffmpeg") + " -v error -f lavfi -i testsrc2=size=" +
                         std::to_string(w.width) + "x" + std::to_string(w.height) +
                         ":rate=30 -frames:v " + std::to_string(w.frames) + " " + w.args + " -f obu -y " + path,
                     path);
    const vt::Bytes obus = vt::read_file(path);
    // The packets' sequence headers (ffmpeg reads the first once more as
    // the stream's extradata).
    const auto widths = vt::ffmpeg_trace_field(path, "max_frame_width_minus_1").packets;
    const auto heights = vt::ffmpeg_trace_field(path, "max_frame_height_minus_1").packets;
    ASSERT_FALSE(widths.empty());
    ASSERT_EQ(widths.size(), heights.size());

    std::vector<PictureSize> expected;
    for (size_t i = 0; i < widths.size(); ++i) expected.push_back({uint32_t(widths[i] + 1), uint32_t(heights[i] + 1)});
    EXPECT_EQ(av1_stated_sizes(obus), expected);
    EXPECT_EQ(expected.front(), (PictureSize{w.width, w.height}));
    for (size_t n = 0; n < obus.size(); ++n) av1_stated_sizes(std::span(obus).first(n));
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, Av1SequenceHeaderWriters,
    ::testing::Values(Writer{"libaom", "-c:v libaom-av1 -cpu-used 8 -usage realtime", 80, 48},
                      Writer{"libaom_timing_info", "-c:v libaom-av1 -cpu-used 8 -usage realtime -aom-params timing-info=constant", 96, 64},
                      Writer{"libaom_decoder_model", "-c:v libaom-av1 -cpu-used 8 -usage realtime -aom-params timing-info=model", 112, 80},
                      Writer{"libaom_still_picture", "-c:v libaom-av1 -cpu-used 8 -still-picture 1", 80, 48, 1},
                      Writer{"svt_av1", "-c:v libsvtav1 -preset 12", 200, 120},
                      Writer{"rav1e", "-c:v librav1e -speed 10", 96, 64}),
    [](const auto& info) { return std::string(info.param.name); });

// A sequence_header_obu payload: not reduced, no timing info, no initial
// display delay, one operating point at `level` (a tier bit above 7), size
// fields of `bits` bits, then some of the rest and the trailing bit.
std::vector<uint8_t> sequence_header(uint32_t w, uint32_t h, unsigned bits = 16, uint32_t level = 8) {
    BitWriter b;
    b.bits(0, 3 + 1 + 1 + 1 + 1);  // profile, still_picture, reduced, timing info, display delay
    b.bits(0, 5);                  // operating_points_cnt_minus_1
    b.bits(0, 12);                 // operating_point_idc
    b.bits(level, 5);
    if (level > 7) b.bits(1, 1);
    b.bits(bits - 1, 4);
    b.bits(bits - 1, 4);
    b.bits(w - 1, bits);
    b.bits(h - 1, bits);
    b.bits(0x5A, 8);
    b.bits(1, 1);
    return b.take();
}

// Every prefix of a payload either states nothing or the whole header's
// size (a prefix may end after the size fields), never a fault.
TEST(Av1SequenceHeader, FieldWidthsAndTruncations) {
    struct Case {
        uint32_t w, h;
        unsigned bits;
        uint32_t level;
    } cases[] = {{16384, 16384, 16, 8}, {65536, 65536, 16, 31}, {1, 1, 1, 0}, {640, 360, 10, 5}};
    for (const Case& c : cases) {
        const auto payload = sequence_header(c.w, c.h, c.bits, c.level);
        EXPECT_EQ(av1_sequence_header_size(payload), (PictureSize{c.w, c.h})) << c.w << "x" << c.h;
        for (size_t n = 0; n < payload.size(); ++n) {
            auto s = av1_sequence_header_size(std::span(payload).first(n));
            if (s) {
                EXPECT_EQ(*s, (PictureSize{c.w, c.h})) << n;
            }
        }
    }
}

// The walk reads sequence headers with and without size fields and behind
// extension headers, and stops at a forbidden bit or a size past the end.
TEST(Av1SequenceHeader, ObuWalk) {
    const auto seq = sequence_header(256, 144);
    const PictureSize size{256, 144};
    auto obu = [&](uint8_t header, std::vector<uint8_t> extension = {}) {
        std::vector<uint8_t> out{header};
        out.insert(out.end(), extension.begin(), extension.end());
        if (header & 2) out.push_back(uint8_t(seq.size()));
        out.insert(out.end(), seq.begin(), seq.end());
        return out;
    };
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<uint8_t> td = {0x12, 0x00};  // temporal delimiter, size 0
    using Sizes = std::vector<PictureSize>;
    struct Case {
        const char* name;
        std::vector<uint8_t> obus;
        Sizes sizes;
    } cases[] = {
        {"sized", cat({td, obu(0x0A)}), Sizes{size}},
        {"last_without_size", cat({td, obu(0x08)}), Sizes{size}},
        {"extension_header", cat({obu(0x0E, {0x00}), obu(0x0A)}), Sizes{size, size}},
        {"forbidden_bit", cat({{0x92, 0x00}, obu(0x0A)}), Sizes{}},
        {"size_past_end", cat({obu(0x0A), {0x12, 0x05}, obu(0x0A)}), Sizes{size}},
        {"empty", {}, Sizes{}},
    };
    for (const auto& c : cases) EXPECT_EQ(av1_stated_sizes(c.obus), c.sizes) << c.name;
}

}  // namespace
