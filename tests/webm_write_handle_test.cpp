// The generic muxer handle's WebM variant: states, statuses and output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/tools.h"
#include "vorla/vorla.h"

namespace {

vorla_video_track_config video(uint32_t id, uint32_t codec = VORLA_CODEC_VP9) {
    vorla_video_track_config c{};
    c.track_id = id;
    c.codec = codec;
    c.time_base = {1, 1000};
    c.width = 64;
    c.height = 48;
    return c;
}

vorla_audio_track_config audio(uint32_t id, uint32_t codec = VORLA_CODEC_OPUS) {
    vorla_audio_track_config c{};
    c.track_id = id;
    c.codec = codec;
    c.time_base = {1, 1000};
    c.sample_rate = 48000;
    c.channels = 2;
    return c;
}

vorla_packet packet(uint32_t track, int64_t pts, const vt::Bytes& data) {
    vorla_packet p{};
    p.track_id = track;
    p.pts = p.dts = pts;
    p.keyframe = 1;
    p.data = const_cast<uint8_t*>(data.data());
    p.len = data.size();
    return p;
}

// Everything pending, through one poll.
vt::Bytes poll(vorla_muxer* m) {
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_muxer_poll_bytes(m, &data, &len), 0u);
    EXPECT_EQ(data == nullptr, len == 0);
    vt::Bytes out(data, data + len);
    vorla_buffer_free(data, len);
    return out;
}

}  // namespace

TEST(WebmWriteHandle, TracksAreRefusedWithTheirStatusAndLeaveTheMuxerUsable) {
    vorla_muxer* m = vorla_muxer_create_for_format(1);
    ASSERT_NE(m, nullptr);
    const vt::Bytes config = {1, 2, 3};
    struct Case {
        const char* name;
        bool is_video;
        uint32_t id;
        uint32_t codec;
        uint32_t status;
    };
    const Case cases[] = {
        {"VP9 video", true, 1, VORLA_CODEC_VP9, 0},
        {"Opus audio", false, 2, VORLA_CODEC_OPUS, 0},
        {"H.264 has no CodecID", true, 3, VORLA_CODEC_H264, 9},
        {"HEVC has no CodecID", true, 3, VORLA_CODEC_HEVC, 9},
        {"MP3 has no CodecID", false, 3, VORLA_CODEC_MP3, 9},
        {"PCM has no CodecID", false, 3, VORLA_CODEC_PCM, 9},
        {"track 0", true, 0, VORLA_CODEC_VP8, 5},
        {"duplicate video id", true, 1, VORLA_CODEC_VP8, 5},
        {"duplicate audio id", false, 2, VORLA_CODEC_VORBIS, 5},
        {"codec 10 names no codec", false, 3, 10, 9},
        {"codec past the table", true, 3, 19, 1},
    };
    for (const Case& c : cases) {
        uint32_t status;
        if (c.is_video) {
            auto cfg = video(c.id, c.codec);
            cfg.codec_config = config.data();
            cfg.codec_config_len = config.size();
            status = vorla_muxer_add_video_track(m, &cfg);
        } else {
            auto cfg = audio(c.id, c.codec);
            status = vorla_muxer_add_audio_track(m, &cfg);
        }
        EXPECT_EQ(status, c.status) << c.name;
    }
    auto bad = video(4);
    bad.codec_config_len = 3;  // NULL bytes with a length
    EXPECT_EQ(vorla_muxer_add_video_track(m, &bad), 1u);
    EXPECT_EQ(vorla_muxer_begin(m), 0u);
    vt::Bytes header = poll(m);
    // Only the two accepted tracks were written.
    std::string text(header.begin(), header.end());
    EXPECT_NE(text.find("V_VP9"), std::string::npos);
    EXPECT_NE(text.find("A_OPUS"), std::string::npos);
    EXPECT_EQ(text.find("V_VP8"), std::string::npos);
    EXPECT_EQ(text.find("A_VORBIS"), std::string::npos);
    vorla_muxer_close(m);
}

// Every call in every state, with its status, is a row of the shared
// contract table (tests/mp4_write_handle_test.cpp, format "webm"); this is
// what the writer hands out around them.
TEST(WebmWriteHandle, HeaderAtBeginClusterAtFlush) {
    vorla_muxer* m = vorla_muxer_create_for_format(1);
    auto v = video(1);
    ASSERT_EQ(vorla_muxer_add_video_track(m, &v), 0u);
    const vt::Bytes payload = {0xAA, 0xBB};
    EXPECT_EQ(vorla_muxer_begin(m), 0u);
    vt::Bytes header = poll(m);
    EXPECT_GT(header.size(), 56u);
    EXPECT_TRUE(poll(m).empty());

    vorla_packet first = packet(1, -5, payload);
    EXPECT_EQ(vorla_muxer_push_packet(m, &first), 0u);
    EXPECT_TRUE(poll(m).empty()) << "the open cluster is not handed out";
    EXPECT_EQ(vorla_muxer_flush(m), 0u);
    // Cluster at 0 whose one block sits 5 before it.
    EXPECT_EQ(vt::hex(poll(m)), "1f43b6758b" "e78100" "a38681fffb80aabb");
    EXPECT_TRUE(poll(m).empty());
    vorla_muxer_close(m);
}
