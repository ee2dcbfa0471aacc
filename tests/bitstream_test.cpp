// Annex B iteration, length-prefixed detection, avcC/hvcC records and the
// ADTS strip; the conversions against ffmpeg's own MP4 samples, and the
// picture sizes SPSs declare against ffprobe's reading of the same streams.
#include <gtest/gtest.h>

#include "bitstream/adts_strip.h"
#include "bitstream/avc.h"
#include "bitstream/hevc.h"
#include "base/bit_reader.h"
#include "support/fixture_cache.h"
#include "support/tools.h"

using namespace vorla;
using vt::Bytes;
using vt::hex;
using vt::unhex;

namespace {

// Renders a SharedBytes as hex so expectations compare strings and a failure prints both sides
// readably.
std::string hexs(const SharedBytes& b) { return hex(b.data(), b.size()); }

// Collects the hex of each unit that next_nal yields from the input, in stream order; the cases
// below show that start codes are not part of a unit and that input with no unit gives an empty
// list.
std::vector<std::string> units(const Bytes& in) {
    std::vector<std::string> out;
    NalIterator it(in);
    while (auto u = next_nal(it)) out.push_back(hex(u->data(), u->size()));
    return out;
}

// Three- and four-byte start codes both delimit units. Empty units and bytes before the first
// start code are dropped. Of a run of zeros before a start code, only the four-byte form is taken,
// so a fifth zero ends the previous unit: 0910 00 00000001 yields 091000.
TEST(Bitstream, NalIteration) {
    struct Case {
        const char* in;
        std::vector<std::string> want;
    } cases[] = {
        {"00000001 67aa 000001 68bb 00000001 65cc", {"67aa", "68bb", "65cc"}},
        {"000001 000001 0910", {"0910"}},                     // empty unit skipped
        {"aabb 000001 09", {"09"}},                           // leading bytes skipped
        {"000001 0910 0000000001 65", {"091000", "65"}},      // extra zero stays behind
        {"000001", {}},
        {"", {}},
        {"0910", {}},
        {"00 00 00 01 00 00 01", {}},
    };
    // The raw input string is streamed on failure so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(units(unhex(c.in)), c.want) << c.in;
    // The HEVC iterator is the same walk.
    Bytes in = unhex("00000001 4001 000001 4201");
    NalIterator it(in);
    // Units 4001 and 4201 are two bytes each; the third call returns an empty optional once the
    // input is exhausted.
    EXPECT_EQ(next_nal(it)->size(), 2u);
    EXPECT_EQ(next_nal(it)->size(), 2u);
    EXPECT_FALSE(next_nal(it));
}

// A payload that is exactly a chain of 4-byte lengths passes unchanged, even
// when its first unit is 1 or 256..511 bytes long and it therefore begins
// with a start code.
TEST(Bitstream, LengthPrefixedOrAnnexB) {
    // The length 0x12c is 300, and its first three bytes 00 00 01 also read as a three-byte start
    // code, which is the ambiguity this case checks.
    Bytes sei300 = unhex("0000012c");
    // The header byte plus 299 fill bytes make exactly the 300 bytes the length declares.
    sei300.push_back(0x06);
    sei300.insert(sei300.end(), 299, 0x5A);
    // A second unit of declared length 2 completes the chain exactly at the end of the buffer.
    for (uint8_t b : unhex("00000002 6588")) sei300.push_back(b);
    // One byte past the last unit means the lengths no longer end exactly at the end, so the
    // payload is treated as Annex B and rewritten.
    Bytes with_tail = sei300;
    with_tail.push_back(0x80);
    struct Case {
        const char* name;
        Bytes in;
        bool unchanged;
    } cases[] = {
        {"one-byte first unit", unhex("00000001 0a 00000002 6588"), true},
        {"300-byte first unit", sei300, true},
        {"chain plus a stray byte is Annex B", with_tail, false},
        {"Annex B", unhex("00000001 0910 00000001 6588"), false},
        {"no start code at 0", unhex("6588 000001 0910"), true},
        {"zero-length unit is no chain", unhex("00000001 65 00000000"), false},
    };
    // The payload is unchanged exactly when its hex matches the input's. None of these inputs
    // holds both an SPS and a PPS, so no record is ever built.
    for (const auto& c : cases) {
        auto r = avc_annexb_to_length_prefixed(c.in);
        EXPECT_EQ(hexs(r.payload) == hex(c.in), c.unchanged) << c.name;
        EXPECT_TRUE(r.config.empty()) << c.name;
    }
    // Unit headers: forbidden bit clear, H.264 type not 0.
    EXPECT_TRUE(is_length_prefixed(unhex("00000002 6588"), NalCodec::H264));
    EXPECT_FALSE(is_length_prefixed(unhex("00000002 e588"), NalCodec::H264));
    EXPECT_FALSE(is_length_prefixed(unhex("00000002 0088"), NalCodec::H264));
    // An empty buffer holds no unit and so is not a chain.
    EXPECT_FALSE(is_length_prefixed(unhex(""), NalCodec::H264));
    // HEVC units need a 2-byte header with a non-zero temporal id.
    EXPECT_TRUE(is_length_prefixed(unhex("00000002 4001 00000003 260188"), NalCodec::Hevc));
    // 4000 has a zero in the field the HEVC header needs non-zero, so the chain is rejected.
    EXPECT_FALSE(is_length_prefixed(unhex("00000002 4000"), NalCodec::Hevc));
    // A one-byte unit is shorter than the two-byte HEVC header.
    EXPECT_FALSE(is_length_prefixed(unhex("00000001 40"), NalCodec::Hevc));
}

// The three start codes become four-byte big-endian lengths of 5, 4 and 4. The record is version
// 01, then the SPS's profile, compatibility and level bytes 42c01e, then ff for four-byte lengths,
// then e1 for one SPS with its 16-bit length and bytes, then 01 for one PPS with its length and
// bytes.
TEST(Bitstream, AvcConversionBuildsRecord) {
    Bytes au = unhex("00000001 6742c01e da 000001 68ce3c80 00000001 65888400");
    auto r = avc_annexb_to_length_prefixed(au);
    EXPECT_EQ(hexs(r.payload), "000000056742c01eda0000000468ce3c80000000046588840" "0");
    EXPECT_EQ(hexs(r.config), "0142c01effe100056742c01eda010004" "68ce3c80");
    // Parsing the built record back recovers one SPS, the PPS and the length size, so building and
    // parsing agree.
    auto parsed = parse_avc_decoder_config(r.config.span());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sps.size(), 1u);
    EXPECT_EQ(hexs(parsed->pps.at(0)), "68ce3c80");
    EXPECT_EQ(parsed->nal_length_size, 4);
    // A short SPS gives the baseline defaults; the last SPS and PPS win.
    r = avc_annexb_to_length_prefixed(unhex("000001 6742 000001 6711aa 000001 6801 000001 6802"));
    // The last SPS, 6711aa, is three bytes, one short of the profile, compatibility and level
    // bytes, so 42 00 1e is used in their place while the SPS itself is still stored with length
    // 0003.
    EXPECT_EQ(hexs(r.config), "0142001effe100036711aa0100026802");
    // Without a PPS there is no record.
    EXPECT_TRUE(avc_annexb_to_length_prefixed(unhex("000001 6742c01eda 000001 65")).config.empty());
}

