// The remux roads: B-frame H.264 + AAC MP4s with edit lists, written by
// ffmpeg and by GStreamer (mp4mux, qtmux), demuxed by our demuxer through the
// C interface and written again by our MP4 muxer (and the audio by our WebM
// muxer); and H.264 + AAC MPEG-TS from ffmpeg and GStreamer (mpegtsmux)
// through our TS demuxer into our MP4 muxer. The result must decode every
// frame with the presentation times of the source, in ffmpeg and in
// GStreamer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "support/fixture_cache.h"
#include "support/generic_demux.h"
#include "support/gst_buffers.h"
#include "support/mp4_boxes.h"
#include "support/mux_client.h"
#include "support/tools.h"
#include "vorla/vorla.h"

using vt::Bytes;

namespace {

struct RoadSource {
    const char* name;
    const char* ext;
    // Writes the file at the path given.
    std::string (*command)(const std::string& out);
};

std::string ffmpeg_source(const std::string& out) {
    return vt::require_tool("ffmpeg") +
           " -v error -y -f lavfi -i testsrc=size=128x72:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
           "-t 2 -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 2 -x264-params b-adapt=0 -g 12 -c:a aac -ac 2 '" + out + "'";
}

std::string gst_source(const std::string& out, const char* muxer) {
    return vt::require_tool("gst-launch-1.0") +
           " -q videotestsrc num-buffers=50 ! video/x-raw,width=128,height=72,framerate=25/1 ! "
           "x264enc bframes=2 b-adapt=false key-int-max=12 ! h264parse ! " + muxer + " name=m ! filesink location='" + out +
           "' audiotestsrc num-buffers=90 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! aacparse ! m.";
}

const RoadSource kSources[] = {
    {"ffmpeg_mp4", "mp4", ffmpeg_source},
    {"gst_mp4mux", "mp4", [](const std::string& out) { return gst_source(out, "mp4mux"); }},
    {"gst_qtmux", "mov", [](const std::string& out) { return gst_source(out, "qtmux"); }},
};

// Presentation times of the frames ffmpeg decodes, per media type, in
// seconds, with ffmpeg's decode warnings and errors.
struct Decoded {
    std::map<std::string, std::vector<double>> times;
    std::string complaints;
};

Decoded ffmpeg_frames(const std::string& path) {
    Decoded d;
    std::string out, err;
    EXPECT_EQ(vt::fixture_run(vt::require_tool("ffprobe") +
                                  " -v warning -show_entries frame=media_type,best_effort_timestamp_time "
                                  "-of csv=p=0 '" + path + "'",
                              {path}, &out, &err),
              0)
        << path;
    d.complaints = err;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        std::string type = line.substr(0, comma), time = line.substr(comma + 1);
        time = time.substr(0, time.find(','));
        if (time.empty() || time == "N/A") continue;
        d.times[type].push_back(std::stod(time));
    }
    std::string ignored;
    EXPECT_EQ(vt::fixture_run(vt::require_tool("ffmpeg") + " -v warning -i '" + path + "' -f null -", {path}, &ignored,
                              &err),
              0);
    d.complaints += err;
    return d;
}

void gst_reads(const std::string& path, const std::string& demuxer, const std::string& branches) {
    std::string out, err;
    int rc = vt::fixture_run(vt::require_tool("gst-launch-1.0") + " -q filesrc location='" + path + "' ! " + demuxer +
                                 " name=d " + branches + " 2>&1",
                             {path}, &out, &err);
    EXPECT_EQ(rc, 0) << path << ": " << out << err;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << path << ": " << out;
}

void expect_same_times(const std::vector<double>& want, const std::vector<double>& got, double tolerance,
                       const std::string& what, double offset = 0) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i] - offset, want[i], tolerance) << what << " frame " << i;
}

void PrintTo(const RoadSource& s, std::ostream* os) { *os << s.name; }

