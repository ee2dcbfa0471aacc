// The ID3v2 tag that may open an ADTS or MP3 stream: both frame readers pass
// it over by exactly the size its header declares, however the pushes split
// it. HLS packed-audio segments (a tag carrying the segment's MPEG-TS
// timestamp, then ADTS frames) and ADTS files that GStreamer and ffmpeg tag
// read as the frames after the tag, as ffprobe and GStreamer read them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/fixture_cache.h"
#include "support/gst_buffers.h"
#include "support/mp4_boxes.h"
#include "support/stream_reader.h"
#include "support/tools.h"
#include "vorla/vorla.h"

namespace {

using vt::Bytes;

using vt::cat;

Bytes syncsafe(uint32_t n) {
    return {uint8_t(n >> 21 & 0x7F), uint8_t(n >> 14 & 0x7F), uint8_t(n >> 7 & 0x7F), uint8_t(n & 0x7F)};
}

// An ID3v2 tag header: "ID3", version, revision, flags, syncsafe size.
Bytes id3_header(uint32_t size, uint8_t version = 4, uint8_t flags = 0) {
    return cat({{'I', 'D', '3', version, 0, flags}, syncsafe(size)});
}

// The tag an HLS packed-audio segment begins with: ID3v2.4 with one PRIV
// frame whose owner is Apple's timestamp identifier and whose data is the
// 33-bit MPEG-TS timestamp of the segment's first sample, big-endian in
// eight bytes.
Bytes hls_timestamp_tag(uint64_t pts90k) {
    const std::string owner = "com.apple.streaming.transportStreamTimestamp";
    Bytes data(owner.begin(), owner.end());
    data.push_back(0);
    for (int shift = 56; shift >= 0; shift -= 8) data.push_back(uint8_t(pts90k >> shift));
    Bytes frame = cat({{'P', 'R', 'I', 'V'}, syncsafe(uint32_t(data.size())), {0, 0}, data});
    return cat({id3_header(uint32_t(frame.size())), frame});
}

// ---- the rule, on each frame reader's own sample ----

enum class Gives { Sample, Nothing };

struct TagCase {
    const char* name;
    Bytes (*input)(const Bytes& sample);
    Gives gives;
};

const TagCase kTagCases[] = {
    {"empty_tag", [](const Bytes& s) { return cat({id3_header(0), s}); }, Gives::Sample},
    {"padded_v23_tag", [](const Bytes& s) { return cat({id3_header(3000, 3), Bytes(3000, 0), s}); }, Gives::Sample},
    {"hls_timestamp_tag", [](const Bytes& s) { return cat({hls_timestamp_tag(0x1FFFFFFFF), s}); }, Gives::Sample},
    // Frames inside the tag are tag data: only the copy after it is read.
    {"frames_inside_the_tag",
     [](const Bytes& s) { return cat({id3_header(uint32_t(s.size())), s, s}); }, Gives::Sample},
    {"size_across_all_four_syncsafe_bytes",
     [](const Bytes& s) { return cat({id3_header(0x204081), Bytes(0x204081, 0xFF), s}); }, Gives::Sample},
    {"footer_flag_adds_ten_bytes",
     [](const Bytes& s) {
         return cat({id3_header(20, 4, 0x10), Bytes(20, 0), {'3', 'D', 'I', 4, 0, 0x10}, syncsafe(20), s});
     },
     Gives::Sample},
    // One byte more or less than declared lands off the first frame.
    {"tag_one_byte_longer_than_declared", [](const Bytes& s) { return cat({id3_header(19), Bytes(20, 0), s}); },
     Gives::Nothing},
    {"tag_one_byte_shorter_than_declared", [](const Bytes& s) { return cat({id3_header(21), Bytes(20, 0), s}); },
     Gives::Nothing},
    {"size_byte_with_its_top_bit",
     [](const Bytes& s) {
         Bytes h = id3_header(20);
         h[8] |= 0x80;
         return cat({h, Bytes(20, 0), s});
     },
     Gives::Nothing},
    {"version_0xff", [](const Bytes& s) { return cat({id3_header(20, 0xFF), Bytes(20, 0), s}); }, Gives::Nothing},
    {"second_tag", [](const Bytes& s) { return cat({id3_header(0), id3_header(0), s}); }, Gives::Nothing},
    {"tag_header_cut_short", [](const Bytes&) { return Bytes{'I', 'D', '3', 4, 0, 0, 0}; }, Gives::Nothing},
    // Only the very start may hold a tag: the frames before one are read.
    {"tag_after_the_frames", [](const Bytes& s) { return cat({s, id3_header(20), Bytes(20, 0), s}); },
     Gives::Sample},
};

struct TagRow {
    const vt::StreamReader* reader;
    const TagCase* c;
};

std::vector<TagRow> tag_rows() {
    std::vector<TagRow> rows;
    for (const vt::StreamReader* r : {&vt::adts_reader(), &vt::mp3_reader()})
        for (const TagCase& c : kTagCases) rows.push_back({r, &c});
    return rows;
}

void PrintTo(const TagRow& r, std::ostream* os) { *os << r.reader->name << " " << r.c->name; }

class LeadingTag : public ::testing::TestWithParam<TagRow> {};

TEST_P(LeadingTag, PassedOverByItsDeclaredSize) {
    const vt::StreamReader& reader = *GetParam().reader;
    const TagCase& c = *GetParam().c;
    const Bytes sample = reader.sample();
    const vt::DemuxResult plain = vt::drain_frames(reader, sample);
    ASSERT_FALSE(plain.packets.empty());
    vt::DemuxResult expected;
    if (c.gives == Gives::Sample) expected = plain;
    const Bytes input = c.input(sample);
    for (const auto& chunking : vt::chunkings())
        EXPECT_EQ(vt::drain_frames(reader, input, chunking.sizes(input.size())), expected) << chunking.name;
}

INSTANTIATE_TEST_SUITE_P(Readers, LeadingTag, ::testing::ValuesIn(tag_rows()), [](const auto& info) {
    return std::string(info.param.reader->name) + "_" + info.param.c->name;
});

// ---- tagged ADTS from real writers ----

enum class Writer { FfmpegHls, GstreamerHls, GstreamerId3v2mux, FfmpegId3v2 };

struct TaggedAdts {
    const char* name;
    Writer writer;
    int rate;
    int channels;
};

void PrintTo(const TaggedAdts& c, std::ostream* os) { *os << c.name; }

class TaggedAdtsFiles : public ::testing::TestWithParam<TaggedAdts> {};

// The tagged file: HLS-style, our timestamp tag before a writer's ADTS;
// or the writer's own ID3v2 tag before its ADTS (GStreamer's id3v2mux,
// padded; ffmpeg's adts muxer with write_id3v2).
std::string make_tagged(const TaggedAdts& c, const vt::TempDir& dir) {
    const std::string rate = std::to_string(c.rate), channels = std::to_string(c.channels);
    const std::string adts = dir.path("plain.aac"), tagged = dir.path("tagged.aac");
    const std::string gst_adts = vt::require_tool("gst-launch-1.0") +
                                 " -q audiotestsrc wave=ticks num-buffers=200 samplesperbuffer=1024 ! "
                                 "audio/x-raw,rate=" + rate + ",channels=" + channels +
                                 " ! voaacenc ! aacparse ! audio/mpeg,stream-format=adts ! ";
    switch (c.writer) {
        case Writer::FfmpegHls:
            // Ten seconds: some 430 frames, as a segment has.
            vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -y -f lavfi -i sine=frequency=440:duration=10:" +
                                 "sample_rate=" + rate + " -ac " + channels + " -c:a aac -b:a 64k -f adts " + adts,
                             adts);
            break;
        case Writer::GstreamerHls:
            vt::make_fixture(gst_adts + "filesink location=" + adts, adts);
            break;
        case Writer::FfmpegId3v2:
            return vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -y -f lavfi -i sine=frequency=440:" +
                                        "duration=10:sample_rate=" + rate + " -ac " + channels +
                                        " -c:a aac -b:a 64k -f adts -write_id3v2 1 " + tagged,
                                    tagged);
        case Writer::GstreamerId3v2mux:
            return vt::make_fixture(gst_adts + "taginject tags=\"title=Segment,artist=Artist\" ! id3v2mux ! "
                                               "filesink location=" + tagged,
                                    tagged);
    }
    vt::write_file(tagged, cat({hls_timestamp_tag(900000), vt::read_file(adts)}));
    return tagged;
}

