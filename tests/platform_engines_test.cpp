// The libav engines under the platform layer, driven directly: what each
// accepts, and that nothing pushed is lost or doubled at the end.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/libav_aac.h"
#include "platform/libav_video_encoder.h"

namespace {

using namespace vorla::platform;

TEST(PlatformEngines, AacTakesTheRateTableAndItsLayouts) {
    struct Case {
        uint32_t rate, channels;
        bool ok;
    } cases[] = {{48000, 2, true}, {7350, 1, true}, {96000, 8, true}, {44101, 2, false},
                 {48000, 7, false}, {48000, 0, false}, {0, 2, false}};
    for (const auto& c : cases)
        EXPECT_EQ(aac_supported(c.rate, c.channels), c.ok) << c.rate << " Hz, " << c.channels << " channels";
}

// Every frame pushed, in pieces that straddle blocks, comes out: one packet
// per started block plus the encoder's one block of delay, then the end.
TEST(PlatformEngines, AacPushedFramesAllComeOutOnce) {
    for (int frames : {1, 1024, 1025, 5000}) {
        AacEngine e;
        e.sample_rate = 48000;
        e.channels = 2;
        ASSERT_TRUE(aac_open(e));
        EXPECT_EQ(aac_config(e).size(), 2u);
        std::vector<float> pcm(size_t(frames) * 2);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = float(std::sin(double(i) * 0.01) * 0.5);
        int packets = 0, pushed = 0;
        auto take = [&] {
            AacOutput out;
            while ((out = aac_receive(e)) == AacOutput::Packet) {
                EXPECT_GT(e.packet->size, 0);
                ++packets;
            }
            return out;
        };
        while (pushed < frames) {
            int n = std::min({aac_room(e), frames - pushed, 700});
            ASSERT_TRUE(aac_push(e, pcm.data() + size_t(pushed) * 2, n));
            pushed += n;
            EXPECT_EQ(take(), AacOutput::NeedsInput);
        }
        ASSERT_TRUE(aac_end(e));
        EXPECT_FALSE(aac_end(e)) << "the end is sent once";
        EXPECT_EQ(take(), AacOutput::Finished);
        EXPECT_EQ(aac_receive(e), AacOutput::Finished);
        EXPECT_EQ(packets, (frames + 1023) / 1024 + 1) << frames << " frames";
        aac_close(e);
    }
}

struct Holds {
    int retains = 0, releases = 0;
};

// A picture the encoder takes as it is (libx264, NV12) is held from the send
// until the encoder lets go, and let go exactly once; one it converts
// (libx265) is never held. Every picture sent comes back as a packet.
TEST(PlatformEngines, VideoEncoderHoldsSharedPicturesOnce) {
    struct Case {
        const char* name;
        VideoFamily family;
        const char* encoder;
        EncoderPicture picture;
        size_t sets;
        bool shared;
    } cases[] = {{"libx264", VideoFamily::H264, "libx264", EncoderPicture::Nv12, 2, true},
                 {"libx265", VideoFamily::Hevc, "libx265", EncoderPicture::Yuv420p, 3, false}};
    for (const auto& c : cases) {
        VideoEncoderSettings settings;
        settings.family = c.family;
        settings.encoder = c.encoder;
        settings.picture = c.picture;
        settings.width = 64;
        settings.height = 64;
        settings.timescale = 30;
        settings.first_duration = 1;
        settings.first_duration_scale = 30;
        LibavVideoEncoder e;
        ASSERT_EQ(video_encoder_open(e, settings), EncoderOpen::Ok) << c.name;
        EXPECT_EQ(video_encoder_parameter_sets(e).size(), c.sets) << c.name;
        std::vector<uint8_t> luma(64 * 64, 0x80), chroma(64 * 32, 0x80);
        Holds holds;
        Nv12Picture picture{{luma.data(), chroma.data()},
                            {64, 64},
                            &holds,
                            [](void* h) { ++static_cast<Holds*>(h)->retains; },
                            [](void* h, uint8_t*) { ++static_cast<Holds*>(h)->releases; }};
        int packets = 0;
        EncodedPacket packet;
        auto take = [&] {
            EncoderOutput out;
            while ((out = video_encoder_receive(e, &packet)) == EncoderOutput::Packet) {
                EXPECT_FALSE(packet.bytes.empty()) << c.name;
                ++packets;
            }
            EXPECT_EQ(out, EncoderOutput::NeedsInput) << c.name;
        };
        for (int pts = 0; pts < 5; ++pts) {
            ASSERT_TRUE(video_encoder_send(e, picture, pts)) << c.name;
            take();
        }
        ASSERT_TRUE(video_encoder_end(e)) << c.name;
        take();
        video_encoder_close(e);
        EXPECT_EQ(packets, 5) << c.name;
        EXPECT_EQ(holds.retains, c.shared ? 5 : 0) << c.name;
        EXPECT_EQ(holds.releases, holds.retains) << c.name;
    }
}

}  // namespace