// The record of a description's parameter sets: exactly one of each kind in
// record order, each 1 to 65535 bytes; any other list has none (the session
// then falls back to Annex B extradata).
TEST(Bitstream, RecordFromParameterSets) {
    // big is 65536 bytes, one more than a 16-bit length can hold.
    Bytes sps = unhex("6742c01eda"), pps = unhex("68ce3c80"), vps = unhex("40010c01"),
          hsps = unhex("420101016000000090000000000000"), hpps = unhex("4401c172"), big(0x10000, 0x67);
    struct Case {
        const char* name;
        NalCodec codec;
        std::vector<std::span<const uint8_t>> sets;
        bool built;
    } cases[] = {
        {"SPS PPS", NalCodec::H264, {sps, pps}, true},
        {"PPS SPS", NalCodec::H264, {pps, sps}, false},
        {"SPS only", NalCodec::H264, {sps}, false},
        {"SPS PPS PPS", NalCodec::H264, {sps, pps, pps}, false},
        {"empty PPS", NalCodec::H264, {sps, {}}, false},
        {"SPS of 65536 bytes", NalCodec::H264, {big, pps}, false},
        {"VPS SPS PPS", NalCodec::Hevc, {vps, hsps, hpps}, true},
        {"SPS VPS PPS", NalCodec::Hevc, {hsps, vps, hpps}, false},
        {"HEVC without VPS", NalCodec::Hevc, {hsps, hpps}, false},
    };
    // A record is reported as built exactly when it is non-empty; every rejected ordering, count
    // or size yields an empty result.
    for (const auto& c : cases) {
        auto record = decoder_config_from_parameter_sets(c.codec, c.sets);
        EXPECT_EQ(!record.empty(), c.built) << c.name;
    }
    // The indices 0 and 6 select the "SPS PPS" and "VPS SPS PPS" rows, so reordering the case
    // table changes what these two lines check.
    EXPECT_EQ(hex(decoder_config_from_parameter_sets(NalCodec::H264, cases[0].sets)),
              hex(build_avc_decoder_config(sps, pps)));
    EXPECT_EQ(hex(decoder_config_from_parameter_sets(NalCodec::Hevc, cases[6].sets)),
              hex(build_hevc_decoder_config(vps, hsps, hpps)));
}