TEST_P(TaggedAdtsFiles, FramesAfterTheTagMatchTwoReaders) {
    const auto& c = GetParam();
    vt::TempDir dir;
    const std::string path = make_tagged(c, dir);
    const Bytes input = vt::read_file(path);
    ASSERT_EQ(std::string(input.begin(), input.begin() + 3), "ID3");

    // ffprobe's packets: whole ADTS frames, the first one where the tag ends.
    const auto probe = vt::ffprobe_packets(path);
    ASSERT_GT(probe.size(), 100u);
    const size_t tag = size_t(probe[0].pos);
    ASSERT_GT(tag, 10u);
    const Bytes untagged(input.begin() + tag, input.end());
    const vt::DemuxResult plain = vt::drain_frames(vt::adts_reader(), untagged);

    const vt::DemuxResult ours = vt::drain_frames(vt::adts_reader(), input);
    ASSERT_EQ(ours, plain);
    ASSERT_EQ(ours.streams.size(), 1u);
    EXPECT_EQ(ours.streams[0].codec, uint32_t(VORLA_CODEC_AAC));
    EXPECT_EQ(ours.streams[0].sample_rate, uint32_t(c.rate));
    EXPECT_EQ(ours.streams[0].channels, c.channels);
    ASSERT_EQ(ours.packets.size(), probe.size());
    const std::string tb = vt::ffprobe_streams(path)[0]["time_base"];
    ASSERT_EQ(tb.rfind("1/", 0), 0u) << tb;
    const int64_t ticks = std::stoll(tb.substr(2));
    for (size_t i = 0; i < probe.size(); ++i) {
        const auto& p = ours.packets[i];
        const auto& pp = probe[i];
        ASSERT_EQ(pp.size, p.data.size() + 7) << i;
        EXPECT_EQ(vt::md5_hex(input.data() + pp.pos, pp.size), pp.hash) << i;
        EXPECT_TRUE(std::equal(p.data.begin(), p.data.end(), input.begin() + pp.pos + 7)) << i;
        EXPECT_EQ(p.pts * ticks, pp.pts * c.rate) << i;
    }

    // GStreamer: id3demux takes the tag off, aacparse hands on whole frames.
    auto gst = vt::gst_buffers("filesrc location=" + path + " ! id3demux ! aacparse", dir);
    ASSERT_EQ(gst.size(), ours.packets.size());
    for (size_t i = 0; i < gst.size(); ++i) {
        const auto& p = ours.packets[i];
        ASSERT_EQ(gst[i].data.size(), p.data.size() + 7) << i;
        EXPECT_TRUE(std::equal(p.data.begin(), p.data.end(), gst[i].data.begin() + 7)) << i;
        EXPECT_LE(std::abs(p.pts * 1000000000 / c.rate - gst[i].pts_ns), int64_t(i) + 1) << i;
    }

    for (const auto& chunking : vt::chunkings())
        EXPECT_EQ(vt::drain_frames(vt::adts_reader(), input, chunking.sizes(input.size())), plain)
            << chunking.name;
}

INSTANTIATE_TEST_SUITE_P(Files, TaggedAdtsFiles,
                         ::testing::Values(TaggedAdts{"ffmpeg_hls_segment", Writer::FfmpegHls, 44100, 2},
                                           TaggedAdts{"gstreamer_hls_segment_mono48k", Writer::GstreamerHls, 48000, 1},
                                           TaggedAdts{"gstreamer_id3v2mux", Writer::GstreamerId3v2mux, 22050, 2},
                                           TaggedAdts{"ffmpeg_write_id3v2", Writer::FfmpegId3v2, 32000, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
