// VP9 key frame headers and the vpcC built from them: headers written bit
// by bit for each profile, colour and subsampling form, the frames that
// must be refused, every truncation of a valid header, and the fields
// against the vpcC that ffmpeg's MP4 writer stores for libvpx streams. Also
// the picture sizes frames state (key, intra-only, inter frames without a
// reference's size, superframes), against libvpx streams with hidden
// frames.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/bit_reader.h"
#include "bitstream/vp9.h"
#include "support/fixture_cache.h"
#include "support/tools.h"

using namespace vorla;

namespace {

// Fields of a VP9 frame header as write_header lays them out. The defaults form a profile 0,
// 8-bit, 4:2:0, 352x288 key frame that the parser accepts, so each case changes only what it is
// testing.
struct HeaderFields {
    uint32_t profile = 0;
    bool ten_or_twelve = false;  // profiles 2 and 3: 12-bit when set
    uint32_t color_space = 2;
    bool full_range = false;
    uint32_t sub_x = 1, sub_y = 1;  // written in profiles 1 and 3 only
    uint32_t width = 352, height = 288;
    uint32_t frame_type = 0;  // 0: key frame
    uint32_t show_existing = 0;
    uint32_t sync = 0x498342;
    uint32_t marker = 2;
};

// Writes the fields in bitstream order, most significant bit first, and stops once the frame size
// is written, which is as far as the parser reads.
std::vector<uint8_t> write_header(const HeaderFields& f) {
    BitWriter w;
    w.bits(f.marker, 2);
    // The profile's low bit is written before its high bit, so profile 2 is written as the pair 0,
    // 1.
    w.bits(f.profile & 1, 1);
    w.bits(f.profile >> 1, 1);
    // Only profile 3 carries this extra zero bit after the two profile bits.
    if (f.profile == 3) w.bits(0, 1);
    w.bits(f.show_existing, 1);
    // A show-existing frame carries only a 3-bit frame index after this flag and nothing more.
    if (f.show_existing) {
        w.bits(0, 3);
        return w.take();
    }
    w.bits(f.frame_type, 1);
    w.bits(1, 1);  // show_frame
    w.bits(0, 1);  // error_resilient_mode
    if (f.frame_type != 0) {
        w.bits(0, 24);  // the rest of an inter frame header; never read
        return w.take();
    }
    w.bits(f.sync, 24);
    // Only profiles 2 and 3 have a bit-depth bit; profiles 0 and 1 are always 8-bit, as kKeyCases
    // expects.
    if (f.profile >= 2) w.bits(f.ten_or_twelve, 1);
    w.bits(f.color_space, 3);
    bool extended = f.profile == 1 || f.profile == 3;
    // Colour space 7 (the RGB case) has no range bit, and the test expects such a header to parse
    // as full range. In profiles 1 and 3 it keeps only the one reserved bit.
    if (f.color_space != 7) {
        w.bits(f.full_range, 1);
        if (extended) {
            w.bits(f.sub_x, 1);
            w.bits(f.sub_y, 1);
            w.bits(0, 1);
        }
    } else if (extended) {
        w.bits(0, 1);
    }
    // Sizes are stored minus one in 16 bits, so width 1 is written as 0 and width 65536 as 0xFFFF.
    w.bits(f.width - 1, 16);
    w.bits(f.height - 1, 16);
    w.bits(0, 1);   // render_and_frame_size_different
    w.bits(0, 7);   // pad to a byte; the parser stops at the frame size
    return w.take();
}

struct KeyCase {
    const char* name;
    HeaderFields fields;
    uint8_t bit_depth;
    uint8_t sub_x, sub_y;
    std::string vpcc;  // hex; empty: no vpcC
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Expected bit depth and subsampling follow from the profile and the written fields. The last case
// parses successfully but yields no vpcC, as its empty expected string shows.
const KeyCase kKeyCases[] = {
    {"profile0_bt709", {.profile = 0, .color_space = 2}, 8, 1, 1, "01000000 00 00 80 010101 0000"},
    {"profile0_unknown_full_range", {.color_space = 0, .full_range = true, .width = 1, .height = 1}, 8, 1, 1,
     "01000000 00 00 81 020202 0000"},
    {"profile0_bt601", {.color_space = 1}, 8, 1, 1, "01000000 00 00 80 020205 0000"},
    {"profile0_smpte170", {.color_space = 3}, 8, 1, 1, "01000000 00 00 80 060606 0000"},
    {"profile1_444", {.profile = 1, .color_space = 4, .sub_x = 0, .sub_y = 0}, 8, 0, 0,
     "01000000 01 00 86 070707 0000"},
    {"profile1_422", {.profile = 1, .color_space = 2, .sub_x = 1, .sub_y = 0}, 8, 1, 0,
     "01000000 01 00 84 010101 0000"},
    {"profile1_rgb", {.profile = 1, .color_space = 7}, 8, 0, 0, "01000000 01 00 87 020200 0000"},
    {"profile2_10bit_bt2020", {.profile = 2, .color_space = 5}, 10, 1, 1, "01000000 02 00 a0 090209 0000"},
    {"profile2_12bit", {.profile = 2, .ten_or_twelve = true, .color_space = 2}, 12, 1, 1,
     "01000000 02 00 c0 010101 0000"},
    {"profile3_12bit_440", {.profile = 3, .ten_or_twelve = true, .sub_x = 0, .sub_y = 1, .width = 65536,
                            .height = 65536},
     12, 0, 1, ""},
};

class Vp9KeyHeaderForm : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Vp9KeyHeaderForm, FieldsAndVpcc) {
    const KeyCase& c = GetParam();
    auto bytes = write_header(c.fields);
    auto h = parse_vp9_key_frame_header(bytes);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->profile, c.fields.profile);
    EXPECT_EQ(h->bit_depth, c.bit_depth);
    EXPECT_EQ(h->color_space, c.fields.color_space);
    // Full range is expected when the bit was set, and also for colour space 7, which writes no
    // range bit at all.
    EXPECT_EQ(h->full_range, c.fields.full_range || c.fields.color_space == 7);
    EXPECT_EQ(h->subsampling_x, c.sub_x);
    EXPECT_EQ(h->subsampling_y, c.sub_y);
    EXPECT_EQ(h->width, c.fields.width);
    EXPECT_EQ(h->height, c.fields.height);
    // Both sides are compared as hex text, so a mismatch prints readable bytes.
    EXPECT_EQ(vt::hex(vp9_vpcc_from_header(*h)), vt::hex(vt::unhex(c.vpcc)));
}