// Only version 1 is accepted. Each declared count and length must fit in the buffer, and bytes
// after the last PPS are ignored, so a high-profile tail does not fail the parse.
TEST(Bitstream, AvcRecordParsing) {
    struct Case {
        const char* name;
        const char* in;
        bool ok;
        size_t sps, pps;
    } cases[] = {
        {"six bytes", "0142c01effe1", false, 0, 0},
        {"version 2", "0242c01effe1000167 01000168", false, 0, 0},
        {"PPS count missing", "0142c01effe100016 7", false, 0, 0},
        {"SPS overruns", "0142c01effe1000567", false, 0, 0},
        {"PPS overruns", "0142c01effe1000167 01000368", false, 0, 0},
        {"zero counts", "0142c01effe0 00", true, 0, 0},
        {"high-profile tail ignored", "0164001fffe1000167 01000168 fdf8f800", true, 1, 1},
        {"two PPS", "0142c01effe1000167 02000168000169", true, 1, 2},
    };
    for (const auto& c : cases) {
        auto r = parse_avc_decoder_config(unhex(c.in));
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) continue;
        EXPECT_EQ(r->sps.size(), c.sps) << c.name;
        EXPECT_EQ(r->pps.size(), c.pps) << c.name;
    }
    // fd has low bits 01, so the length size minus one is 1 and units carry two-byte lengths; e0
    // declares zero SPSs.
    EXPECT_EQ(parse_avc_decoder_config(unhex("0142c01efde0 00"))->nal_length_size, 2);
}

