// Progressive MP4 files from other writers and table layouts, made at test
// time: `stz2` size tables and chunk offsets reaching outside the media data
// (ffmpeg files rewritten by the test's own box tree, not by the parser under
// test) and AAC priming edits (ffmpeg and GStreamer) compared with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/fixture_cache.h"
#include "support/generic_demux.h"
#include "support/mp4_boxes.h"
#include "support/tools.h"

namespace {

using vt::Bytes;

// The samples of an `stsz` payload (version/flags, fixed size, count, sizes).
std::vector<uint32_t> stsz_sizes(const Bytes& p) {
    const uint32_t fixed = vt::get_u32(p, 4), count = vt::get_u32(p, 8);
    std::vector<uint32_t> sizes(count, fixed);
    if (fixed == 0)
        for (uint32_t i = 0; i < count; ++i) sizes[i] = vt::get_u32(p, 12 + 4 * size_t(i));
    return sizes;
}

// An `stz2` payload in the narrowest of 8 or 16 bit fields that holds the
// sizes (0 when none does).
Bytes stz2_payload(const std::vector<uint32_t>& sizes, uint8_t& field) {
    const uint32_t most = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
    field = most < 256 ? 8 : most < 65536 ? 16 : 0;
    Bytes p = {0, 0, 0, 0, 0, 0, 0, field};
    const Bytes count = vt::be32(uint32_t(sizes.size()));
    p.insert(p.end(), count.begin(), count.end());
    for (uint32_t s : sizes) {
        if (field == 16) p.push_back(uint8_t(s >> 8));
        p.push_back(uint8_t(s));
    }
    return p;
}

// Replaces every track's `stsz` by an `stz2`; the movie box comes after the
// media, so no chunk offset moves. Answers the field sizes used.
Bytes rewrite_as_stz2(const Bytes& file, std::vector<int>& fields) {
    std::vector<vt::Box> boxes = vt::parse_boxes(file);
    EXPECT_EQ(boxes.back().type, "moov");
    for (vt::Box* trak : boxes.back().find_all("trak")) {
        vt::Box* stbl = trak->find("mdia")->find("minf")->find("stbl");
        vt::Box* stsz = stbl->find("stsz");
        if (!stsz) continue;
        uint8_t field = 0;
        Bytes p = stz2_payload(stsz_sizes(stsz->payload), field);
        if (!field) continue;
        fields.push_back(field);
        *stsz = vt::leaf("stz2", p);
    }
    return vt::write_boxes(boxes);
}

TEST(Mp4ProgressiveFiles, Stz2TablesGiveTheSamePacketsAsStsz) {
    vt::TempDir dir;
    const std::string mp4 = dir.path("small.mp4");
    // Small frames: 16-bit fields for the video, 8-bit ones for 8 kbit/s audio.
    vt::ffmpeg_make("-f lavfi -i testsrc=size=64x64:rate=10 -f lavfi -i sine=sample_rate=8000:frequency=300",
                    "-t 2 -c:v libx264 -preset ultrafast -g 10 -c:a aac -b:a 8k -ac 1", mp4);
    const Bytes original = vt::read_file(mp4);
    std::vector<int> fields;
    const Bytes rewritten = rewrite_as_stz2(original, fields);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_NE(std::find(fields.begin(), fields.end(), 16), fields.end());
    ASSERT_NE(rewritten, original);

    const vt::DemuxResult expected = vt::demux(original);
    EXPECT_EQ(expected.packets.size(), vt::ffprobe_packets(mp4).size());
    ASSERT_FALSE(expected.packets.empty());
    for (const vt::Chunking& c : vt::chunkings()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vt::demux(rewritten, c.sizes(rewritten.size())), expected);
    }
}

// Chunk offsets moved by `delta` bytes in every track (the movie box comes
// after the media, so nothing else moves).
Bytes shift_chunk_offsets(const Bytes& file, int32_t delta) {
    std::vector<vt::Box> boxes = vt::parse_boxes(file);
    EXPECT_EQ(boxes.back().type, "moov");
    for (vt::Box* trak : boxes.back().find_all("trak")) {
        vt::Box* stco = trak->find("mdia")->find("minf")->find("stbl")->find("stco");
        if (!stco) continue;
        Bytes& p = stco->payload;
        const uint32_t count = vt::get_u32(p, 4);
        for (uint32_t i = 0; i < count; ++i) {
            const Bytes v = vt::be32(uint32_t(int64_t(vt::get_u32(p, 8 + 4 * size_t(i))) + delta));
            std::copy(v.begin(), v.end(), p.begin() + std::ptrdiff_t(8 + 4 * size_t(i)));
        }
    }
    return vt::write_boxes(boxes);
}