class RemuxRoad : public testing::TestWithParam<RoadSource> {
protected:
    void SetUp() override {
        in = dir.path(std::string("source.") + GetParam().ext);
        vt::make_fixture(GetParam().command(in), in);
        demuxed = vt::demux(vt::read_file(in));
        ASSERT_EQ(demuxed.streams.size(), 2u);
        for (const auto& s : demuxed.streams)
            if (!s.is_video) audio = s;
        ASSERT_EQ(audio.tb_num, 1u);
        theirs = ffmpeg_frames(in);
        ASSERT_FALSE(theirs.times["video"].empty());
        ASSERT_FALSE(theirs.times["audio"].empty());
    }

    vt::TempDir dir;
    std::string in;
    vt::DemuxResult demuxed;
    vt::DemuxStream audio;
    Decoded theirs;
};

// Both tracks into our MP4 muxer: every frame, the source's pictures and
// presentation times; GStreamer decodes both tracks.
TEST_P(RemuxRoad, IntoOurMp4Muxer) {
    const RoadSource& src = GetParam();

    std::vector<vt::MuxTrack> tracks;
    for (const auto& s : demuxed.streams) {
        ASSERT_EQ(s.tb_num, 1u);
        tracks.push_back({s.is_video, s.track_id, s.codec, s.tb_den, s.width, s.height, s.sample_rate, s.channels,
                          s.config});
    }
    std::vector<vt::MuxPacket> packets;
    bool negative_dts = false;
    for (const auto& p : demuxed.packets) {
        packets.push_back({p.track_id, p.pts, p.dts, p.duration, p.keyframe, p.data});
        if (p.track_id != audio.track_id) negative_dts = negative_dts || p.dts < 0;
    }
    if (std::string(src.name) == "ffmpeg_mp4") {
        EXPECT_TRUE(negative_dts) << "the B-frame delay's edit gives negative decode times";
    }

    // MP4: every frame, the source's presentation times and pictures.
    std::string ours = dir.path("ours.mp4");
    vt::write_file(ours, vt::mux_file(tracks, packets));
    Decoded mine = ffmpeg_frames(ours);
    EXPECT_EQ(mine.complaints, "") << ours;
    // ffmpeg presents a fragmented track whose composition offsets go
    // negative later by the most negative one (it never lets pts fall
    // below dts): the same frames, evenly moved. The file itself holds the
    // source's times exactly, as our demuxer reads them back.
    ASSERT_FALSE(mine.times["video"].empty());
    expect_same_times(theirs.times["video"], mine.times["video"], 1e-6, "video",
                      mine.times["video"][0] - theirs.times["video"][0]);
    EXPECT_EQ(vt::ffmpeg_picture_md5s(ours), vt::ffmpeg_picture_md5s(in));
    vt::DemuxResult again = vt::demux(vt::read_file(ours));
    std::vector<int64_t> pushed_pts, read_pts;
    for (const auto& p : packets) pushed_pts.push_back(p.pts);
    for (const auto& p : again.packets) read_pts.push_back(p.pts);
    EXPECT_EQ(read_pts.size(), pushed_pts.size());
    std::sort(pushed_pts.begin(), pushed_pts.end());
    std::sort(read_pts.begin(), read_pts.end());
    EXPECT_EQ(read_pts, pushed_pts);
    // A packet the demuxer marks as pre-roll (presented before the first
    // frame) has no edit to hide it in our fragmented file, and its negative
    // composition offset moves ffmpeg's audio times like the video's: the
    // last frames correspond, and the source's frames are compared from
    // there back to its first.
    const std::vector<double>& audio_times = mine.times["audio"];
    ASSERT_FALSE(audio_times.empty());
    const double audio_offset = audio_times.back() - theirs.times["audio"].back();
    std::vector<double> presented;
    for (double t : audio_times)
        if (t - audio_offset >= theirs.times["audio"].front() - 1e-6) presented.push_back(t);
    // Both times are printed to the microsecond: the difference may round twice.
    expect_same_times(theirs.times["audio"], presented, 2.1e-6, "audio in MP4", audio_offset);
    gst_reads(ours, "qtdemux",
              "d.video_0 ! queue ! h264parse ! avdec_h264 ! fakesink d.audio_0 ! queue ! aacparse ! avdec_aac ! "
              "fakesink");
}

