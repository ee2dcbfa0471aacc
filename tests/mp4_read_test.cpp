// MP4 files made by ffmpeg at test time, read through the generic demuxer
// and compared packet by packet with ffprobe: timestamps, sizes, key flags,
// payload hashes, and stream descriptions with their configurations.
#include <gtest/gtest.h>

#include <map>

#include "support/generic_demux.h"
#include "support/tools.h"

namespace {

constexpr const char* kVideo = "-f lavfi -i testsrc=size=64x64:rate=25";
constexpr const char* kAudio = "-f lavfi -i sine=frequency=440:sample_rate=48000";
constexpr const char* kBoth = "-f lavfi -i testsrc=size=64x64:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000";
#define H264 " -c:v libx264 -preset ultrafast -bf 2 -g 5 -pix_fmt yuv420p"
#define AAC " -c:a aac -b:a 32k"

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

const Case kCases[] = {
    {"h264_aac_moov_last", kBoth, "-t 0.5" H264 AAC, true},
    {"h264_aac_faststart", kBoth, "-t 0.5" H264 AAC " -movflags +faststart", true},
    {"h264_aac_no_editlist", kBoth, "-t 0.5" H264 AAC " -use_editlist 0", false},
    {"frag_keyframe_empty_moov", kBoth, "-t 0.5" H264 AAC " -movflags frag_keyframe+empty_moov", false},
    {"frag_default_base_moof", kBoth,
     "-t 0.5" H264 AAC " -movflags frag_keyframe+empty_moov+default_base_moof", false},
    {"frag_duration", kBoth, "-t 0.5" H264 AAC " -movflags empty_moov -frag_duration 150000", false},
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

uint32_t codec_value(const std::string& name) {
    static const std::map<std::string, uint32_t> ids = {{"h264", 0}, {"hevc", 1}, {"av1", 2}, {"vp9", 3},
                                                        {"aac", 4},  {"opus", 5}, {"mp3", 6}};
    auto it = ids.find(name);
    return it == ids.end() ? 99 : it->second;
}

void expect_streams_match(const std::vector<vt::ProbeStream>& probe, const vt::DemuxResult& ours,
                          uint16_t entry_channels) {
    ASSERT_EQ(ours.streams.size(), probe.size());
    for (size_t i = 0; i < probe.size(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const auto& p = probe[i];
        const auto& s = ours.streams[i];
        EXPECT_EQ(s.codec, codec_value(p.codec_name)) << p.codec_name;
        EXPECT_EQ(s.is_video, p.codec_type == "video");
        EXPECT_EQ("1/" + std::to_string(s.tb_den), p.time_base);
        EXPECT_EQ(s.tb_num, 1u);
        if (s.is_video) {
            EXPECT_EQ(s.width, p.width);
            EXPECT_EQ(s.height, p.height);
        } else {
            EXPECT_EQ(s.sample_rate, p.sample_rate);
            EXPECT_EQ(s.channels, entry_channels ? entry_channels : p.channels);
        }
        if (p.codec_name == "vp9") {
            // ffprobe keeps no configuration for VP9; ours is the vpcC body
            // (version 1, flags 0, then profile, level, ...).
            ASSERT_GE(s.config.size(), 12u);
            EXPECT_EQ(s.config[0], 1);
        } else {
            EXPECT_EQ(vt::hex(s.config), vt::hex(p.extradata));
        }
    }
}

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
        size_t skip = 0;
        if (edit_lists)
            while (skip < want.size() && want.size() - skip > got.size() && want[skip].discard) ++skip;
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

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Mp4Read : public ::testing::TestWithParam<Case> {};

TEST_P(Mp4Read, MatchesFfprobeInEveryChunking) {
    const Case& c = GetParam();
    vt::TempDir dir;
    std::string path = dir.path(std::string(c.name) + ".mp4");
    vt::ffmpeg_make(c.inputs, c.args, path);
    vt::Bytes file = vt::read_file(path);
    ASSERT_FALSE(file.empty());

    vt::DemuxResult whole = vt::demux(file);
    expect_streams_match(vt::ffprobe_stream_list(path), whole, c.entry_channels);
    const bool fragmented = std::string(c.args).find("empty_moov") != std::string::npos;
    expect_packets_match(vt::ffprobe_packets(path), whole, c.edit_lists, fragmented);
    EXPECT_GT(whole.packets.size(), 3u);

    for (const auto& chunking : vt::chunkings()) {
        SCOPED_TRACE(chunking.name);
        EXPECT_TRUE(vt::demux(file, chunking.sizes(file.size())) == whole);
    }
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, Mp4Read, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