TEST(Bitstream, HevcRecords) {
    // The profile/tier/level bytes are read after the emulation-prevention
    // bytes are removed: 00 00 03 inside the constraint flags shifts them.
    Bytes sps = unhex("4201 01 0160000003 00900000 03000003 005d a0");
    // A four-byte VPS unit, followed by a start code that the SPS bytes are appended after.
    Bytes au = unhex("00000001 40010c01 00000001") ;
    au.insert(au.end(), sps.begin(), sps.end());
    for (uint8_t b : unhex("00000001 4401c172 00000001 2601af")) au.push_back(b);
    auto r = hevc_annexb_to_length_prefixed(au);
    // The fixed part is 23 header bytes plus three array headers of 5 bytes each (type, 16-bit
    // count, 16-bit length), totalling 38, then the 4-byte VPS, the SPS and the 4-byte PPS.
    ASSERT_EQ(r.config.size(), 38u + 4 + sps.size() + 4);
    // Removing the three 03 bytes that follow 00 00 turns the SPS's profile bytes 01 60 00 00 03
    // 00 90 00 00 03 00 00 03 00 5d into the twelve bytes expected here.
    EXPECT_EQ(hex(r.config.data() + 1, 12), "016000000090000000000" "05d");
    // One temporal layer, temporal ids nested as the SPS says, 4-byte lengths.
    EXPECT_EQ(hex(r.config.data() + 13, 10), "f000fcfdf8f800000f03");
    // The parsed arrays give back each parameter set byte for byte, the escaped SPS included.
    auto parsed = parse_hevc_decoder_config(r.config.span());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(hexs(parsed->vps.at(0)), "40010c01");
    EXPECT_EQ(hexs(parsed->sps.at(0)), hex(sps));
    EXPECT_EQ(hexs(parsed->pps.at(0)), "4401c172");
    // Every unit of 2 bytes or more is written with a 4-byte length.
    EXPECT_EQ(r.payload.size(), au.size());

    // An SPS of 14 bytes gives twelve zero bytes.
    auto short_sps = build_hevc_decoder_config(unhex("4001"), unhex("4201010160000000900000000000"),
                                               unhex("4401"));
    // After the two header bytes and one more, only 11 profile bytes remain, one short of 12, so
    // none are copied and all twelve are zero.
    EXPECT_EQ(hex(short_sps.data() + 1, 12), std::string(24, '0'));

    struct Case {
        const char* name;
        const char* in;
        bool ok;
        size_t vps, sps, pps;
    } cases[] = {
        {"no arrays", "01 000000000000000000000000 f000fcfdf8f800000f 00", true, 0, 0, 0},
        {"short", "01 0000000000000000000000 f000fcfdf8f800000f 00", false, 0, 0, 0},
        {"version 0", "00 000000000000000000000000 f000fcfdf8f800000f 00", false, 0, 0, 0},
        {"array header overruns", "01 000000000000000000000000 f000fcfdf8f800000f 01 a000", false, 0, 0, 0},
        {"unit overruns", "01 000000000000000000000000 f000fcfdf8f800000f 01 a00001 0004 4001", false, 0, 0, 0},
        {"array type, not unit header, decides; SEI dropped",
         "01 000000000000000000000000 f000fcfdf8f800000f 03 a10002 00024001 00024201 27000100024e01 a200010002 4401",
         true, 0, 2, 1},
    };
    // The 23-byte header ends in the array count. A record of 22 bytes, or one whose array header
    // or unit length runs past the end, fails. In the last case the first array's type marks SPS,
    // so both its units count as SPS even though one begins like a VPS, and the second array's
    // unit is dropped.
    for (const auto& c : cases) {
        auto p = parse_hevc_decoder_config(unhex(c.in));
        ASSERT_EQ(p.has_value(), c.ok) << c.name;
        if (!p) continue;
        EXPECT_EQ(p->vps.size(), c.vps) << c.name;
        EXPECT_EQ(p->sps.size(), c.sps) << c.name;
        EXPECT_EQ(p->pps.size(), c.pps) << c.name;
    }
}

