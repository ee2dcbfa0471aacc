// WebM writing checked by independent tools: packets of real ffmpeg WebM
// files are muxed again and read back with mkvinfo, ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/probe_data.h"
#include "support/tools.h"
#include "webm/muxer.h"

using namespace vorla;

namespace {

struct Source {
    const char* name;
    const char* video_codec;  // ffmpeg encoder arguments
    const char* audio_codec;
    const char* video_name;   // ffprobe codec_name
    const char* audio_name;
    int sample_rate;
    int channels;
};

const Source kSources[] = {
    {"vp9_opus", "libvpx-vp9 -deadline realtime -cpu-used 8", "libopus -b:a 32k", "vp9", "opus",
     48000, 2},
    {"vp8_vorbis", "libvpx -deadline realtime -cpu-used 8", "libvorbis", "vp8", "vorbis", 44100,
     1},
};

std::string make_source(const vt::TempDir& dir, const Source& s) {
    std::string path = dir.path(std::string(s.name) + ".webm");
    vt::run_ok(vt::require_tool("ffmpeg") +
               " -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=0.4"
               " -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(s.sample_rate) +
               ":duration=0.4 -c:v " + s.video_codec + " -g 5 -c:a " + s.audio_codec +
               " -ac " + std::to_string(s.channels) + " '" + path + "'");
    return path;
}

CodecId codec_of(const std::string& name) {
    static constexpr std::pair<const char*, CodecId> kNames[] = {
        {"vp8", CodecId::Vp8}, {"vp9", CodecId::Vp9}, {"av1", CodecId::Av1},
        {"opus", CodecId::Opus}, {"vorbis", CodecId::Vorbis}, {"aac", CodecId::Aac}};
    for (auto [n, c] : kNames)
        if (name == n) return c;
    ADD_FAILURE() << "no codec for " << name;
    return CodecId::Unassigned;
}

// The source's streams as our stream descriptions: track id = index + 1.
std::vector<StreamInfo> streams_of(const std::string& path) {
    auto probed = vt::ffprobe_streams(path);
    auto extradata = vt::ffprobe_extradata(path);
    EXPECT_EQ(probed.size(), extradata.size());
    std::vector<StreamInfo> streams;
    for (size_t i = 0; i < probed.size(); ++i) {
        auto& s = probed[i];
        CodecId codec = codec_of(s["codec_name"]);
        SharedBytes config = SharedBytes::copy(extradata[i]);
        uint32_t id = uint32_t(i + 1);
        if (s["codec_type"] == "video")
            streams.push_back(StreamInfo::video(codec, id, {1, 1000}, std::stoul(s["width"]),
                                                std::stoul(s["height"]), config));
        else
            streams.push_back(StreamInfo::audio(codec, uint16_t(std::stoul(s["channels"])), id,
                                                std::stoul(s["sample_rate"]), {1, 1000}, config));
    }
    return streams;
}

Packet packet_of(const vt::ProbeData& d) {
    Packet p;
    p.payload = SharedBytes::copy(d.data);
    p.pts = p.dts = d.pts;
    p.track_id = uint32_t(d.stream_index + 1);
    p.keyframe = d.keyframe;
    return p;
}

// Muxes the source's packets, polling after every push.
vt::Bytes remux(const std::string& source) {
    WebmPayload p = webm_muxer_create();
    for (const StreamInfo& s : streams_of(source)) EXPECT_FALSE(webm_muxer_add_track(p, s));
    p = webm_muxer_begin(std::move(p));
    vt::Bytes out;
    for (const vt::ProbeData& d : vt::ffprobe_packet_data(source)) {
        EXPECT_FALSE(webm_muxer_push_packet(p, packet_of(d)));
        webm_muxer_poll_bytes(p, out);
    }
    webm_muxer_flush(p);
    webm_muxer_poll_bytes(p, out);
    return out;
}

// Block timestamps in milliseconds as mkvinfo prints them, in file order.
std::vector<int64_t> mkvinfo_block_times(const std::string& info) {
    std::vector<int64_t> times;
    const std::string key = "timestamp ";
    size_t at = 0;
    while ((at = info.find("Simple block:", at)) != std::string::npos) {
        size_t eol = info.find('\n', at);
        size_t t = info.rfind(key, eol);
        at = eol;
        if (t == std::string::npos || t < info.rfind("Simple block:", eol)) continue;
        std::string text = info.substr(t + key.size(), eol - t - key.size());
        bool negative = text[0] == '-';
        if (negative) text = text.substr(1);
        int h = 0, m = 0, sec = 0;
        long ns = 0;
        if (sscanf(text.c_str(), "%d:%d:%d.%ld", &h, &m, &sec, &ns) != 4) continue;
        int64_t ms = ((int64_t(h) * 60 + m) * 60 + sec) * 1000 + ns / 1000000;
        times.push_back(negative ? -ms : ms);
    }
    return times;
}

}  // namespace

// Every independent reader accepts `ours` and finds the source's streams and
// packets in it. ffmpeg's Matroska reader gives a block whose absolute time is
// negative no pts of its own (it fills one in), so such times are checked in
// mkvinfo's listing of the blocks only.
void expect_same_webm(const std::string& source, const std::string& ours) {
    std::string err;
    std::string info;
    int rc = vt::run(vt::require_tool("mkvinfo") + " -v '" + ours + "'", &info, &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;

    auto want_streams = vt::ffprobe_streams(source);
    auto got_streams = vt::ffprobe_streams(ours);
    ASSERT_EQ(got_streams.size(), want_streams.size());
    for (size_t i = 0; i < want_streams.size(); ++i)
        for (const char* key : {"codec_type", "codec_name", "width", "height", "sample_rate",
                                "channels", "extradata_size"})
            EXPECT_EQ(got_streams[i][key], want_streams[i][key]) << "stream " << i << " " << key;

    auto want = vt::ffprobe_packets(source);
    auto got = vt::ffprobe_packets(ours);
    auto block_times = mkvinfo_block_times(info);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(block_times.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].stream_index, want[i].stream_index) << i;
        EXPECT_EQ(block_times[i], want[i].pts) << i;
        if (want[i].pts >= 0) {
            EXPECT_EQ(got[i].pts, want[i].pts) << i;
        }
        EXPECT_EQ(got[i].size, want[i].size) << i;
        EXPECT_EQ(got[i].hash, want[i].hash) << i;
        EXPECT_EQ(got[i].keyframe, want[i].keyframe) << i;
    }

    std::string decode_err;
    EXPECT_EQ(vt::run(vt::require_tool("ffmpeg") + " -v error -i '" + ours + "' -f null -",
                      nullptr, &decode_err),
              0);
    EXPECT_EQ(decode_err, "");
}

TEST(WebmWritePeer, RemuxedFfmpegFilesReadBackPacketForPacket) {
    vt::TempDir dir;
    for (const Source& s : kSources) {
        SCOPED_TRACE(s.name);
        std::string source = make_source(dir, s);
        auto streams = vt::ffprobe_streams(source);
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0]["codec_name"], s.video_name);
        EXPECT_EQ(streams[1]["codec_name"], s.audio_name);
        std::string ours = dir.path(std::string(s.name) + ".ours.webm");
        vt::write_file(ours, remux(source));
        expect_same_webm(source, ours);
    }
}
