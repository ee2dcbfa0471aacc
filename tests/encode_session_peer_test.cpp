// Encode sessions through the C interface on NV12 clips made by ffmpeg,
// read back by independent tools: ffprobe (codec, profile, size, packets,
// key frames, timestamps, durations), ffmpeg (silent decode, PSNR against
// the source) and mkvmerge -J (the track).
#include <gtest/gtest.h>

#include <cstdlib>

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
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

// Encodes `clip` through the C interface; the whole file.
vt::Bytes encode_clip(const vt::Nv12Clip& clip, const SessionCase& c) {
    vorla_auto_video_encode_config cfg;
    vorla_auto_video_encode_config_new(&cfg, c.codec, clip.width, clip.height, c.num, c.den);
    cfg.keyframe_interval = c.keyframe_interval;
    cfg.bitrate = c.bitrate;
    vorla_auto_encoder* encoder = nullptr;
    EXPECT_EQ(vorla_auto_encoder_open(&cfg, &encoder), 0u);
    vorla_encode_session* session = nullptr;
    EXPECT_EQ(vorla_encode_session_open(encoder, &session), 0u);
    if (!session) return {};
    for (size_t i = 0; i < clip.frames; ++i) {
        vorla_video_frame f{};
        f.pts = int64_t(i) * c.ticks;
        f.duration = c.ticks;
        f.width = clip.width;
        f.height = clip.height;
        f.data = clip.frame(i);
        f.len = clip.frame_size();
        EXPECT_EQ(vorla_encode_session_write_frame(session, &f), 0u) << i;
    }
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_encode_session_finish(session, &data, &len), 0u);
    vt::Bytes file(data, data + len);
    vorla_buffer_free(data, len);
    return file;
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
        std::string json = vt::run_ok(vt::require_tool("mkvmerge") + " -J " + path);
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

}  // namespace