// The header is 7 bytes, or 9 when the CRC bit (fff0 rather than fff1) says a CRC follows. The
// payload is whatever comes after the header. An input shorter than the header it declares, or
// with no sync, is returned unchanged with an empty config.
TEST(Bitstream, AdtsStrip) {
    struct Case {
        const char* name;
        const char* in;
        const char* payload;
        const char* config;
    } cases[] = {
        {"LC 44.1 kHz stereo", "fff15080017ffc 21222324", "21222324", "1210"},
        {"with CRC", "fff05080017ffc abcd 2122", "2122", "1210"},
        {"HE 48 kHz mono", "fff14c40017ffc 21222324", "21222324", "1188"},
        // The header alone decides; frame_length is not looked at.
        {"frame_length 0", "fff15080001ffc 21222324", "21222324", "1210"},
        {"frame_length past the end", "fff15083fffffc 21222324", "21222324", "1210"},
        {"frame_length short of the end", "fff15080013ffc 21222324", "21222324", "1210"},
        {"with CRC, frame_length 0", "fff05080001ffc abcd 2122", "2122", "1210"},
        {"CRC header cut short", "fff05080019ffc ab", "fff05080019ffcab", ""},
        {"no sync", "21222324", "21222324", ""},
        {"empty", "", "", ""},
    };
    for (const auto& c : cases) {
        auto r = adts_to_raw_aac(unhex(c.in));
        EXPECT_EQ(hexs(r.payload), c.payload) << c.name;
        EXPECT_EQ(hexs(r.config), c.config) << c.name;
    }
}

// ---- SPS picture sizes ----

struct SpsForm {
    const char* name;
    uint32_t profile = 66;
    uint32_t chroma = 1;
    bool matrices = false;
    uint32_t poc_type = 0;
    bool frame_mbs_only = true;
    uint32_t mbs_w = 8, map_units_h = 6;
};

// Exp-Golomb code: len is the bit length of v+1, so len-1 zeros are followed by v+1 itself.
// Example: v=3 gives 4 = 100b with len 3, written as 00100. The 64-bit shift keeps the loop from
// wrapping when v+1 needs 32 bits.
void put_ue(BitWriter& w, uint32_t v) {
    unsigned len = 0;
    while ((uint64_t(v) + 1) >> len) ++len;
    w.bits(0, len - 1);
    w.bits(v + 1, len);
}

// Signed mapping onto the unsigned code: 1→1, -1→2, 2→3, 0→0, and -8→16.
void put_se(BitWriter& w, int32_t v) { put_ue(w, v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); }

// An SPS of the form, with a 0x03 byte after two zeros where the size
// fields produce them.
Bytes sps_of(const SpsForm& f) {
    // The writer emits the unit header, profile, a zero constraint byte, level 40 and SPS id 0, in
    // that order.
    BitWriter w;
    w.bits(0x67, 8);
    w.bits(f.profile, 8);
    w.bits(0, 8);
    w.bits(40, 8);
    put_ue(w, 0);
    // Only these two profiles make the SPS carry chroma format, bit depths and scaling matrices,
    // so the other forms skip the block.
    if (f.profile == 100 || f.profile == 244) {  // the forms used here with format fields
        put_ue(w, f.chroma);
        if (f.chroma == 3) w.bits(0, 1);
        put_ue(w, 0);
        put_ue(w, 0);
        w.bits(0, 1);
        w.bits(f.matrices, 1);
        // 4:4:4 carries twelve lists, other formats eight. Lists 2, 5, 8 and 11 are marked absent
        // so the parser's skip path is also exercised.
        for (unsigned i = 0; f.matrices && i < (f.chroma == 3 ? 12u : 8u); ++i) {
            bool present = i % 3 != 2;
            w.bits(present, 1);
            if (!present) continue;
            // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64.
            unsigned size = i < 6 ? 16 : 64;
            if (i == 1) {
                put_se(w, -8);  // next scale 0: the default list, no more deltas
                continue;
            }
            // Alternating deltas of -2 and +3 give each list a varying scale.
            for (unsigned j = 0; j < size; ++j) put_se(w, j % 2 ? 3 : -2);
        }
    }
    put_ue(w, 2);  // log2_max_frame_num_minus4
    put_ue(w, f.poc_type);
    // Type 0 writes log2_max_pic_order_cnt_lsb_minus4. Type 1 writes its flag, two offsets and a
    // cycle of three offsets, which the parser must read through to reach the size fields.
    if (f.poc_type == 0) put_ue(w, 4);
    if (f.poc_type == 1) {
        w.bits(0, 1);
        put_se(w, -3);
        put_se(w, 5);
        put_ue(w, 3);
        for (int i = 0; i < 3; ++i) put_se(w, i - 1);
    }
    put_ue(w, 4);  // max_num_ref_frames
    w.bits(0, 1);
    // Sizes are written minus one, as the syntax stores them.
    put_ue(w, f.mbs_w - 1);
    put_ue(w, f.map_units_h - 1);
    w.bits(f.frame_mbs_only, 1);
    w.bits(1, 1);  // direct_8x8_inference
    w.bits(0, 2);  // no cropping, no VUI
    w.bits(1, 1);  // stop bit
    // Escaping walks the packed bits: after two zero bytes, any byte of value 3 or less gets a 03
    // inserted before it and the zero count restarts, so 00 00 01 becomes 00 00 03 01.
    Bytes rbsp = w.take();
    Bytes nal;
    unsigned zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) nal.push_back(3), zeros = 0;
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return nal;
}

