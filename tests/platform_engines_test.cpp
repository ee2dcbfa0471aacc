// The libav engines under the platform layer, driven directly: what each
// accepts, and that nothing pushed is lost or doubled at the end.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/libav_aac.h"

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

}  // namespace
