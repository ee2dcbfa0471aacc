// Encode sessions through the C interface on NV12 clips made by ffmpeg,
// read back by independent tools: ffprobe (codec, profile, size, packets,
// key frames, timestamps, durations), ffmpeg (silent decode, PSNR against
// the source) and mkvmerge -J (the track). Also the frame rate the H.264 and
// HEVC streams announce in their VUI, read by ffmpeg's trace_headers, by
// ffprobe on the file and on the bare stream, and by ffmpeg remuxing both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <numeric>

#include "support/fixture_cache.h"
#include "support/video_frames.h"
#include "vorla/vorla.h"

namespace {

struct SessionCase {
    const char* name;
    uint32_t codec;
    uint32_t keyframe_interval;
    uint32_t bitrate;
    uint64_t num;
    uint32_t den;
    int64_t ticks;  // per frame, in num/den
    const char* codec_name;
    const char* profile;
    const char* mkvmerge_codec;  // nullptr: mkvmerge does not read it from MP4
    double min_psnr;
    bool without_durations = false;  // frames carry duration 0
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

vt::Bytes encode_clip(const vt::Nv12Clip& clip, const SessionCase& c) {
    return vt::encode_session_file(
        clip, c.codec, c.num, c.den, c.keyframe_interval, c.bitrate, [&](size_t i) { return int64_t(i) * c.ticks; },
        [&](size_t) { return c.without_durations ? 0 : c.ticks; });
}

const vt::Nv12Clip& source_clip() {
    static const vt::Nv12Clip clip = vt::make_nv12_clip(320, 240, 20);
    return clip;
}

class EncodeSessionPeers : public ::testing::TestWithParam<SessionCase> {};

TEST_P(EncodeSessionPeers, ToolsReadTheFile) {
    const SessionCase& c = GetParam();
    const vt::Nv12Clip& clip = source_clip();
    vt::Bytes file = encode_clip(clip, c);
    ASSERT_FALSE(file.empty());
    vt::TempDir dir;
    std::string path = dir.path("out.mp4");
    vt::write_file(path, file);

    auto streams = vt::ffprobe_streams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["codec_name"], c.codec_name);
    EXPECT_EQ(streams[0]["profile"], c.profile);
    EXPECT_EQ(streams[0]["width"], "320");
    EXPECT_EQ(streams[0]["height"], "240");
    EXPECT_EQ(streams[0]["time_base"], "1/" + std::to_string(c.den));
    // The samples' durations (ffprobe derives packet durations from the
    // frame rate, so their sum is what shows them): with one key frame per
    // fragment every duration is the frame's own.
    EXPECT_EQ(streams[0]["duration_ts"], std::to_string(int64_t(clip.frames) * c.ticks * int64_t(c.num)));

    auto packets = vt::ffprobe_packets(path);
    ASSERT_EQ(packets.size(), clip.frames);
    int64_t step = c.ticks * int64_t(c.num);  // in 1/den
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].pts, int64_t(i) * step) << i;
        EXPECT_EQ(packets[i].dts, packets[i].pts) << i;
        EXPECT_EQ(packets[i].keyframe, i % c.keyframe_interval == 0) << i;
    }
    if (c.bitrate && c.codec <= 1) {  // ProRes has no rate setting
        double seconds = double(clip.frames) / 30.0;
        double rate = double(file.size()) * 8 / seconds;
        EXPECT_GT(rate, c.bitrate * 0.3);
        EXPECT_LT(rate, c.bitrate * 3.0);
    }

    std::string log;
    vt::Bytes decoded = vt::ffmpeg_decode_nv12(path, &log);
    EXPECT_EQ(log, "") << "ffmpeg complained while decoding";
    ASSERT_EQ(decoded.size(), clip.bytes.size());
    EXPECT_GT(vt::psnr(decoded, clip.bytes), c.min_psnr);

    if (c.mkvmerge_codec) {
        std::string json = vt::fixture_output(vt::require_tool("mkvmerge") + " -J " + path, {path});
        EXPECT_NE(json.find("\"recognized\": true"), std::string::npos) << json;
        EXPECT_NE(json.find(std::string("\"codec\": \"") + c.mkvmerge_codec + "\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"pixel_dimensions\": \"320x240\""), std::string::npos) << json;
    }
}

constexpr const char* kAvc = "AVC/H.264/MPEG-4p10";
constexpr const char* kHevc = "HEVC/H.265/MPEG-H";