TEST(Bitstream, AvcSpsPictureSizeForms) {
    const SpsForm forms[] = {
        {.name = "baseline_poc0"},
        {.name = "baseline_poc2", .poc_type = 2},
        {.name = "main_poc1_cycle", .profile = 77, .poc_type = 1},
        {.name = "high_matrices", .profile = 100, .matrices = true},
        {.name = "high444_twelve_matrices", .profile = 244, .chroma = 3, .matrices = true},
        {.name = "high_fields", .profile = 100, .frame_mbs_only = false, .mbs_w = 120, .map_units_h = 34},
        {.name = "largest_ue", .mbs_w = 1u << 28, .map_units_h = 1u << 27},
        {.name = "hostile_16384", .mbs_w = 1024, .map_units_h = 1024},
    };
    for (const SpsForm& f : forms) {
        Bytes sps = sps_of(f);
        auto size = parse_avc_sps_picture_size(sps);
        ASSERT_TRUE(size) << f.name;
        // Expected sizes are computed in 64 bits and capped at UINT32_MAX. largest_ue gives
        // 2^28*16 = 2^32, which caps to 4294967295, while its height 2^27*16 = 2^31 fits.
        uint64_t w = uint64_t(f.mbs_w) * 16, h = uint64_t(f.map_units_h) * 16 * (f.frame_mbs_only ? 1 : 2);
        EXPECT_EQ(size->width, uint32_t(std::min<uint64_t>(w, UINT32_MAX))) << f.name;
        EXPECT_EQ(size->height, uint32_t(std::min<uint64_t>(h, UINT32_MAX))) << f.name;
        // Every prefix of the unit either fails or yields the full size, never a different one.
        for (size_t n = 0; n < sps.size(); ++n) {
            auto partial = parse_avc_sps_picture_size(std::span(sps).first(n));
            EXPECT_TRUE(!partial || *partial == *size) << f.name << " cut at " << n;
        }
    }
    Bytes poc3 = sps_of({.name = "poc3", .poc_type = 3});
    // Only poc types 0 to 2 are valid, so type 3 gives no size.
    EXPECT_FALSE(parse_avc_sps_picture_size(poc3));
}

// x264 access units (AUD, SEI, two slices per picture) converted by us are
// the samples ffmpeg's MP4 muxer writes for the same stream, and our avcC is
// ffmpeg's for baseline and main.
TEST(BitstreamPeer, X264MatchesFfmpegMp4) {
    std::string ffmpeg = vt::require_tool("ffmpeg");
    vt::TempDir dir;
    for (const char* profile : {"baseline", "main"}) {
        std::string raw = dir.path(std::string(profile) + ".h264");
        std::string mp4 = dir.path(std::string(profile) + ".mp4");
        vt::make_fixture(ffmpeg + " -v error -f lavfi -i testsrc=size=128x72:rate=25 -t 0.4 -pix_fmt yuv420p "
                         "-c:v libx264 -preset ultrafast -profile:v " + profile +
                         " -x264-params aud=1:slices=2 -f h264 '" + raw + "'", raw);
        vt::make_fixture(ffmpeg + " -v error -i '" + raw + "' -c copy '" + mp4 + "'", mp4, {raw});
        auto aus = vt::ffprobe_packet_data(raw);
        auto samples = vt::ffprobe_packets(mp4);
        // Each raw access unit pairs with the MP4 sample at the same index, so the counts must
        // match before the loop compares hashes.
        ASSERT_EQ(aus.size(), samples.size()) << profile;
        ASSERT_GE(aus.size(), 5u);
        SharedBytes first_config;
        for (size_t i = 0; i < aus.size(); ++i) {
            auto r = avc_annexb_to_length_prefixed(aus[i].data);
            // The converted payload's MD5 must equal the hash ffprobe reports for the muxed
            // sample.
            EXPECT_EQ(vt::md5_hex(r.payload.data(), r.payload.size()), samples[i].hash)
                << profile << " access unit " << i;
            // Only the first access unit's record is kept and compared with the MP4's extradata.
            if (i == 0) first_config = r.config;
        }
        EXPECT_EQ(hexs(first_config), hex(vt::ffprobe_extradata(mp4).at(0))) << profile;
    }
}