// The audio into our WebM muxer, its pts in milliseconds: the track header
// carries the rate and channel count our demuxer reports, and ffmpeg and
// GStreamer decode every frame at the source's times.
TEST_P(RemuxRoad, AudioIntoOurWebmMuxer) {
    vt::MuxTrack webm_track{false, 1, audio.codec, 1000, 0, 0, audio.sample_rate, audio.channels, audio.config};
    std::vector<vt::MuxPacket> webm_packets;
    for (const auto& p : demuxed.packets) {
        if (p.track_id != audio.track_id) continue;
        int64_t ms = int64_t(std::llround(double(p.pts) * 1000.0 / audio.tb_den));
        webm_packets.push_back({1, ms, ms, 0, p.keyframe, p.data});
    }
    std::vector<double> presented;
    std::string webm = dir.path("ours.webm");
    vt::write_file(webm, vt::mux_file({webm_track}, webm_packets, 30, VORLA_FORMAT_WEBM));
    Decoded from_webm = ffmpeg_frames(webm);
    EXPECT_EQ(from_webm.complaints, "") << webm;
    presented.clear();
    for (double t : from_webm.times["audio"])
        if (t >= 0) presented.push_back(t);
    expect_same_times(theirs.times["audio"], presented, 0.0011, "audio in WebM");
    auto streams = vt::ffprobe_streams(webm);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["sample_rate"], "48000");
    EXPECT_EQ(streams[0]["channels"], "2");
    // The track's own header, not only what a decoder finds in the stream.
    std::string info = vt::fixture_output(vt::require_tool("mkvinfo") + " '" + webm + "'", {webm});
    EXPECT_NE(info.find("Sampling frequency: 48000"), std::string::npos) << info;
    EXPECT_NE(info.find("Channels: 2"), std::string::npos) << info;
    gst_reads(webm, "matroskademux", "d.audio_0 ! aacparse ! avdec_aac ! fakesink");
}

INSTANTIATE_TEST_SUITE_P(Sources, RemuxRoad, testing::ValuesIn(kSources),
                         [](const testing::TestParamInfo<RoadSource>& info) { return std::string(info.param.name); });

// MPEG-TS sources: the TS demuxer describes AAC with no rate, no channel
// count and no configuration, on a 1/90000 time base, and H.264 and HEVC
// with no configuration and no picture size; the parameter sets and the
// ADTS headers are in the payloads. ffmpeg puts the video first and several ADTS frames in each
// audio PES; GStreamer puts the audio first, one frame a PES.
struct TsSource {
    const char* name;
    uint32_t rate, channels;
    std::string (*command)(const std::string& out, const std::string& rate, const std::string& channels);
    uint32_t width = 128, height = 72;
    const char* video = "h264";  // ffprobe's codec name
};

std::string ffmpeg_ts_with(const std::string& out, const std::string& rate, const std::string& channels,
                           const std::string& size, const std::string& video) {
    return vt::require_tool("ffmpeg") + " -v error -y -f lavfi -i testsrc=size=" + size +
           ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=" + rate + " -t 2 -pix_fmt yuv420p " + video +
           " -bf 2 -g 12 -c:a aac -ac " + channels + " -f mpegts '" + out + "'";
}

std::string ffmpeg_ts(const std::string& out, const std::string& rate, const std::string& channels) {
    return ffmpeg_ts_with(out, rate, channels, "128x72", "-c:v libx264 -preset veryfast");
}

std::string gst_ts(const std::string& out, const std::string& rate, const std::string& channels) {
    return vt::require_tool("gst-launch-1.0") +
           " -q videotestsrc num-buffers=50 ! video/x-raw,width=128,height=72,framerate=25/1 ! "
           "x264enc bframes=2 b-adapt=false key-int-max=12 ! h264parse ! mpegtsmux name=m ! filesink location='" +
           out + "' audiotestsrc num-buffers=90 ! audio/x-raw,rate=" + rate + ",channels=" + channels +
           " ! avenc_aac ! aacparse ! m.";
}