INSTANTIATE_TEST_SUITE_P(Forms, Vp9KeyHeaderForm, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Vp9KeyHeader, RefusesWhatIsNotAKeyFrameHeader) {
    struct Case {
        const char* name;
        HeaderFields fields;
    } cases[] = {
        {"inter_frame", {.frame_type = 1}},
        {"show_existing_frame", {.show_existing = 1}},
        {"bad_sync_code", {.sync = 0x498343}},
        {"bad_frame_marker", {.marker = 3}},
        {"rgb_in_profile0", {.color_space = 7}},
    };
    // Each case breaks one thing about an otherwise valid key frame. The last refuses RGB in
    // profile 0, where only the extended profiles allow it.
    for (const auto& c : cases) EXPECT_FALSE(parse_vp9_key_frame_header(write_header(c.fields))) << c.name;
    EXPECT_FALSE(parse_vp9_key_frame_header({}));
}

TEST(Vp9KeyHeader, EveryTruncationIsRefusedWithoutFault) {
    // The default header and a profile 3 4:4:4 header, which has the most optional bits before the
    // frame size.
    for (const HeaderFields& f : {HeaderFields{}, HeaderFields{.profile = 3, .sub_x = 0, .sub_y = 0}}) {
        auto bytes = write_header(f);
        ASSERT_TRUE(parse_vp9_key_frame_header(bytes));
        // The last byte holds only padding after the frame size.
        for (size_t n = 0; n + 1 < bytes.size(); ++n)
            EXPECT_FALSE(parse_vp9_key_frame_header(std::span(bytes).first(n))) << n;
    }
}