// x265's SPS escapes its constraint flags: the hvcC profile, tier and level
// bytes match ffmpeg's only once the emulation-prevention bytes are removed.
TEST(BitstreamPeer, X265HvcCProfileBytesMatchFfmpeg) {
    std::string ffmpeg = vt::require_tool("ffmpeg");
    vt::TempDir dir;
    std::string raw = dir.path("a.hevc"), mp4 = dir.path("a.mp4");
    vt::make_fixture(ffmpeg + " -v error -f lavfi -i testsrc=size=128x72:rate=25 -t 0.2 -pix_fmt yuv420p "
                     "-c:v libx265 -preset ultrafast -x265-params log-level=error -f hevc '" + raw + "'", raw);
    vt::make_fixture(ffmpeg + " -v error -i '" + raw + "' -c copy '" + mp4 + "'", mp4, {raw});
    auto aus = vt::ffprobe_packet_data(raw);
    auto samples = vt::ffprobe_packets(mp4);
    ASSERT_FALSE(aus.empty());
    ASSERT_EQ(aus.size(), samples.size());
    auto r = hevc_annexb_to_length_prefixed(aus[0].data);
    Bytes theirs = vt::ffprobe_extradata(mp4).at(0);
    ASSERT_GE(theirs.size(), 13u);
    ASSERT_GE(r.config.size(), 13u);
    // Bytes 1 to 12 are the profile, tier and level fields, compared alone because the rest of the
    // record is not checked against ffmpeg's.
    EXPECT_EQ(hex(r.config.data() + 1, 12), hex(theirs.data() + 1, 12));
    // Every access unit's converted payload must still hash the same as its MP4 sample.
    for (size_t i = 0; i < aus.size(); ++i) {
        auto c = hevc_annexb_to_length_prefixed(aus[i].data);
        EXPECT_EQ(vt::md5_hex(c.payload.data(), c.payload.size()), samples[i].hash) << "access unit " << i;
    }
}

