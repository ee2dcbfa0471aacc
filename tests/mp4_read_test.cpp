// MP4 files made by ffmpeg at test time, read through the generic demuxer
// and compared packet by packet with ffprobe: timestamps, sizes, key flags,
// payload hashes, and stream descriptions with their configurations, rates
// and channel counts. Then the box-header rule every walk applies.
#include <gtest/gtest.h>

#include <map>

#include "mp4/box_reader.h"
#include "mp4/fragment.h"
#include "support/generic_demux.h"
#include "support/mp4_boxes.h"
#include "support/tools.h"

namespace {

// Input arguments for ffmpeg: a generated 64x64 test picture at 25 frames per second.
constexpr const char* kVideo = "-f lavfi -i testsrc=size=64x64:rate=25";
// A generated 440 Hz tone at 48000 Hz, for the audio-only cases.
constexpr const char* kAudio = "-f lavfi -i sine=frequency=440:sample_rate=48000";
// Both generators as two inputs, so the output holds one video stream and one audio stream.
constexpr const char* kBoth = "-f lavfi -i testsrc=size=64x64:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000";
// These are macros rather than constants so that they join the adjacent string literals in kCases.
// -bf 2 asks for B-frames, so pts and dts differ. -g 5 keeps keyframes at most five frames apart,
// which gives frag_keyframe several places to cut.
#define H264 " -c:v libx264 -preset ultrafast -bf 2 -g 5 -pix_fmt yuv420p"
#define AAC " -c:a aac -b:a 32k"

// Describes one ffmpeg-made file. name also names the test instance and the output file, and
// inputs and args go to vt::ffmpeg_make.
struct Case {
    const char* name;
    const char* inputs;
    const char* args;
    // ffprobe applies edit lists differently: it keeps the samples before
    // the first presented sync sample (flagged discarded) that we skip.
    bool edit_lists;
    // The channel count the sample entry declares when the stream itself
    // says otherwise: ffmpeg's ISO `mp4a` entry says 2 whatever the stream,
    // and only AAC carries its own count in the configuration. 0: ffprobe's.
    uint16_t entry_channels = 0;
};

// Each case varies one thing: where the moov sits, whether an edit list is written, how fragments
// are cut, or the codec. Only the mp3 case sets entry_channels.
const Case kCases[] = {
    {"h264_aac_moov_last", kBoth, "-t 0.5" H264 AAC, true},
    {"h264_aac_faststart", kBoth, "-t 0.5" H264 AAC " -movflags +faststart", true},
    {"h264_aac_no_editlist", kBoth, "-t 0.5" H264 AAC " -use_editlist 0", false},
    {"frag_keyframe_empty_moov", kBoth, "-t 0.5" H264 AAC " -movflags frag_keyframe+empty_moov", false},
    {"frag_default_base_moof", kBoth,
     "-t 0.5" H264 AAC " -movflags frag_keyframe+empty_moov+default_base_moof", false},
    {"frag_duration", kBoth, "-t 0.5" H264 AAC " -movflags empty_moov -frag_duration 150000", false},
    {"frag_keyframe_after_movie_samples", kBoth, "-t 1" H264 AAC " -movflags frag_keyframe", true},
    {"frag_separate_moof", kBoth,
     "-t 0.5" H264 AAC " -movflags frag_keyframe+empty_moov+separate_moof", false},
    {"hevc_hvc1", kVideo,
     "-t 0.4 -c:v libx265 -preset ultrafast -x265-params log-level=none -pix_fmt yuv420p -tag:v hvc1", false},
    {"hevc_hev1_aac", kBoth,
     "-t 0.4 -c:v libx265 -preset ultrafast -x265-params log-level=none:bframes=0 -pix_fmt yuv420p -tag:v hev1" AAC,
     true},
    {"av1", kVideo, "-t 0.2 -c:v libaom-av1 -cpu-used 8 -usage realtime -b:v 50k", false},
    {"vp9", kVideo, "-t 0.3 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 50k", false},
    {"opus", kAudio, "-t 0.5 -c:a libopus -b:a 24k", true},
    {"mp3", kAudio, "-t 0.5 -c:a libmp3lame -b:a 64k", true, 2},
    {"aac_only", kAudio, "-t 0.5" AAC, true},
    {"h264_only_frag", kVideo, "-t 0.5" H264 " -movflags frag_keyframe+empty_moov+default_base_moof", false},
};

// Maps ffprobe's codec_name to the number our streams carry in codec. An unlisted name yields 99,
// which is outside the table, so it cannot silently equal the h264 value 0.
uint32_t codec_value(const std::string& name) {
    static const std::map<std::string, uint32_t> ids = {{"h264", 0}, {"hevc", 1}, {"av1", 2}, {"vp9", 3},
                                                        {"aac", 4},  {"opus", 5}, {"mp3", 6}};
    auto it = ids.find(name);
    return it == ids.end() ? 99 : it->second;
}

// Streams are compared by position, so ours must come out in ffprobe's order. The count check
// comes first and keeps the indexing below in range.
void expect_streams_match(const std::vector<vt::ProbeStream>& probe, const vt::DemuxResult& ours,
                          uint16_t entry_channels) {
    ASSERT_EQ(ours.streams.size(), probe.size());
    for (size_t i = 0; i < probe.size(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const auto& p = probe[i];
        const auto& s = ours.streams[i];
        EXPECT_EQ(s.codec, codec_value(p.codec_name)) << p.codec_name;
        EXPECT_EQ(s.is_video, p.codec_type == "video");
        // Our time base is always expected as 1/den, so it is rebuilt as text in ffprobe's num/den
        // form.
        EXPECT_EQ("1/" + std::to_string(s.tb_den), p.time_base);
        EXPECT_EQ(s.tb_num, 1u);
        if (s.is_video) {
            EXPECT_EQ(s.width, p.width);
            EXPECT_EQ(s.height, p.height);
        } else {
            EXPECT_EQ(s.sample_rate, p.sample_rate);
            // A nonzero entry_channels replaces ffprobe's count, for example 2 in the mp3 case.
            EXPECT_EQ(s.channels, entry_channels ? entry_channels : p.channels);
        }
        if (p.codec_name == "vp9") {
            // ffprobe keeps no configuration for VP9; ours is the vpcC body
            // (version 1, flags 0, then profile, level, ...).
            ASSERT_GE(s.config.size(), 12u);
            EXPECT_EQ(s.config[0], 1);
        } else {
            // Every other codec's configuration must equal ffprobe's extradata byte for byte;
            // comparing hex strings prints a readable difference.
            EXPECT_EQ(vt::hex(s.config), vt::hex(p.extradata));
        }
    }
}

// Packets of stream i are matched by index on ffprobe's side and by the stream's track_id on ours,
// and each list keeps file order.
void expect_packets_match(const std::vector<vt::ProbePacket>& probe, const vt::DemuxResult& ours,
                          bool edit_lists, bool fragmented) {
    for (size_t i = 0; i < ours.streams.size(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        std::vector<vt::ProbePacket> want;
        for (const auto& p : probe)
            if (p.stream_index == int(i)) want.push_back(p);
        std::vector<const vt::DemuxPacket*> got;
        for (const auto& p : ours.packets)
            if (p.track_id == ours.streams[i].track_id) got.push_back(&p);
        // Drops leading discarded ffprobe packets only while ffprobe still has more than we do, so
        // no more than the surplus goes. For example, with 14 wanted, 12 got and the first three
        // discarded, skip stops at 2 and the third packet is compared.
        size_t skip = 0;
        if (edit_lists)
            while (skip < want.size() && want.size() - skip > got.size() && want[skip].discard) ++skip;
        // A surplus that is not a prefix of discarded packets fails here.
        ASSERT_EQ(got.size(), want.size() - skip);
        for (size_t k = 0; k < got.size(); ++k) {
            SCOPED_TRACE("packet " + std::to_string(k));
            const auto& w = want[k + skip];
            const auto& g = *got[k];
            EXPECT_EQ(g.pts, w.pts);
            EXPECT_EQ(g.dts, w.dts);
            EXPECT_EQ(g.data.size(), w.size);
            EXPECT_EQ(vt::md5_hex(g.data), w.hash);
            EXPECT_EQ(g.keyframe, w.keyframe);
            EXPECT_EQ(g.discard, w.discard);
            // In fragments ffprobe reports the AAC frame length, not the
            // duration the `trun` gives (ffmpeg stretches the first one).
            if (w.duration && !(fragmented && !ours.streams[i].is_video)) {
                EXPECT_EQ(g.duration, w.duration);
            }
        }
    }
}

// Lets gtest print a Case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Mp4Read : public ::testing::TestWithParam<Case> {};

// Builds the file, demuxes it whole and checks the result against ffprobe. It then feeds the same
// bytes in each chunking's pieces and requires a result equal to the whole one, so the output
// cannot depend on where the input is split.
TEST_P(Mp4Read, MatchesFfprobeInEveryChunking) {
    const Case& c = GetParam();
    vt::TempDir dir;
    std::string path = dir.path(std::string(c.name) + ".mp4");
    vt::ffmpeg_make(c.inputs, c.args, path);
    vt::Bytes file = vt::read_file(path);
    ASSERT_FALSE(file.empty());

    vt::DemuxResult whole = vt::demux(file);
    expect_streams_match(vt::ffprobe_stream_list(path), whole, c.entry_channels);
    // Arguments asking for any frag_ option or for empty_moov mark the file as fragmented; the
    // frag_duration case matches on both.
    const bool fragmented = std::string(c.args).find("frag_") != std::string::npos ||
                            std::string(c.args).find("empty_moov") != std::string::npos;
    expect_packets_match(vt::ffprobe_packets(path), whole, c.edit_lists, fragmented);
    // Requires more than three packets, so the comparisons above are not vacuous.
    EXPECT_GT(whole.packets.size(), 3u);

    for (const auto& chunking : vt::chunkings()) {
        SCOPED_TRACE(chunking.name);
        EXPECT_TRUE(vt::demux(file, chunking.sizes(file.size())) == whole);
    }
}

// Instances are named from Case::name, which must therefore be a valid test name.
INSTANTIATE_TEST_SUITE_P(Ffmpeg, Mp4Read, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- box headers ---------------------------------------------------------------

struct HeaderCase {
    // The expected outcome of read_box_header on bytes starting at pos: the step, the header
    // length (8, or 16 with a 64-bit size), the size as read, and whether the box runs to the end.
    const char* name;
    vt::Bytes bytes;
    size_t pos;
    vorla::BoxStep step;
    size_t header;
    uint64_t size;
    bool to_end;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

std::vector<HeaderCase> header_cases() {
    using vt::be32;
    using vt::be64;
    using vt::Bytes;
    using vt::cat;
    using S = vorla::BoxStep;
    // The type bytes of every hand-built header, which the test checks as fourcc("free").
    const Bytes free = {'f', 'r', 'e', 'e'};
    // Traced sizes: 8+4 is 12 and 16+4 is 20. A size of 0 takes the rest: 8+10 = 18, or 8+3 = 11
    // from position 8, after an 8-byte box. 15 bytes cannot finish a 16-byte header, so the raw 1
    // comes back as Partial. 7 (below 8), 15 (below 16) and a 64-bit 0 are Bad. 100 and 2^40
    // exceed the bytes given and are Overrun. 7 bytes, or a position past the end, give End.
    return {
        {"size_32", vt::box("free", Bytes(4, 1)), 0, S::Ok, 8, 12, false},
        {"size_64", vt::large_box("free", Bytes(4, 1)), 0, S::Ok, 16, 20, false},
        {"size_0_runs_to_the_end", cat({be32(0), free, Bytes(10, 1)}), 0, S::Ok, 8, 18, true},
        {"size_0_after_a_box", cat({vt::box("free", {}), be32(0), free, Bytes(3, 1)}), 8, S::Ok, 8, 11, true},
        {"size_64_cut_in_the_header", cat({be32(1), free, Bytes(7, 0)}), 0, S::Partial, 16, 1, false},
        {"size_below_8", cat({be32(7), free}), 0, S::Bad, 8, 7, false},
        {"size_64_below_16", cat({be32(1), free, be64(15)}), 0, S::Bad, 16, 15, false},
        {"size_64_of_0", cat({be32(1), free, be64(0)}), 0, S::Bad, 16, 0, false},
        {"ends_beyond_the_region", cat({be32(100), free, Bytes(8, 0)}), 0, S::Overrun, 8, 100, false},
        {"size_64_beyond_the_region", cat({be32(1), free, be64(uint64_t(1) << 40)}), 0, S::Overrun, 16,
         uint64_t(1) << 40, false},
        {"seven_bytes", Bytes(7, 0), 0, S::End, 8, 0, false},
        {"position_past_the_end", Bytes(8, 0), 9, S::End, 8, 0, false},
    };
}

class Mp4BoxHeader : public ::testing::TestWithParam<HeaderCase> {};

// An End step reads no header, so only the step is checked. Every other case must name free and
// give the expected header, size and end flag.
TEST_P(Mp4BoxHeader, Decodes) {
    const HeaderCase& c = GetParam();
    vorla::BoxHeader h = vorla::read_box_header(c.bytes, c.pos);
    EXPECT_EQ(int(h.step), int(c.step));
    if (h.step == vorla::BoxStep::End) return;
    EXPECT_EQ(h.type, vorla::fourcc("free"));
    EXPECT_EQ(h.header, c.header);
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.to_end, c.to_end);
}

INSTANTIATE_TEST_SUITE_P(Rules, Mp4BoxHeader, ::testing::ValuesIn(header_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Inside a movie fragment, a `traf` and its `trun` of size 0 run to the end
// of their enclosing box: their samples are read.
TEST(Mp4BoxHeader, SizeZeroInsideAFragmentRunsToTheEnd) {
    using vt::be32;
    using vt::cat;
    // Version and flags, then a count of 2 and one size per sample, 5 and 7.
    const vt::Bytes trun_body = cat({vt::Bytes{0, 0, 0x02, 0x00}, be32(2), be32(5), be32(7)});  // sizes only
    const vt::Bytes trun_to_end = cat({be32(0), vt::Bytes{'t', 'r', 'u', 'n'}, trun_body});
    // A tfhd for track 1 with the default-base-is-moof flag and no other fields.
    const vt::Bytes tfhd = vt::full_box("tfhd", 0, 0x020000, be32(1));
    // Both the traf and its trun declare size 0 and end the buffer. Each must therefore stretch to
    // the end of what encloses it for the trun's two samples to be found.
    const vt::Bytes traf_to_end = cat({be32(0), vt::Bytes{'t', 'r', 'a', 'f'}, tfhd, trun_to_end});
    auto runs = vorla::parse_moof(traf_to_end, 0, {});
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(vorla::run_sample_count(runs[0]), 2u);
    // A fresh cursor starts at the run's first sample; each call fills s and advances.
    vorla::RunCursor cursor;
    vorla::TrunSample s;
    ASSERT_TRUE(vorla::next_run_sample(runs[0], cursor, s));
    EXPECT_EQ(s.size, 5u);
    ASSERT_TRUE(vorla::next_run_sample(runs[0], cursor, s));
    EXPECT_EQ(s.size, 7u);
}

}  // namespace
