// The libav engines under the platform layer, driven directly: what each
// accepts, and that nothing pushed is lost or doubled at the end.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/libav_aac.h"
#include "platform/libav_video_decoder.h"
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

// The constant frame rate the encoder opens with, from the first frame's
// duration (value / scale seconds) or, without one or past 1000 a second,
// the expected rate: a duration less than a tick from a common rate whose
// frames span two ticks or more is that rate, the plain rates first.
TEST(PlatformEngines, VideoEncoderFrameRateFromTheFirstDuration) {
    struct Case {
        int64_t value;
        int scale;
        int64_t hint;  // -1: not set
        AVRational rate;
    } cases[] = {
        {33, 1000, 1000, {30, 1}},       {34, 1000, 1000, {30, 1}},      {40, 1000, 1000, {25, 1}},
        {42, 1000, 1000, {24, 1}},       {17, 1000, 1000, {60, 1}}, {1001, 30000, 29, {30000, 1001}}, {1001, 24000, 23, {24000, 1001}},
        {3003, 90000, 90000, {30000, 1001}}, {3000, 90000, -1, {30, 1}}, {1, 25, 25, {25, 1}},
        {1, 1, 1, {1, 1}},               {3, 10, 3, {10, 3}},             {1, 1000, 1000, {1000, 1}},
        {1, 30000, 29, {29, 1}},         {0, 0, 29, {29, 1}},            {0, 0, -1, {0, 1}},
    };
    for (const Case& c : cases) {
        VideoEncoderSettings settings;
        settings.encoder = "libx264";
        settings.width = settings.height = 64;
        settings.timescale = c.scale ? c.scale : 30;
        settings.first_duration = c.value;
        settings.first_duration_scale = c.scale;
        settings.properties.expected_frame_rate = c.hint;
        LibavVideoEncoder e;
        ASSERT_EQ(video_encoder_open(e, settings), EncoderOpen::Ok) << c.value << "/" << c.scale;
        EXPECT_EQ(e.context->framerate.num, c.rate.num) << c.value << "/" << c.scale;
        EXPECT_EQ(e.context->framerate.den, c.rate.den) << c.value << "/" << c.scale;
        video_encoder_close(e);
    }
}

// H.264 packets of 64 x 64 grey pictures and the encoder's extradata.
struct Encoded {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> extradata;
};

Encoded encode_h264(int pictures) {
    VideoEncoderSettings settings;
    settings.encoder = "libx264";
    settings.width = settings.height = 64;
    settings.timescale = 30;
    LibavVideoEncoder e;
    Encoded out;
    if (video_encoder_open(e, settings) != EncoderOpen::Ok) return out;
    out.extradata.assign(e.context->extradata, e.context->extradata + e.context->extradata_size);
    std::vector<uint8_t> luma(64 * 64, 0x60), chroma(64 * 32, 0x80);
    Nv12Picture picture{{luma.data(), chroma.data()}, {64, 64}, nullptr, [](void*) {}, [](void*, uint8_t*) {}};
    EncodedPacket packet;
    auto take = [&] {
        while (video_encoder_receive(e, &packet) == EncoderOutput::Packet)
            out.packets.emplace_back(packet.bytes.begin(), packet.bytes.end());
    };
    for (int pts = 0; pts < pictures; ++pts) {
        if (video_encoder_send(e, picture, pts)) take();
    }
    if (video_encoder_end(e)) take();
    video_encoder_close(e);
    return out;
}

// A sample with the zero tail is read in place, held until the decoder lets
// go and let go once; one without it (or with a tail that is not zero) is
// copied and never held. Every picture comes out by the end, in NV12.
TEST(PlatformEngines, VideoDecoderHoldsSamplesReadInPlaceOnce) {
    Encoded encoded = encode_h264(5);
    ASSERT_EQ(encoded.packets.size(), 5u);
    struct Case {
        const char* name;
        size_t tail;
        uint8_t tail_byte;
        bool in_place;
    } cases[] = {{"zero tail", AV_INPUT_BUFFER_PADDING_SIZE, 0, true},
                 {"short tail", AV_INPUT_BUFFER_PADDING_SIZE - 1, 0, false},
                 {"tail not zero", AV_INPUT_BUFFER_PADDING_SIZE, 1, false}};
    for (const auto& c : cases) {
        VideoDecoderSettings settings;
        settings.decoder = "h264";
        settings.width = settings.height = 64;
        settings.extradata = encoded.extradata;
        LibavVideoDecoder d;
        ASSERT_EQ(video_decoder_open(d, settings), DecoderOpen::Ok) << c.name;
        video_decoder_set_timescale(d, 30);
        Holds holds;
        int pictures = 0;
        std::vector<uint8_t> luma(64 * 64), chroma(64 * 32);
        uint8_t* const planes[2] = {luma.data(), chroma.data()};
        const int strides[2] = {64, 64};
        DecodedPicture picture;
        auto take = [&] {
            while (video_decoder_receive(d, &picture) == DecoderOutput::Picture) {
                EXPECT_EQ(picture.width, 64) << c.name;
                EXPECT_TRUE(video_decoder_convert(d, planes, strides, false)) << c.name;
                EXPECT_NEAR(luma[0], 0x60, 2) << c.name;
                ++pictures;
            }
        };
        std::vector<std::vector<uint8_t>> memory;
        for (size_t i = 0; i < encoded.packets.size(); ++i) {
            auto& bytes = memory.emplace_back(encoded.packets[i]);
            bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, c.tail_byte);
            CompressedSample sample;
            sample.bytes = {bytes.data(), encoded.packets[i].size()};
            sample.tail = c.tail;
            sample.pts = sample.dts = int64_t(i);
            sample.owner = &holds;
            sample.retain = [](void* h) { ++static_cast<Holds*>(h)->retains; };
            sample.release = [](void* h, uint8_t*) { ++static_cast<Holds*>(h)->releases; };
            ASSERT_TRUE(video_decoder_send(d, sample)) << c.name;
            take();
        }
        ASSERT_TRUE(video_decoder_end(d)) << c.name;
        take();
        video_decoder_reset(d);
        video_decoder_close(d);
        EXPECT_EQ(pictures, 5) << c.name;
        EXPECT_EQ(holds.retains, c.in_place ? 5 : 0) << c.name;
        EXPECT_EQ(holds.releases, holds.retains) << c.name;
    }
}

}  // namespace
