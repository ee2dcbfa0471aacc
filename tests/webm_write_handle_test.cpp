// The generic muxer handle's WebM variant: which tracks it refuses, and what
// it hands out around begin and flush. Every call in every state is a row of
// the shared contract table (tests/mp4_write_handle_test.cpp, format "webm").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mux_client.h"
#include "support/tools.h"
#include "vorla/vorla.h"

namespace {

vt::MuxTrack video(uint32_t id, uint32_t codec = VORLA_CODEC_VP9) {
    return {true, id, codec, 1000, 64, 48, 0, 0, {}};
}

vt::MuxTrack audio(uint32_t id, uint32_t codec = VORLA_CODEC_OPUS) {
    return {false, id, codec, 1000, 0, 0, 48000, 2, {}};
}

// Everything pending, through one poll.
vt::Bytes poll(vorla_muxer* m) {
    vt::Bytes out;
    EXPECT_EQ(vt::mux_poll(m, out), 0u);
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
        vt::MuxTrack t = c.is_video ? video(c.id, c.codec) : audio(c.id, c.codec);
        if (c.is_video) t.config = config;
        EXPECT_EQ(vt::mux_add(m, t), c.status) << c.name;
    }
    vorla_video_track_config bad{};
    bad.track_id = 4;
    bad.codec = VORLA_CODEC_VP9;
    bad.time_base = {1, 1000};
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

TEST(WebmWriteHandle, HeaderAtBeginClusterAtFlush) {
    vorla_muxer* m = vorla_muxer_create_for_format(1);
    ASSERT_EQ(vt::mux_add(m, video(1)), 0u);
    EXPECT_EQ(vorla_muxer_begin(m), 0u);
    vt::Bytes header = poll(m);
    EXPECT_GT(header.size(), 56u);
    EXPECT_TRUE(poll(m).empty());

    EXPECT_EQ(vt::mux_push(m, {1, -5, -5, 0, true, {0xAA, 0xBB}}), 0u);
    EXPECT_TRUE(poll(m).empty()) << "the open cluster is not handed out";
    EXPECT_EQ(vorla_muxer_flush(m), 0u);
    // Cluster at 0 whose one block sits 5 before it.
    EXPECT_EQ(vt::hex(poll(m)), "1f43b6758b" "e78100" "a38681fffb80aabb");
    EXPECT_TRUE(poll(m).empty());
    vorla_muxer_close(m);
}
