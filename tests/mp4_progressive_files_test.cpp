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

// A sample of a movie-first file that starts before the movie box (in the
// `ftyp`, or across the movie box's start) is never complete, however the
// input is split, since a split may have dropped those bytes before the
// movie box came; one inside the movie box itself is whole in the input
// when the box is read, in every split. Samples in the `mdat` come out.
TEST(Mp4ProgressiveFiles, SamplesBeforeTheMovieBoxGiveTheSamePacketsInEverySplit) {
    const Bytes ftyp = vt::box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
    const Bytes entry = vt::visual_entry("avc1", 16, 16, {});
    auto movie = [&](uint64_t first, uint64_t mdat) {
        return vt::box("moov", vt::cat({vt::trak(1, 1000, "vide", vt::simple_stbl(entry, {4}, 1, first)),
                                        vt::trak(2, 1000, "vide", vt::simple_stbl(entry, {4}, 1, mdat))}));
    };
    const uint64_t moov_at = ftyp.size(), mdat_at = moov_at + movie(0, 0).size() + 8;
    struct Case {
        const char* name;
        uint64_t offset;
        bool delivered;
    } cases[] = {
        {"in the ftyp", 0, false},
        {"across the movie box's start", moov_at - 2, false},
        {"inside the movie box", moov_at + 8, true},
        {"in the mdat", mdat_at + 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = vt::cat({ftyp, movie(c.offset, mdat_at), vt::box("mdat", {1, 2, 3, 4, 5, 6, 7, 8})});
        const vt::DemuxResult whole = vt::demux(file);
        ASSERT_EQ(whole.packets.size(), c.delivered ? 2u : 1u);
        for (const vt::DemuxPacket& p : whole.packets)
            EXPECT_EQ(p.data.size(), 4u);
        EXPECT_EQ(whole.packets[0].track_id, c.delivered && c.offset < mdat_at ? 0u : 1u);  // file order
        EXPECT_EQ(std::count_if(whole.packets.begin(), whole.packets.end(),
                                [](const vt::DemuxPacket& p) { return p.data == Bytes{1, 2, 3, 4}; }),
                  1);
        for (const vt::Chunking& ch : vt::chunkings()) {
            SCOPED_TRACE(ch.name);
            EXPECT_EQ(vt::demux(file, ch.sizes(file.size())), whole);
        }
    }
}

// One-byte samples on every byte of a file, the movie box's own bytes
// included (its sample tables last, so the last samples lie in the `stco`
// that places them): every sample from the movie box on is delivered, in
// file order, the same in every split; with the movie box last, those in
// the `mdat` before it too, and only those in the `ftyp` and the `mdat`
// header never come. Samples in what ends the input after the last whole
// box (stray bytes, a cut header, a cut `moof` or `moov`) come too: the
// walk waits there for bytes that may never come, and nothing a box there
// could hold comes before them.
TEST(Mp4ProgressiveFiles, SamplesOnEveryByteOfTheFile) {
    const Bytes ftyp = vt::box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
    const Bytes media(64, 0x5A);
    auto movie = [](uint32_t count) {
        const Bytes stbl = vt::box(
            "stbl", vt::cat({vt::full_box("stsd", 0, 0, vt::cat({vt::be32(1), vt::visual_entry("avc1", 16, 16, {})})),
                             vt::full_box("stts", 0, 0, vt::cat({vt::be32(1), vt::be32(count), vt::be32(1)})),
                             vt::full_box("stsc", 0, 0, vt::cat({vt::be32(1), vt::be32(1), vt::be32(count), vt::be32(1)})),
                             vt::full_box("stsz", 0, 0, vt::cat({vt::be32(1), vt::be32(count)})),
                             vt::full_box("stco", 0, 0, vt::cat({vt::be32(1), vt::be32(0)}))}));
        return vt::box("moov", vt::trak(1, 1000, "vide", stbl));
    };
    const size_t moov_size = movie(0).size();
    // The first bytes of a box that declares 200.
    auto cut_box = [](const char* type) {
        Bytes b = vt::box(type, Bytes(30, 0x33));
        b[3] = 200;
        return b;
    };
    struct Case {
        const char* name;
        bool movie_first;
        Bytes tail;  // after the last whole box
        size_t skipped;  // samples from the start never delivered
    } cases[] = {
        {"movie box first", true, {}, ftyp.size()},
        {"movie box last", false, {}, ftyp.size() + 8},
        {"stray bytes at the end", true, {1, 2, 3, 4}, ftyp.size()},
        {"a cut box header at the end", true, {0, 0, 0, 200, 'f', 'r', 'e'}, ftyp.size()},
        {"a cut moof at the end", true, cut_box("moof"), ftyp.size()},
        {"a cut second movie box at the end", true, cut_box("moov"), ftyp.size()},
        {"a cut moof after a last movie box", false, cut_box("moof"), ftyp.size() + 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t total = ftyp.size() + moov_size + 8 + media.size() + c.tail.size();
        const Bytes file = c.movie_first ? vt::cat({ftyp, movie(uint32_t(total)), vt::box("mdat", media), c.tail})
                                         : vt::cat({ftyp, vt::box("mdat", media), movie(uint32_t(total)), c.tail});
        ASSERT_EQ(file.size(), total);
        const vt::DemuxResult whole = vt::demux(file);
        ASSERT_EQ(whole.packets.size(), total - c.skipped);
        for (size_t i = 0; i < whole.packets.size(); ++i) {
            SCOPED_TRACE(i);
            const size_t at = c.skipped + i;
            EXPECT_EQ(whole.packets[i].dts, int64_t(at));
            EXPECT_EQ(whole.packets[i].data, Bytes{file[at]});
        }
        std::vector<vt::Chunking> splits = vt::chunkings();
        splits.push_back({"64KiB", [](size_t n) { return vt::fixed_chunks(n, 64 << 10); }});
        splits.push_back({"100B", [](size_t n) { return vt::fixed_chunks(n, 100); }});
        for (const vt::Chunking& ch : splits) {
            SCOPED_TRACE(ch.name);
            EXPECT_EQ(vt::demux(file, ch.sizes(file.size())), whole);
        }
    }
}

// Progressive files of two writer families, the movie box first and last,
// with video and audio, and a movie box with samples followed by fragments
// (ffmpeg's fragmented output without an empty movie box; GStreamer's
// writer makes none such): packets of all tracks come in file order
// (ffprobe's byte positions rise) with ffprobe's payloads and times, in every
// split, so a reader holds no more than the interleave distance of the
// file, and a movie box's samples come before the fragments after them.
struct OrderCase {
    const char* name;
    std::string tool;
    std::string command;  // "OUT" stands for the output path
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class Mp4FileOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Mp4FileOrder, PacketsFollowTheFileAcrossTracks) {
    const OrderCase& c = GetParam();
    vt::TempDir dir;
    const std::string out = dir.path("av.mp4");
    std::string command = c.command;
    command.replace(command.find("OUT"), 3, "'" + out + "'");
    vt::make_fixture(vt::require_tool(c.tool) + " " + command, out);
    const auto probe = vt::ffprobe_packets(out);
    std::vector<std::vector<const vt::ProbePacket*>> by_stream;
    for (const auto& p : probe) {
        if (by_stream.size() <= size_t(p.stream_index)) by_stream.resize(size_t(p.stream_index) + 1);
        by_stream[size_t(p.stream_index)].push_back(&p);
    }
    ASSERT_EQ(by_stream.size(), 2u);
    const Bytes file = vt::read_file(out);
    std::vector<vt::Chunking> splits = vt::chunkings();
    splits.push_back({"64KiB", [](size_t total) { return vt::fixed_chunks(total, 64 << 10); }});
    splits.push_back({"1000B", [](size_t total) { return vt::fixed_chunks(total, 1000); }});
    for (const vt::Chunking& ch : splits) {
        SCOPED_TRACE(ch.name);
        const vt::DemuxResult ours = vt::demux(file, ch.sizes(file.size()));
        ASSERT_EQ(ours.streams.size(), 2u);
        ASSERT_EQ(ours.packets.size(), probe.size());
        std::vector<size_t> seen(2, 0);
        int64_t last = -1;
        size_t switches = 0;
        for (size_t k = 0; k < ours.packets.size(); ++k) {
            SCOPED_TRACE(k);
            const vt::DemuxPacket& p = ours.packets[k];
            const size_t i = p.track_id == ours.streams[0].track_id ? 0 : 1;
            ASSERT_LT(seen[i], by_stream[i].size());
            const vt::ProbePacket& want = *by_stream[i][seen[i]++];
            EXPECT_GT(want.pos, last);
            EXPECT_EQ(vt::md5_hex(p.data), want.hash);
            EXPECT_EQ(p.dts, want.dts);
            last = want.pos;
            if (k > 0 && p.track_id != ours.packets[k - 1].track_id) ++switches;
        }
        EXPECT_GT(switches, 4u);  // the tracks interleave
    }
}

const char kFfmpegAv[] =
    "-v error -y -nostdin -f lavfi -i testsrc=size=64x64:rate=25 -f lavfi -i sine=sample_rate=8000:frequency=300 "
    "-t 3 -c:v libx264 -preset ultrafast -g 10 -c:a aac -b:a 16k -ac 1 ";
const char kGstAv[] =
    "-q -e videotestsrc num-buffers=75 ! video/x-raw,width=64,height=64,framerate=25/1 ! "
    "x264enc speed-preset=ultrafast key-int-max=10 ! h264parse ! mp4mux name=m MUXOPTS ! filesink location=OUT "
    "audiotestsrc num-buffers=24 samplesperbuffer=1024 ! audio/x-raw,rate=8000,channels=1 ! voaacenc ! m.";

std::string gst_av(const std::string& options) {
    std::string c = kGstAv;
    c.replace(c.find("MUXOPTS"), 7, options);
    return c;
}

const OrderCase kOrderCases[] = {
    {"ffmpeg_movie_first", "ffmpeg", std::string(kFfmpegAv) + "-movflags +faststart OUT"},
    {"ffmpeg_movie_last", "ffmpeg", std::string(kFfmpegAv) + "OUT"},
    {"ffmpeg_movie_then_fragments", "ffmpeg", std::string(kFfmpegAv) + "-movflags frag_keyframe OUT"},
    {"gstreamer_movie_first", "gst-launch-1.0", gst_av("faststart=true")},
    {"gstreamer_movie_last", "gst-launch-1.0", gst_av("")},
};

INSTANTIATE_TEST_SUITE_P(Writers, Mp4FileOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