// The coded picture size of every SPS x264 and x265 write, in the forms
// that move its fields (poc types, scaling matrices of 4:2:0 and 4:4:4,
// field coding), against ffprobe: H.264 sizes are whole macroblocks (two
// rows of them per map unit in field coding), HEVC's the luma samples
// before the conformance window; and the size the cropping or conformance
// window leaves, ffprobe's width and height. Every truncation reads without
// a fault.
TEST(BitstreamPeer, SpsPictureSizesMatchFfprobe) {
    struct Case {
        const char* name;
        const char* args;
        bool hevc, fields;
        // 120x72 is not a multiple of 16, so coded and displayed sizes differ: H.264 codes 128x80,
        // or 128x96 when the height rounds to 32 for field pairs.
        const char* size = "120x72";
    } cases[] = {
        {"baseline", "-c:v libx264 -profile:v baseline", false, false},
        {"main_bframes", "-c:v libx264 -profile:v main -bf 2", false, false},
        {"high_jvt_matrices", "-c:v libx264 -profile:v high -x264-params cqm=jvt", false, false},
        {"high444_matrices", "-c:v libx264 -profile:v high444 -pix_fmt yuv444p -x264-params cqm=jvt", false, false},
        {"interlaced", "-c:v libx264 -flags +ildct+ilme -x264-params interlaced=1", false, true},
        {"hevc", "-c:v libx265 -x265-params log-level=none", true, false},
        {"baseline_640x360", "-c:v libx264 -profile:v baseline", false, false, "640x360"},
        {"high444_cropped_both_ways", "-c:v libx264 -profile:v high444 -pix_fmt yuv444p", false, false, "118x70"},
        {"hevc_640x360", "-c:v libx265 -x265-params log-level=none", true, false, "640x360"},
        {"hevc_conformance_window", "-c:v libx265 -x265-params log-level=none", true, false, "118x70"},
    };
    std::string ffmpeg = vt::require_tool("ffmpeg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir dir;
        std::string raw = dir.path(c.hevc ? "a.hevc" : "a.h264");
        vt::make_fixture(ffmpeg + " -v error -f lavfi -i testsrc=size=" + c.size + ":rate=25 -t 0.2 -pix_fmt yuv420p " +
                             c.args + " -f " + (c.hevc ? "hevc" : "h264") + " '" + raw + "'",
                         raw);
        auto streams = vt::ffprobe_streams(raw);
        ASSERT_EQ(streams.size(), 1u);
        uint32_t w = uint32_t(std::stoul(streams[0]["width"])), h = uint32_t(std::stoul(streams[0]["height"]));
        // For H.264 the expected coded size rounds ffprobe's display size up to whole macroblocks,
        // and to 32 rows in field coding. For HEVC it is ffprobe's coded_width and coded_height.
        PictureSize expected = c.hevc ? PictureSize{uint32_t(std::stoul(streams[0]["coded_width"])),
                                                    uint32_t(std::stoul(streams[0]["coded_height"]))}
                                      : PictureSize{(w + 15) / 16 * 16, (h + (c.fields ? 31 : 15)) / (c.fields ? 32 : 16) *
                                                                            (c.fields ? 32 : 16)};
        Bytes file = vt::read_file(raw);
        NalIterator it(file);
        size_t sps_count = 0;
        while (auto u = next_nal(it)) {
            // HEVC keeps the unit type in bits 1 to 6 of the first byte, where 33 is SPS. H.264
            // keeps it in the low five bits, where 7 is SPS.
            bool sps = c.hevc ? (((*u)[0] >> 1) & 63) == 33 : ((*u)[0] & 31) == 7;
            if (!sps) continue;
            ++sps_count;
            auto size = c.hevc ? parse_hevc_sps_summary(*u).picture_size : parse_avc_sps_picture_size(*u);
            ASSERT_TRUE(size);
            EXPECT_EQ(size->width, expected.width);
            EXPECT_EQ(size->height, expected.height);
            auto shown = c.hevc ? parse_hevc_sps_summary(*u).display_size : parse_avc_sps_display_size(*u);
            ASSERT_TRUE(shown);
            // The cropped or conformance-window size must equal ffprobe's width and height.
            EXPECT_EQ(*shown, (PictureSize{w, h}));
            // Every truncation must fail or agree with the full result, for both the coded size
            // and the shown size.
            for (size_t n = 0; n < u->size(); ++n) {
                auto cut = u->first(n);
                auto partial = c.hevc ? parse_hevc_sps_summary(cut).picture_size : parse_avc_sps_picture_size(cut);
                EXPECT_TRUE(!partial || *partial == *size) << "cut at " << n;
                auto partial_shown =
                    c.hevc ? parse_hevc_sps_summary(cut).display_size : parse_avc_sps_display_size(cut);
                EXPECT_TRUE(!partial_shown || *partial_shown == *shown) << "cut at " << n;
            }
        }
        // The stream must hold at least one SPS, or the loop above would have checked nothing.
        EXPECT_GE(sps_count, 1u);
    }
}

}  // namespace