// x264 codes 640x360 as 640x368 and crops 8 lines; x265 codes it as it is.
const TsSource kTsSources[] = {
    {"ffmpeg_44k_stereo", 44100, 2, ffmpeg_ts},
    {"ffmpeg_48k_5_1", 48000, 6, ffmpeg_ts},
    {"gst_mpegtsmux_48k_mono", 48000, 1, gst_ts},
    {"gst_mpegtsmux_22k_stereo", 22050, 2, gst_ts},
    {"ffmpeg_640x360_48k_stereo", 48000, 2,
     [](const std::string& out, const std::string& rate, const std::string& channels) {
         return ffmpeg_ts_with(out, rate, channels, "640x360", "-c:v libx264 -preset veryfast");
     },
     640, 360},
    {"ffmpeg_hevc_640x360_44k_stereo", 44100, 2,
     [](const std::string& out, const std::string& rate, const std::string& channels) {
         return ffmpeg_ts_with(out, rate, channels, "640x360",
                               "-c:v libx265 -preset veryfast -x265-params log-level=none");
     },
     640, 360, "hevc"},
};

void PrintTo(const TsSource& s, std::ostream* os) { *os << s.name; }

class TsRemuxRoad : public testing::TestWithParam<TsSource> {};

// Both tracks into our MP4 muxer as the TS demuxer describes them: ffprobe
// finds both, the AAC track at the source's rate and channel count; ffmpeg
// decodes every picture of the source and every audio frame at the source's
// times; GStreamer decodes both tracks.
TEST_P(TsRemuxRoad, IntoOurMp4Muxer) {
    const TsSource& src = GetParam();
    vt::TempDir dir;
    std::string in = dir.path("source.ts"), ours = dir.path("ours.mp4");
    vt::make_fixture(src.command(in, std::to_string(src.rate), std::to_string(src.channels)), in);
    vt::MuxInput demuxed = vt::ts_demux_for_mux(vt::read_file(in));
    ASSERT_EQ(demuxed.tracks.size(), 2u);
    for (const auto& t : demuxed.tracks) {
        ASSERT_EQ(t.time_base_den, 90000u);
        ASSERT_TRUE(t.config.empty());
        if (!t.video) {
            ASSERT_EQ(t.sample_rate, 0u) << "the road this guards: nothing but the payloads tells the rate";
        }
    }

    const Bytes file = vt::mux_file(demuxed.tracks, demuxed.packets);
    vt::write_file(ours, file);
    auto streams = vt::ffprobe_streams(ours);
    ASSERT_EQ(streams.size(), 2u) << ours;
    std::map<std::string, std::map<std::string, std::string>> by_type;
    for (auto& s : streams) by_type[s["codec_type"]] = s;
    EXPECT_EQ(by_type["video"]["codec_name"], src.video);
    EXPECT_EQ(by_type["video"]["width"], std::to_string(src.width));
    EXPECT_EQ(by_type["video"]["height"], std::to_string(src.height));

    // The tracks as the init segment describes them, read by box: the
    // picture size from the SPS, the rate from the AudioSpecificConfig.
    // ffprobe takes both from the stream itself; qtdemux's caps hold the
    // sample entries' sizes and rate.
    const bool video_first = vt::get_u32(file, vt::find_box(file, "moov/trak#0/mdia/hdlr")->offset + 16) ==
                             0x76696465;  // "vide"
    const std::string video_trak = video_first ? "moov/trak#0" : "moov/trak#1";
    const std::string audio_trak = video_first ? "moov/trak#1" : "moov/trak#0";
    const std::string entry = std::string(src.video) == "h264" ? "avc1" : "hvc1";
    auto tkhd = vt::find_box(file, video_trak + "/tkhd");
    auto visual = vt::find_box(file, video_trak + "/mdia/minf/stbl/stsd/" + entry);
    auto mp4a = vt::find_box(file, audio_trak + "/mdia/minf/stbl/stsd/mp4a");
    ASSERT_TRUE(tkhd && visual && mp4a) << vt::tree_text(vt::box_tree(file));
    EXPECT_EQ(vt::get_u32(file, tkhd->offset + 84), src.width << 16);
    EXPECT_EQ(vt::get_u32(file, tkhd->offset + 88), src.height << 16);
    EXPECT_EQ(vt::get_u32(file, visual->offset + 32), src.width << 16 | src.height);
    EXPECT_EQ(vt::get_u32(file, mp4a->offset + 32), src.rate << 16);
    // The caps of qtdemux's pads, as the sink behind each takes them: one
    // pad a run, so that one streaming thread sets every caps line the run
    // prints.
    std::string caps;
    for (const char* pad : {"video_0", "audio_0"})
        caps += vt::gst_caps("filesrc location='" + ours + "' ! qtdemux name=d d." + pad + " ! fakesink", ours,
                             "GstFakeSink:");
    EXPECT_NE(caps.find("width=(int)" + std::to_string(src.width) + ","), std::string::npos) << caps;
    EXPECT_NE(caps.find("height=(int)" + std::to_string(src.height) + ","), std::string::npos) << caps;
    EXPECT_NE(caps.find("rate=(int)" + std::to_string(src.rate)), std::string::npos) << caps;
    EXPECT_EQ(by_type["audio"]["codec_name"], "aac");
    EXPECT_EQ(by_type["audio"]["profile"], "LC");
    EXPECT_EQ(by_type["audio"]["sample_rate"], std::to_string(src.rate));
    EXPECT_EQ(by_type["audio"]["channels"], std::to_string(src.channels));

    Decoded theirs = ffmpeg_frames(in), mine = ffmpeg_frames(ours);
    EXPECT_EQ(mine.complaints, "") << ours;
    EXPECT_EQ(vt::ffmpeg_picture_md5s(ours), vt::ffmpeg_picture_md5s(in));
    // ffmpeg times the frames of a PES from its pts by their durations, as
    // our muxer times the samples it makes of them: within a tick or two.
    ASSERT_FALSE(theirs.times["audio"].empty());
    expect_same_times(theirs.times["audio"], mine.times["audio"], 3.0 / 90000, "audio");
    const std::string parse = std::string(src.video) == "h264" ? "h264parse ! avdec_h264" : "h265parse ! avdec_h265";
    gst_reads(ours, "qtdemux",
              "d.video_0 ! queue ! " + parse + " ! fakesink d.audio_0 ! queue ! aacparse ! avdec_aac ! fakesink");
}