// In a file whose movie box comes last, a sample reaching outside the media
// data (its first one into the mdat header, its last one into the movie
// box) is dropped the same way however the input is split: a chunked push
// keeps only the mdat payload, and a whole push must not read what a chunked
// one cannot. Every other sample is delivered.
TEST(Mp4ProgressiveFiles, SamplesOutsideTheMediaDataGiveTheSamePacketsInEverySplit) {
    vt::TempDir dir;
    const std::string mp4 = dir.path("moov_last.mp4");
    vt::ffmpeg_make("-f lavfi -i testsrc=size=64x64:rate=10 -f lavfi -i sine=sample_rate=8000:frequency=300",
                    "-t 2 -c:v libx264 -preset ultrafast -g 10 -c:a aac -b:a 8k -ac 1", mp4);
    const Bytes original = vt::read_file(mp4);
    const size_t all = vt::demux(original).packets.size();
    ASSERT_GT(all, 0u);
    for (int32_t delta : {8, -8}) {
        SCOPED_TRACE(delta);
        const Bytes shifted = shift_chunk_offsets(original, delta);
        const vt::DemuxResult whole = vt::demux(shifted);
        EXPECT_EQ(whole.packets.size(), all - 1);
        for (const vt::Chunking& c : vt::chunkings()) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(vt::demux(shifted, c.sizes(shifted.size())), whole);
        }
    }
}

// An AAC track whose edit starts on its second sample (ffmpeg's priming of
// 1024) delivers the first sample, discarded, as ffprobe does; GStreamer's
// edits start at 0 and keep every sample presented.
struct PreRollCase {
    const char* name;
    std::string tool;  // ffmpeg or gst-launch-1.0
    std::string command;  // the output path follows it directly
    bool discards;  // the file starts with a discarded pre-roll sample
};

void PrintTo(const PreRollCase& c, std::ostream* os) { *os << c.name; }

class Mp4AudioPreRoll : public ::testing::TestWithParam<PreRollCase> {};

TEST_P(Mp4AudioPreRoll, PacketsAndDiscardFlagsMatchFfprobe) {
    const PreRollCase& c = GetParam();
    vt::TempDir dir;
    const std::string out = dir.path("aac.mp4");
    vt::make_fixture(vt::require_tool(c.tool) + " " + c.command + "'" + out + "'", out);
    const auto probe = vt::ffprobe_packets(out);
    const Bytes file = vt::read_file(out);
    for (const vt::Chunking& ch : vt::chunkings()) {
        SCOPED_TRACE(ch.name);
        const vt::DemuxResult ours = vt::demux(file, ch.sizes(file.size()));
        ASSERT_EQ(ours.packets.size(), probe.size());
        for (size_t i = 0; i < probe.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(ours.packets[i].discard, probe[i].discard);
            EXPECT_EQ(ours.packets[i].pts, probe[i].pts);
            EXPECT_EQ(vt::md5_hex(ours.packets[i].data), probe[i].hash);
        }
    }
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe[0].discard, c.discards);
}

const PreRollCase kPreRollCases[] = {
    {"ffmpeg_aac", "ffmpeg",
     "-v error -y -nostdin -f lavfi -i sine=sample_rate=48000:frequency=440 -t 0.05 -c:a aac ", true},
    {"ffmpeg_aac_stereo_longer", "ffmpeg",
     "-v error -y -nostdin -f lavfi -i sine=sample_rate=44100:frequency=440 -t 1 -ac 2 -c:a aac ", true},
    {"gstreamer_voaacenc", "gst-launch-1.0",
     "-q audiotestsrc num-buffers=3 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=1 ! voaacenc ! "
     "mp4mux ! filesink location=",
     false},
    {"gstreamer_avenc_aac", "gst-launch-1.0",
     "-q audiotestsrc num-buffers=3 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=1 ! avenc_aac ! "
     "mp4mux ! filesink location=",
     false},
};

INSTANTIATE_TEST_SUITE_P(Writers, Mp4AudioPreRoll, ::testing::ValuesIn(kPreRollCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