TEST(Vp9KeyHeader, TellsVpccFromMatroskaFeatureRecords) {
    struct Case {
        const char* name;
        const char* config;
        bool vpcc;
    } cases[] = {
        {"vpcc_ffmpeg", "01000000 02 0a a3 020202 0000", true},
        {"vpcc_with_init_data", "01000000 00 00 80 010101 0002 aabb", true},
        {"matroska_features", "010100 02011e 030108 040101", false},
        {"vpcc_version0", "00000000 00 00 80 010101 0000", false},
        {"vpcc_flags_set", "01000001 00 00 80 010101 0000", false},
        {"short", "01000000 00 00 80", false},
        {"empty", "", false},
    };
    // Accepted bodies need version 1, zero flags and at least the full fixed length. The body with
    // two bytes of initialisation data is accepted.
    for (const auto& c : cases) EXPECT_EQ(is_vpcc_body(vt::unhex(c.config)), c.vpcc) << c.name;
}

// libvpx streams in MP4: ffmpeg's writer stores a vpcC from its own view of
// the stream. Profile, bit depth, subsampling class and range must agree
// with ours built from the first packet (the level is ours to leave 0).
TEST(Vp9KeyHeader, AgreesWithFfmpegVpccOnLibvpxStreams) {
    struct Case {
        const char* name;
        const char* args;
    } cases[] = {
        {"8bit_420", "-pix_fmt yuv420p"},
        {"10bit_420_full", "-pix_fmt yuv420p10le -color_range pc"},
        {"8bit_444", "-pix_fmt yuv444p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir dir;
        std::string path = dir.path("in.mp4");
        // Encodes two 96x64 frames with libvpx-vp9 into MP4, so that ffmpeg writes its own vpcC
        // box.
        vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -f lavfi -i testsrc2=size=96x64:rate=30 -frames:v 2 " +
                             "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 " + c.args + " -y " + path,
                         path);
        vt::Bytes file = vt::read_file(path);
        const char kName[] = "vpcC";
        // Finds the first occurrence of the box name in the file. The 12 body bytes follow those 4
        // name bytes, which is why at least 16 bytes are required from the match.
        auto at = std::search(file.begin(), file.end(), kName, kName + 4);
        ASSERT_TRUE(file.end() - at >= 16) << "no vpcC box";
        vt::Bytes theirs(at + 4, at + 16);
        auto packets = vt::ffprobe_packet_data(path);
        ASSERT_FALSE(packets.empty());
        auto h = parse_vp9_key_frame_header(packets[0].data);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->width, 96u);
        EXPECT_EQ(h->height, 64u);
        auto ours = vp9_vpcc_from_header(*h);
        ASSERT_EQ(ours.size(), 12u);
        EXPECT_EQ(theirs[0], 1) << "vpcC version";
        EXPECT_EQ(ours[4], theirs[4]) << "profile";
        EXPECT_EQ(ours[6] >> 4, theirs[6] >> 4) << "bit depth";
        // Subsampling values 0 and 1 fall into one class, so only whether the value is at least 2,
        // and whether it is exactly 3, have to agree with ffmpeg's.
        EXPECT_EQ((ours[6] >> 1 & 7) >= 2, (theirs[6] >> 1 & 7) >= 2) << "subsampling class";
        EXPECT_EQ((ours[6] >> 1 & 7) == 3, (theirs[6] >> 1 & 7) == 3) << "4:4:4";
        EXPECT_EQ(ours[6] & 1, theirs[6] & 1) << "range";
    }
}

// ---- stated frame sizes ----

enum class Kind { Key, IntraOnly, InterFoundRef, InterExplicit, ShowExisting };