// The same road through examples/ts_remux, the stream pushed 1316 bytes at
// a time: every access unit of each stream becomes a sample, as ffprobe
// counts both files.
TEST_P(TsRemuxRoad, ThroughTheRemuxExample) {
    const TsSource& src = GetParam();
    vt::TempDir dir;
    std::string in = dir.path("source.ts"), out = dir.path("remuxed.mp4");
    vt::make_fixture(src.command(in, std::to_string(src.rate), std::to_string(src.channels)), in);
    std::string err;
    ASSERT_EQ(vt::run(std::string(VORLA_EXAMPLES_DIR) + "/ts_remux '" + out + "' '" + in + "'", nullptr, &err), 0)
        << err;
    auto per_stream = [](const std::string& path) {
        std::map<std::string, size_t> counts;
        auto streams = vt::ffprobe_streams(path);
        for (const auto& p : vt::ffprobe_packets(path))
            ++counts[streams.at(size_t(p.stream_index))["codec_name"]];
        return counts;
    };
    auto source = per_stream(in);
    EXPECT_EQ(source.size(), 2u);
    EXPECT_EQ(per_stream(out), source);
}

INSTANTIATE_TEST_SUITE_P(Sources, TsRemuxRoad, testing::ValuesIn(kTsSources),
                         [](const testing::TestParamInfo<TsSource>& info) { return std::string(info.param.name); });

}  // namespace
