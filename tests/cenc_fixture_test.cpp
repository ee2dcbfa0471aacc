// The protected-MP4 fixture tools, checked against ffmpeg: what they write
// must decrypt (through a pipe, as a stream) to the clear file's packets.
#include <gtest/gtest.h>

#include <map>

#include "support/cenc_fixtures.h"

namespace {

// Payload hashes per stream, in stream order.
std::map<int, std::vector<std::string>> hashes(const std::vector<vt::ProbePacket>& packets) {
    std::map<int, std::vector<std::string>> out;
    for (const auto& p : packets) out[p.stream_index].push_back(p.hash);
    return out;
}

}  // namespace

TEST(CencFixtures, RewrapsDecryptWithFfmpegToTheClearPackets) {
    vt::TempDir dir;
    std::string clear = vt::make_clear_mp4(dir);
    std::string cenc = vt::make_cenc_mp4(dir, clear);
    const auto expected = hashes(vt::ffprobe_packets(clear));
    ASSERT_EQ(expected.size(), 2u);
    const vt::Bytes clear_bytes = vt::read_file(clear), cenc_bytes = vt::read_file(cenc);

    // The encrypted file really is encrypted, with subsamples on video.
    auto tracks = vt::read_sample_tables(cenc_bytes);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_TRUE(tracks[0].has_senc && (tracks[0].senc_flags & 2));
    EXPECT_NE(hashes(vt::ffprobe_packets_piped(cenc, "")), expected);

    struct Case {
        const char* name;
        vt::Bytes file;
    };
    vt::FragmentOptions joint;
    joint.moof_per_track = false;
    joint.samples_per_fragment = 3;
    const Case cases[] = {
        {"clear fragmented", vt::fragment_mp4(clear_bytes)},
        {"cenc progressive", cenc_bytes},
        {"cenc fragmented", vt::fragment_mp4(cenc_bytes)},
        {"cenc fragmented, trafs in one moof", vt::fragment_mp4(cenc_bytes, joint)},
        {"constant 8-byte IV", vt::protect_constant_iv(clear_bytes, vt::kCencKeyHex, "0102030405060708")},
        {"constant 16-byte IV",
         vt::protect_constant_iv(clear_bytes, vt::kCencKeyHex, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")},
        {"constant IV fragmented",
         vt::fragment_mp4(vt::protect_constant_iv(clear_bytes, vt::kCencKeyHex, "0102030405060708"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::write_file(dir.path("case.mp4"), c.file);
        EXPECT_EQ(hashes(vt::ffprobe_packets_piped(dir.path("case.mp4"), vt::kCencKeyHex)), expected);
    }
}