// A frame header up to its frame size; `profile` 1 writes a colour config
// for intra-only frames too.
std::vector<uint8_t> frame_header(Kind kind, uint32_t w, uint32_t h, uint32_t profile = 0) {
    BitWriter b;
    // Frame marker 2, then the profile's low and high bits, as in write_header.
    b.bits(2, 2);
    b.bits(profile & 1, 1);
    b.bits(profile >> 1, 1);
    b.bits(kind == Kind::ShowExisting, 1);
    if (kind == Kind::ShowExisting) {
        b.bits(0, 3);
        return b.take();
    }
    bool intra_only = kind == Kind::IntraOnly;
    b.bits(kind != Kind::Key, 1);  // frame_type
    // Intra-only frames are written hidden, and the intra_only bit exists only when show_frame is
    // 0. Shown inter frames therefore go straight to reset_frame_context.
    b.bits(!intra_only, 1);        // show_frame: intra-only frames are hidden here
    b.bits(0, 1);                  // error_resilient_mode
    if (kind != Kind::Key) {
        if (intra_only) b.bits(1, 1);
        b.bits(0, 2);  // reset_frame_context
    }
    if (kind == Kind::Key || intra_only) {
        b.bits(0x498342, 24);
        // In profile 0 an intra-only frame has no colour config, while the profile 1 variant
        // writes one, so both paths to the frame size are covered.
        if (kind == Kind::Key || profile > 0) {
            b.bits(2, 3);  // BT.709
            b.bits(0, 1);
            if (profile == 1) b.bits(0b100, 3);  // 4:2:0, reserved 0... as 1, 0, 0: 4:2:2
        }
        // An intra-only frame carries 8 refresh-flag bits before its size. Inter frames carry
        // refresh flags and three reference indices, each followed by a sign-bias bit.
        if (intra_only) b.bits(0x01, 8);
    } else {
        b.bits(0x02, 8);
        for (int i = 0; i < 3; ++i) b.bits(i, 3), b.bits(0, 1);
        // The second found_ref bit is set, so the size comes from a reference and no size is
        // stated in the header.
        if (kind == Kind::InterFoundRef) {
            b.bits(0, 1);
            b.bits(1, 1);  // the second reference's size
            b.bits(0, 6);
            return b.take();
        }
        // Three clear found_ref bits, after which the frame states its size explicitly.
        b.bits(0, 3);
    }
    b.bits(w - 1, 16);
    b.bits(h - 1, 16);
    b.bits(0, 8);
    return b.take();
}

// `frames` as a superframe: the frames, then the index with 2-byte sizes.
std::vector<uint8_t> superframe(const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<uint8_t> out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    // The marker is 0xC0, plus 1<<3 for 2-byte sizes, plus the frame count minus one, so two
    // frames give 0xC9. Sizes are little-endian, and the marker both opens and closes the index.
    uint8_t marker = uint8_t(0xC0 | (1 << 3) | (frames.size() - 1));
    out.push_back(marker);
    for (const auto& f : frames) out.push_back(uint8_t(f.size())), out.push_back(uint8_t(f.size() >> 8));
    out.push_back(marker);
    return out;
}

TEST(Vp9StatedSizes, EachFrameKind) {
    using Sizes = std::vector<PictureSize>;
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        Sizes sizes;
    } cases[] = {
        {"key", frame_header(Kind::Key, 640, 360), Sizes{{640, 360}}},
        {"key_65536", frame_header(Kind::Key, 65536, 65536), Sizes{{65536, 65536}}},
        {"intra_only_profile0", frame_header(Kind::IntraOnly, 100, 50), Sizes{{100, 50}}},
        {"intra_only_profile1", frame_header(Kind::IntraOnly, 100, 50, 1), Sizes{{100, 50}}},
        {"inter_explicit", frame_header(Kind::InterExplicit, 33, 17), Sizes{{33, 17}}},
        {"inter_reference_size", frame_header(Kind::InterFoundRef, 33, 17), Sizes{}},
        {"show_existing", frame_header(Kind::ShowExisting, 1, 1), Sizes{}},
        {"superframe", superframe({frame_header(Kind::IntraOnly, 16384, 16384), frame_header(Kind::InterFoundRef, 1, 1)}),
         Sizes{{16384, 16384}}},
        {"superframe_two_sizes", superframe({frame_header(Kind::Key, 64, 64), frame_header(Kind::InterExplicit, 32, 16)}),
         Sizes{{64, 64}, {32, 16}}},
        {"not_vp9", {0x00, 0x11, 0x22}, Sizes{}},
        {"empty", {}, Sizes{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vp9_stated_frame_sizes(c.packet), c.sizes) << c.name;
        // Every prefix of every packet is parsed and the results are ignored, so a truncated
        // packet only has to return cleanly.
        for (size_t n = 0; n < c.packet.size(); ++n) vp9_stated_frame_sizes(std::span(c.packet).first(n));
    }
}