INSTANTIATE_TEST_SUITE_P(
    Tools, EncodeSessionPeers,
    ::testing::Values(
        SessionCase{"h264_every_key_crf_30fps", 0, 1, 0, 1, 30, 1, "h264", "Constrained Baseline", kAvc, 30},
        SessionCase{"h264_key10_1mbps_90khz", 0, 10, 1000000, 1, 90000, 3000, "h264", "Constrained Baseline", kAvc, 30},
        SessionCase{"h264_key10_crf_ntsc", 0, 10, 0, 1001, 30000, 1, "h264", "Constrained Baseline", kAvc, 30},
        SessionCase{"h264_every_key_1mbps_ntsc", 0, 1, 1000000, 1001, 30000, 1, "h264", "Constrained Baseline", kAvc,
                    30},
        SessionCase{"hevc_every_key_1mbps_30fps", 1, 1, 1000000, 1, 30, 1, "hevc", "Main", kHevc, 30},
        SessionCase{"hevc_key10_crf_ntsc", 1, 10, 0, 1001, 30000, 1, "hevc", "Main", kHevc, 30},
        SessionCase{"hevc_key10_1mbps_90khz", 1, 10, 1000000, 1, 90000, 3000, "hevc", "Main", kHevc, 30},
        SessionCase{"prores_hq_30fps", 16, 1, 0, 1, 30, 1, "prores", "HQ", nullptr, 38},
        SessionCase{"prores_hq_ntsc", 16, 1, 1000000, 1001, 30000, 1, "prores", "HQ", nullptr, 38}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the frame rate in the stream ----

struct RateCase {
    const char* name;
    uint32_t codec;
    uint64_t num;
    uint32_t den;
    int64_t ticks;  // per frame, in num/den
    int64_t rate_num, rate_den;
    bool durations = true;  // false: the frames carry none; their pts spacing gives the rate
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

// The frame rate every SPS of the file announces in its VUI timing, as
// ffmpeg's trace_headers reads the fields: time_scale / (2 num_units_in_tick)
// for H.264, vui_time_scale / vui_num_units_in_tick for HEVC; reduced.
std::vector<std::pair<int64_t, int64_t>> vui_frame_rates(const std::string& path, bool hevc) {
    auto every = [&](const char* name) {
        vt::TraceField f = vt::ffmpeg_trace_field(path, name);
        f.extradata.insert(f.extradata.end(), f.packets.begin(), f.packets.end());
        return f.extradata;
    };
    auto ticks = every(hevc ? "vui_num_units_in_tick" : "num_units_in_tick");
    auto scales = every(hevc ? "vui_time_scale" : "time_scale");
    EXPECT_EQ(ticks.size(), scales.size());
    std::vector<std::pair<int64_t, int64_t>> rates;
    for (size_t i = 0; i < std::min(ticks.size(), scales.size()); ++i) {
        int64_t num = scales[i], den = hevc ? ticks[i] : 2 * ticks[i];
        int64_t g = den ? std::gcd(num, den) : 1;
        rates.emplace_back(num / g, den ? den / g : 0);
    }
    return rates;
}

class EncodeSessionFrameRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(EncodeSessionFrameRate, StreamAnnouncesTheFramesRate) {
    const RateCase& c = GetParam();
    const vt::Nv12Clip& clip = source_clip();
    SessionCase session{c.name, c.codec, 10, 0, c.num, c.den, c.ticks, "", "", nullptr, 0, !c.durations};
    vt::Bytes file = encode_clip(clip, session);
    ASSERT_FALSE(file.empty());
    vt::TempDir dir;
    std::string path = dir.path("out.mp4");
    vt::write_file(path, file);
    bool hevc = c.codec == VORLA_CODEC_HEVC;
    std::string rate = std::to_string(c.rate_num) + "/" + std::to_string(c.rate_den);

    auto rates = vui_frame_rates(path, hevc);
    ASSERT_FALSE(rates.empty()) << "no VUI timing";
    for (auto [num, den] : rates) EXPECT_EQ(std::to_string(num) + "/" + std::to_string(den), rate);
    if (!c.durations) return;

    auto streams = vt::ffprobe_streams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["r_frame_rate"], rate);
    EXPECT_EQ(streams[0]["avg_frame_rate"], rate);

    // The bare stream has nothing but its VUI to time its frames by.
    std::string bare = dir.path(hevc ? "bare.hevc" : "bare.h264");
    vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -i '" + path + "' -c copy '" + bare + "'", bare, {path});
    auto bare_streams = vt::ffprobe_streams(bare);
    ASSERT_EQ(bare_streams.size(), 1u);
    EXPECT_EQ(bare_streams[0]["r_frame_rate"], rate);
    EXPECT_EQ(bare_streams[0]["avg_frame_rate"], rate);

    // Remuxed by ffmpeg: every frame lasts 1/rate seconds, in the remuxed
    // file's time base.
    std::string remuxed = dir.path("remuxed.mp4");
    vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -i '" + path + "' -c copy '" + remuxed + "'", remuxed,
                     {path});
    auto remuxed_streams = vt::ffprobe_streams(remuxed);
    ASSERT_EQ(remuxed_streams.size(), 1u);
    std::string tb = remuxed_streams[0]["time_base"];
    ASSERT_EQ(tb.rfind("1/", 0), 0u) << tb;
    int64_t timescale = std::stoll(tb.substr(2));
    ASSERT_EQ(timescale * c.rate_den % c.rate_num, 0) << "time base " << tb << " cannot hold 1/" << rate;
    int64_t step = timescale * c.rate_den / c.rate_num;
    auto packets = vt::ffprobe_packets(remuxed);
    ASSERT_EQ(packets.size(), clip.frames);
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].duration, step) << "packet " << i;
        EXPECT_EQ(packets[i].pts, int64_t(i) * step) << "packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Durations, EncodeSessionFrameRate,
    ::testing::Values(RateCase{"h264_ntsc", VORLA_CODEC_H264, 1001, 30000, 1, 30000, 1001},
                      RateCase{"h264_30fps", VORLA_CODEC_H264, 1, 30, 1, 30, 1},
                      RateCase{"h264_90khz_ntsc", VORLA_CODEC_H264, 1, 90000, 3003, 30000, 1001},
                      RateCase{"hevc_ntsc", VORLA_CODEC_HEVC, 1001, 30000, 1, 30000, 1001},
                      RateCase{"hevc_30fps", VORLA_CODEC_HEVC, 1, 30, 1, 30, 1},
                      RateCase{"hevc_90khz_ntsc", VORLA_CODEC_HEVC, 1, 90000, 3003, 30000, 1001},
                      RateCase{"h264_ntsc_without_durations", VORLA_CODEC_H264, 1001, 30000, 1, 30000, 1001, false},
                      RateCase{"hevc_ntsc_without_durations", VORLA_CODEC_HEVC, 1001, 30000, 1, 30000, 1001, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the bit rate asked for, whatever the frames say of their durations ----

struct BitrateCase {
    const char* name;
    uint32_t codec;
    bool durations;  // false: every frame carries duration 0, as WebM and MPEG-TS decode sessions give them
};

void PrintTo(const BitrateCase& c, std::ostream* os) { *os << c.name; }

class EncodeSessionBitrate : public ::testing::TestWithParam<BitrateCase> {};

// Ten seconds of 30 frames a second in milliseconds (pts 0, 33, 67, 100...)
// at 500 kbit/s: the file holds 0.6 to 1.5 times that, and the stream
// announces 30 frames a second, in its VUI and to ffprobe reading the bare
// stream.
TEST_P(EncodeSessionBitrate, HonouredOverTenSeconds) {
    const BitrateCase& c = GetParam();
    static const vt::Nv12Clip clip = vt::make_nv12_clip(320, 240, 300);
    const uint32_t bitrate = 500000;
    // To the nearest millisecond.
    auto pts = [](size_t i) { return (int64_t(i) * 1000 + 15) / 30; };
    vt::Bytes file = vt::encode_session_file(clip, c.codec, 1, 1000, 30, bitrate, pts,
                                             [&](size_t i) { return c.durations ? pts(i + 1) - pts(i) : 0; });
    ASSERT_FALSE(file.empty());

    vt::TempDir dir;
    const bool hevc = c.codec == VORLA_CODEC_HEVC;
    std::string path = dir.path("out.mp4");
    vt::write_file(path, file);
    size_t payload = 0;
    auto packets = vt::ffprobe_packets(path);
    ASSERT_EQ(packets.size(), clip.frames);
    for (const auto& p : packets) payload += p.size;
    const double rate = double(payload) * 8 / 10.0;
    EXPECT_GT(rate, bitrate * 0.6) << "kbit/s: " << rate / 1000;
    EXPECT_LT(rate, bitrate * 1.5) << "kbit/s: " << rate / 1000;

    auto rates = vui_frame_rates(path, hevc);
    ASSERT_FALSE(rates.empty()) << "no VUI timing";
    for (auto [num, den] : rates) EXPECT_EQ(std::to_string(num) + "/" + std::to_string(den), "30/1");
    std::string bare = dir.path(hevc ? "bare.hevc" : "bare.h264");
    vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -i '" + path + "' -c copy '" + bare + "'", bare, {path});
    auto bare_streams = vt::ffprobe_streams(bare);
    ASSERT_EQ(bare_streams.size(), 1u);
    EXPECT_EQ(bare_streams[0]["r_frame_rate"], "30/1");
}

INSTANTIATE_TEST_SUITE_P(Rates, EncodeSessionBitrate,
                         ::testing::Values(BitrateCase{"h264_without_durations", VORLA_CODEC_H264, false},
                                           BitrateCase{"h264_with_durations", VORLA_CODEC_H264, true},
                                           BitrateCase{"hevc_without_durations", VORLA_CODEC_HEVC, false},
                                           BitrateCase{"hevc_with_durations", VORLA_CODEC_HEVC, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