// A libvpx stream: only its key frame states a size, the one ffprobe reads;
// the inter frames take their references' size.
TEST(Vp9StatedSizes, LibvpxStream) {
    vt::TempDir dir;
    std::string path = dir.path("in.webm");
    vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -f lavfi -i testsrc2=size=96x64:rate=30 -frames:v 12 " +
                         "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -y " + path,
                     path);
    auto packets = vt::ffprobe_packet_data(path);
    ASSERT_GE(packets.size(), 2u);
    for (size_t i = 0; i < packets.size(); ++i) {
        auto sizes = vp9_stated_frame_sizes(packets[i].data);
        // Only the first packet, the key frame, states a size: 96x64.
        if (i == 0) EXPECT_EQ(sizes, (std::vector<PictureSize>{{96, 64}}));
        else EXPECT_TRUE(sizes.empty()) << "packet " << i;
    }
}

// Superframe indexes that can and cannot be split: every declared frame
// non-empty and inside the bytes before the index.
TEST(Vp9SuperframeIndex, FitsItsPacket) {
    const auto a = frame_header(Kind::Key, 64, 64), b = frame_header(Kind::InterExplicit, 32, 16);
    // Builds an index with size_bytes bytes per size (1 to 4). This lets the cases declare sizes
    // that do not match the frames in front of them.
    auto with_index = [](std::vector<uint8_t> data, uint8_t size_bytes, const std::vector<uint32_t>& sizes) {
        const uint8_t marker = uint8_t(0xC0 | (size_bytes - 1) << 3 | (sizes.size() - 1));
        data.push_back(marker);
        for (uint32_t size : sizes)
            for (uint8_t i = 0; i < size_bytes; ++i) data.push_back(uint8_t(size >> (8 * i)));
        data.push_back(marker);
        return data;
    };
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    const uint32_t na = uint32_t(a.size()), nb = uint32_t(b.size());
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        // A packet fits if it has no index, or if every declared frame is non-empty and all of
        // them together fit within the bytes before the index. Leaving one byte unused still fits;
        // one byte too many does not.
        bool fits;
    } cases[] = {
        {"one_frame", a, true},
        {"superframe", superframe({a, b}), true},
        {"one_byte_sizes", with_index(both, 1, {na, nb}), true},
        {"four_byte_sizes", with_index(both, 4, {na, nb}), true},
        {"frames_short_of_index", with_index(both, 2, {na, nb - 1}), true},
        {"frame_longer_than_packet", with_index(a, 2, {na + 1}), false},
        {"frames_past_index", with_index(both, 2, {na, nb + 1}), false},
        {"empty_frame", with_index(both, 2, {na + nb, 0}), false},
        {"size_above_2_31", with_index(both, 4, {0x80000000u, nb}), false},
        {"marker_only_at_end", [&] { auto p = a; p.push_back(0xC8); return p; }(), true},
        {"empty", {}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(vp9_superframe_index_fits(c.packet), c.fits) << c.name;
}

// libvpx with alternate reference frames (two passes): its superframes (a
// hidden frame and the one shown) all fit their packets.
TEST(Vp9SuperframeIndex, LibvpxSuperframesFit) {
    vt::TempDir dir;
    std::string path = dir.path("altref.webm");
    const std::string encode = vt::require_tool("ffmpeg") +
                               " -v error -f lavfi -i testsrc2=size=96x64:rate=30 -frames:v 40 -c:v libvpx-vp9 "
                               "-deadline good -cpu-used 8 -auto-alt-ref 1 -lag-in-frames 16 -passlogfile '" +
                               path + ".pass' -y ";
    // Pass 1 writes only the statistics to the pass log. Pass 2 reads them and writes the stream,
    // with alternate reference frames that appear as superframes.
    vt::make_fixture(encode + "-pass 1 -f null - && " + encode + "-pass 2 " + path, path);
    size_t superframes = 0;
    for (const auto& p : vt::ffprobe_packet_data(path)) {
        EXPECT_TRUE(vp9_superframe_index_fits(p.data));
        // A packet whose last byte has 110 as its top three bits is counted as a superframe.
        superframes += !p.data.empty() && (p.data.back() & 0xE0) == 0xC0;
    }
    EXPECT_GT(superframes, 0u) << "the stream has hidden frames";
}

}  // namespace
