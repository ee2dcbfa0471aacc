// The VideoToolbox encoder backend through its factory and the VideoEncoder
// operations: configuration checks, the properties it sets, the logged
// failure paths (made to happen through the platform's fault seam), frame
// checks, stream description, flush and drop.
#include <gtest/gtest.h>

#include <limits>

#include "codec/videotoolbox_encoder.h"
#include "platform/test_seams.h"
#include "platform/video_toolbox.h"
#include "support/video_frames.h"

namespace {

using namespace vorla;
namespace seams = vorla::platform::testing;

// A baseline configuration (64x64, time base 1/30, a key frame every frame) that the factory
// accepts for H.264; each test changes only the fields it is about, so a result can be laid at
// that field.
VideoEncoderConfig config(CodecId codec, uint32_t w = 64, uint32_t h = 64) {
    VideoEncoderConfig c;
    c.codec = codec;
    c.width = w;
    c.height = h;
    c.time_base = {1, 30};
    c.keyframe_interval = 1;
    return c;
}

// Unwraps the factory's variant. When it holds an error instead of an encoder, a non-fatal failure
// is recorded and null is returned, so the test goes on and fails again at its first use of the
// encoder.
std::unique_ptr<VideoEncoder> make(const VideoEncoderConfig& c) {
    auto made = create_video_encoder(c);
    auto* e = std::get_if<std::unique_ptr<VideoEncoder>>(&made);
    EXPECT_NE(e, nullptr);
    return e ? std::move(*e) : nullptr;
}

// Returns the factory's error, or nullopt when it built an encoder. Any encoder built here is
// destroyed on return, so each successful call also creates and tears down a session.
std::optional<CodecError> error_of(const VideoEncoderConfig& c) {
    auto made = create_video_encoder(c);
    if (auto* e = std::get_if<CodecError>(&made)) return *e;
    return std::nullopt;
}

// Copies frame i of the clip into an owned payload with the clip's own width and height, which
// match the 64x64 baseline. A duration of 0 means none was given; the waiting-frame test below
// shows what the encoder does with that.
VideoFrame frame_of(const vt::Nv12Clip& clip, size_t i, int64_t pts, uint64_t duration = 0) {
    VideoFrame f;
    f.pts = pts;
    f.duration = duration;
    f.width = clip.width;
    f.height = clip.height;
    f.payload = SharedBytes::copy(clip.frame(i), clip.frame_size());
    return f;
}

// Seams are reset both before and after each test, so an armed fault, recorded properties or the
// worker-thread mode never carry into the next test.
class VideoEncodeBackend : public ::testing::Test {
protected:
    void SetUp() override { seams::reset_seams(); }
    void TearDown() override { seams::reset_seams(); }
};

TEST_F(VideoEncodeBackend, ConfigurationChecksComeBeforeThePlatform) {
    // Copies the H.264 baseline and applies one change to it, so each refused case differs from an
    // accepted configuration in exactly one field.
    auto with = [](auto change) {
        VideoEncoderConfig c = config(CodecId::H264);
        change(c);
        return c;
    };
    struct Case {
        const char* name;
        VideoEncoderConfig c;
        CodecError expected;
    } cases[] = {
        {"AV1", config(CodecId::Av1), CodecError::Unsupported},
        {"VP9", config(CodecId::Vp9), CodecError::Unsupported},
        {"VP8", config(CodecId::Vp8), CodecError::Unsupported},
        {"option flag", with([](auto& c) { c.option_flag = 1; }), CodecError::Unsupported},
        {"width 0", with([](auto& c) { c.width = 0; }), CodecError::InvalidInput},
        {"height 0", with([](auto& c) { c.height = 0; }), CodecError::InvalidInput},
        {"denominator 0", with([](auto& c) { c.time_base.den = 0; }), CodecError::InvalidInput},
        {"width 2^31", with([](auto& c) { c.width = 1u << 31; }), CodecError::InvalidInput},
        {"codec 10", config(CodecId(10)), CodecError::Unsupported},
        {"codec 19", config(CodecId(19)), CodecError::Unsupported},
    };
    // Each case expects a specific error, so these checks also fix which error kind each bad field
    // produces: size and time-base problems are InvalidInput, while codecs and options the backend
    // lacks are Unsupported.
    for (const auto& k : cases) {
        EXPECT_EQ(error_of(k.c), k.expected) << k.name;
    }
    // Property sets are the recorded platform calls here, so an empty record after all ten cases
    // shows that none of them got as far as configuring a session.
    EXPECT_TRUE(seams::recorded_properties().empty()) << "no platform call was made";
}

// The rate is den/num, truncated: 30000/1001 gives 29 and 90000/1 gives 90000. A rate under one
// (2/1, i.e. 0.5) becomes 1. A zero numerator and a denominator of 2^32-1, whose rate does not fit
// an int32_t, both give 30.
TEST_F(VideoEncodeBackend, ExpectedFrameRates) {
    struct Case {
        TimeBase tb;
        int32_t expected;
    } cases[] = {{{1, 30}, 30}, {{1001, 30000}, 29}, {{2, 1}, 1}, {{0, 30}, 30},
                 {{1, 4294967295u}, 30}, {{1, 90000}, 90000}};
    for (const auto& k : cases) {
        EXPECT_EQ(expected_frame_rate(k.tb), k.expected) << k.tb.num << "/" << k.tb.den;
    }
}

// Flattens the recorded property sets into key=value strings in call order, so each expectation
// checks the order of the calls as well as the values.
std::vector<std::string> property_lines() {
    std::vector<std::string> lines;
    for (const auto& p : seams::recorded_properties()) lines.push_back(p.key + "=" + p.value);
    return lines;
}

// Every case shares the first three properties. Profile level, key-frame interval and bitrate
// follow only where the codec takes them, and AverageBitRate appears only for the cases that set a
// bitrate.
TEST_F(VideoEncodeBackend, PropertiesSetPerCodec) {
    struct Case {
        const char* name;
        VideoEncoderConfig c;
        std::vector<std::string> expected;
    } cases[] = {
        {"H.264 defaults", config(CodecId::H264),
         {"RealTime=true", "AllowFrameReordering=false", "ExpectedFrameRate=30",
          "ProfileLevel=H264_Baseline_AutoLevel", "MaxKeyFrameInterval=1"}},
        {"HEVC, interval -5, 3 Gbps",
         [] {
             auto c = config(CodecId::Hevc);
             // Interval -5 is written as MaxKeyFrameInterval=1. The 3 Gbps bitrate does not fit an
             // int32_t, so it is clamped to 2147483647. The NTSC time base gives a frame rate of
             // 29.
             c.keyframe_interval = -5;
             c.bitrate = 3000000000u;
             c.time_base = {1001, 30000};
             return c;
         }(),
         {"RealTime=true", "AllowFrameReordering=false", "ExpectedFrameRate=29", "ProfileLevel=HEVC_Main_AutoLevel",
          "MaxKeyFrameInterval=1", "AverageBitRate=2147483647"}},
        {"H.264 interval 0, 1 Mbps",
         [] {
             auto c = config(CodecId::H264);
             // Interval 0 is raised to 1 as well, while a 1 Mbps bitrate fits and passes through
             // unchanged.
             c.keyframe_interval = 0;
             c.bitrate = 1000000;
             return c;
         }(),
         {"RealTime=true", "AllowFrameReordering=false", "ExpectedFrameRate=30",
          "ProfileLevel=H264_Baseline_AutoLevel", "MaxKeyFrameInterval=1", "AverageBitRate=1000000"}},
        {"ProRes 4444 XQ", config(CodecId::ProRes4444Xq),
         {"RealTime=true", "AllowFrameReordering=false", "ExpectedFrameRate=30"}},
    };
    for (const auto& k : cases) {
        // Recorded properties build up across encoders, so each case starts from an empty record.
        seams::reset_seams();
        auto e = make(k.c);
        EXPECT_EQ(property_lines(), k.expected) << k.name;
        // A status of 0 for every recorded set means each property was accepted, not merely
        // attempted.
        for (const auto& p : seams::recorded_properties()) EXPECT_EQ(p.status, 0) << k.name << " " << p.key;
    }
}

// Every line the encoder logs, each made to happen through the fault seam.
TEST_F(VideoEncodeBackend, EveryLoggedFailure) {
    // skip is how many matching calls go through before the injected failure. With properties set
    // in the order RealTime, AllowFrameReordering, ExpectedFrameRate, ProfileLevel, skip 1 fails
    // the second boolean (false), skip 2 the frame rate (30) and skip 3 the profile string. For
    // CFNumberCreate, skip 1 fails the second number made, the interval 1. The ProRes case injects
    // nothing; its status comes from the platform itself refusing 63x48.
    struct Case {
        const char* name;
        const char* call;
        int32_t status;
        int skip;
        VideoEncoderConfig c;
        std::string log;
    } cases[] = {
        {"session creation", "VTCompressionSessionCreate", -12902, 0, config(CodecId::H264, 64, 48),
         "vorla: VTCompressionSessionCreate failed: status=-12902 codec=1635148593 64x48\n"},
        {"odd size refused by the platform", nullptr, 0, 0, config(CodecId::ProResHq, 63, 48),
         "vorla: VTCompressionSessionCreate failed: status=-12902 codec=1634755432 63x48\n"},
        {"no session", "VTCompressionSessionCreate:no-session", -1, 0, config(CodecId::H264),
         "vorla: VTCompressionSessionCreate reported NO_ERROR but session_ptr is null\n"},
        {"boolean property", "VTSessionSetProperty", -12900, 1, config(CodecId::H264),
         "vorla: set_bool_property failed: status=-12900 value=false\n"
         "vorla: configure_properties failed: Backend\n"},
        {"i32 property", "VTSessionSetProperty", -12902, 2, config(CodecId::Hevc),
         "vorla: set_i32_property failed: status=-12902 value=30\n"
         "vorla: configure_properties failed: Backend\n"},
        {"string property", "VTSessionSetProperty", -12901, 3, config(CodecId::Hevc),
         "vorla: set_string_property failed: status=-12901\n"
         "vorla: configure_properties failed: Backend\n"},
        {"number creation", "CFNumberCreate", -1, 1, config(CodecId::H264),
         "vorla: CFNumber::new returned None for value=1\n"
         "vorla: configure_properties failed: Backend\n"},
    };
    for (const auto& k : cases) {
        seams::reset_seams();
        // A null call name means no fault is armed, so the platform's own behaviour decides the
        // outcome.
        if (k.call) seams::fail_once(k.call, k.status, k.skip);
        ::testing::internal::CaptureStderr();
        auto e = error_of(k.c);
        // Captured stderr is compared whole, so an extra line, a missing line or a reordered line
        // in the log all fail the case.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.log) << k.name;
        EXPECT_EQ(e, CodecError::Backend) << k.name;
    }
}

TEST_F(VideoEncodeBackend, FramesAreCheckedAgainstTheConfiguration) {
    auto clip = vt::make_nv12_clip(64, 64, 2);
    auto e = make(config(CodecId::H264));
    VideoFrame short_frame = frame_of(clip, 0, 0);
    short_frame.payload = SharedBytes::copy(clip.frame(0), clip.frame_size() - 1);
    VideoFrame longer = frame_of(clip, 0, 0);
    std::vector<uint8_t> extra(clip.frame(0), clip.frame(0) + clip.frame_size() + 7);
    longer.payload = SharedBytes::copy(extra);
    VideoFrame wide = frame_of(clip, 0, 0);
    wide.width = 66;
    VideoFrame surface = frame_of(clip, 0, 0);
    // An unrecognised surface kind is Unsupported. A pixel-buffer surface sent to an encoder made
    // without a device is InvalidInput instead.
    surface.payload = NativeSurface{.kind = 6};
    VideoFrame pixel_buffer = frame_of(clip, 0, 0);
    pixel_buffer.payload = NativeSurface{.kind = 3, .surface_handle = 1};
    struct Case {
        const char* name;
        const VideoFrame* frame;
        CodecResult expected;
    } cases[] = {
        {"one byte short", &short_frame, CodecError::InvalidInput},
        {"other width", &wide, CodecError::InvalidInput},
        {"surface kind 6", &surface, CodecError::Unsupported},
        {"pixel buffer to a raw encoder", &pixel_buffer, CodecError::InvalidInput},
        {"longer payload", &longer, kCodecOk},
    };
    // The longer payload is the only accepted case and comes last, so every refused frame is tried
    // before any frame has reached the session.
    for (const auto& k : cases) EXPECT_EQ(e->send_frame(*k.frame), k.expected) << k.name;
    // Each armed fault fails only the next matching call, so both Backend results come from
    // sending the same pts-1 frame. The third send of that frame succeeds because neither failure
    // left any state behind.
    seams::fail_once("CVPixelBufferCreateWithPlanarBytes", -6661);
    EXPECT_EQ(e->send_frame(frame_of(clip, 1, 1)), CodecError::Backend);
    seams::fail_once("VTCompressionSessionEncodeFrame", -12912);
    EXPECT_EQ(e->send_frame(frame_of(clip, 1, 1)), CodecError::Backend);
    EXPECT_EQ(e->send_frame(frame_of(clip, 1, 1)), kCodecOk) << "a failed send changes nothing";
    // Bitrate changes after creation are refused for any value, zero included.
    EXPECT_EQ(e->set_bitrate(500000), CodecError::Unsupported);
    EXPECT_EQ(e->set_bitrate(0), CodecError::Unsupported);
}

TEST_F(VideoEncodeBackend, ADeviceMeansPixelBufferInput) {
    auto clip = vt::make_nv12_clip(64, 64, 1);
    auto c = config(CodecId::H264);
    // Configuring a device switches the encoder to pixel-buffer input, so a raw byte payload that
    // a device-less encoder accepts is refused here.
    c.device = DeviceRef{2, 7};
    auto e = make(c);
    EXPECT_EQ(e->send_frame(frame_of(clip, 0, 0)), CodecError::InvalidInput);
}

TEST_F(VideoEncodeBackend, StreamInfoGainsItsRecordWithTheFirstOutput) {
    auto clip = vt::make_nv12_clip(64, 64, 3);
    for (CodecId codec : {CodecId::H264, CodecId::Hevc, CodecId::ProResLt}) {
        auto c = config(codec);
        c.time_base = {1001, 30000};
        auto e = make(c);
        // Before any output the codec record is empty, while the time base is already known from
        // the configuration.
        EXPECT_TRUE(e->stream_info().codec_config.empty());
        EXPECT_EQ(e->stream_info().time_base, (TimeBase{1001, 30000}));
        for (size_t i = 0; i < 3; ++i)
            ASSERT_EQ(e->send_frame(frame_of(clip, i, int64_t(i) + 7, 1)), kCodecOk);
        ASSERT_EQ(e->flush(), kCodecOk);
        const StreamInfo& info = e->stream_info();
        EXPECT_EQ(info.codec, codec);
        EXPECT_EQ(info.width, 64u);
        // ProRes produces no codec record. H.264 and HEVC produce one of at least 7 bytes whose
        // first byte is 1.
        if (codec == CodecId::ProResLt) {
            EXPECT_TRUE(info.codec_config.empty());
        } else {
            ASSERT_GE(info.codec_config.size(), 7u);
            EXPECT_EQ(info.codec_config.data()[0], 1);  // configurationVersion
        }
        // Packets come back in submission order with their pts unchanged. Each one is a key frame
        // because the configured interval is 1.
        for (int64_t i = 0; i < 3; ++i) {
            auto out = e->receive_packet();
            ASSERT_TRUE(out.item.has_value());
            EXPECT_EQ(out.item->pts, i + 7) << "pts 7 submitted as 7/30000 s comes back as 7";
            EXPECT_EQ(out.item->dts, out.item->pts);
            EXPECT_EQ(out.item->duration, 1u);
            EXPECT_EQ(out.item->track_id, 0u);
            EXPECT_TRUE(out.item->keyframe);
        }
        // After the three packets the queue is empty, and receive_packet reports that with no item
        // rather than with an error.
        EXPECT_FALSE(e->receive_packet().item.has_value());
    }
}

// Packet times in the frames' own ticks for every time base: denominators
// above 2^31 - 1 go to the platform as 2^31 - 1 and come back through it.
// Durations come back as given.
TEST_F(VideoEncodeBackend, PacketTimesInEveryTimeBase) {
    // first is the pts of the first frame and step is the gap between successive pts; a duration
    // of 0 means none is given.
    struct Case {
        const char* name;
        TimeBase tb;
        int64_t first, step;
        uint64_t duration;
    } cases[] = {
        {"ntsc", {1001, 30000}, 7, 1, 1},
        {"ms_without_durations", {1, 1000}, 0, 33, 0},
        {"den_2_31_minus_1", {1, 2147483647u}, 0, 1000, 1000},
        {"den_2_31", {1, 2147483648u}, 0, 1000, 1000},
        {"den_2_32_minus_1", {1, 4294967295u}, 0, 1000, 1000},
        {"num_1000_den_2_32_minus_1", {1000, 4294967295u}, -3, 5, 5},
    };
    auto clip = vt::make_nv12_clip(64, 64, 3);
    for (const Case& c : cases) {
        auto cfg = config(CodecId::H264);
        cfg.time_base = c.tb;
        auto e = make(cfg);
        for (size_t i = 0; i < 3; ++i)
            ASSERT_EQ(e->send_frame(frame_of(clip, i, c.first + int64_t(i) * c.step, c.duration)), kCodecOk) << c.name;
        ASSERT_EQ(e->flush(), kCodecOk) << c.name;
        for (int64_t i = 0; i < 3; ++i) {
            auto out = e->receive_packet();
            ASSERT_TRUE(out.item.has_value()) << c.name;
            EXPECT_EQ(out.item->pts, c.first + i * c.step) << c.name << " packet " << i;
            EXPECT_EQ(out.item->dts, out.item->pts) << c.name;
            // A first frame without a duration goes in lasting until the next.
            const uint64_t duration = c.duration ? c.duration : i == 0 ? uint64_t(c.step) : 0;
            EXPECT_EQ(out.item->duration, duration) << c.name << " packet " << i;
        }
    }
}

// A first frame without a duration waits for the next frame, whose pts
// gives it its duration; alone it goes in at the flush without one. A
// caller's pixel buffer is kept while it waits (the caller may let its own
// go after the call); a waiting frame is let go when the encoder is
// dropped.
TEST_F(VideoEncodeBackend, AFirstFrameWithoutDurationWaitsForTheNext) {
    auto clip = vt::make_nv12_clip(64, 64, 2);
    // Drains every packet the encoder has ready right now, stopping at the first empty result.
    auto packets = [](VideoEncoder& e) {
        std::vector<Packet> out;
        while (auto p = e.receive_packet().item) out.push_back(std::move(*p));
        return out;
    };
    {
        auto e = make(config(CodecId::H264));
        ASSERT_EQ(e->send_frame(frame_of(clip, 0, 10)), kCodecOk);
        // The first frame has no duration, so it is held back from the session and no packet can
        // exist yet.
        EXPECT_TRUE(packets(*e).empty()) << "it waits";
        ASSERT_EQ(e->send_frame(frame_of(clip, 1, 14)), kCodecOk);
        ASSERT_EQ(e->flush(), kCodecOk);
        auto out = packets(*e);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].pts, 10);
        // The second frame's pts 14 minus the first frame's 10 gives the first frame a duration of
        // 4. The second frame, with no later frame to measure against, goes in at the flush with
        // duration 0.
        EXPECT_EQ(out[0].duration, 4u);
        EXPECT_EQ(out[1].pts, 14);
        EXPECT_EQ(out[1].duration, 0u);
    }
    {
        auto e = make(config(CodecId::H264));
        ASSERT_EQ(e->send_frame(frame_of(clip, 0, 10)), kCodecOk);
        // Alone, the frame waits until the flush and then goes in with no duration.
        ASSERT_EQ(e->flush(), kCodecOk);
        auto out = packets(*e);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].duration, 0u);
    }
    {
        auto e = make(config(CodecId::H264));
        // Dropping the encoder while the frame is still held must release that frame.
        ASSERT_EQ(e->send_frame(frame_of(clip, 0, 10)), kCodecOk);
    }  // dropped while the frame waits
    {
        auto c = config(CodecId::H264);
        c.device = DeviceRef{2, 7};
        auto e = make(c);
        for (int64_t i = 0; i < 2; ++i) {
            platform::CVPixelBufferRef pb = nullptr;
            // The pixel buffer is made through the platform layer, and its pointer is carried in
            // the surface handle as an integer.
            ASSERT_EQ(platform::CVPixelBufferCreate(nullptr, 64, 64,
                                                    platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                                    nullptr, &pb),
                      platform::kCVReturnSuccess);
            VideoFrame f = frame_of(clip, size_t(i), i * 3);
            f.payload = NativeSurface{.kind = kNativeSurfacePixelBuffer,
                                      .surface_handle = uint64_t(reinterpret_cast<uintptr_t>(pb))};
            ASSERT_EQ(e->send_frame(f), kCodecOk);
            // The caller's reference is released straight after the send. The first buffer is
            // still waiting at that point, so the encoder must hold its own reference until the
            // frame at pts 3 arrives.
            platform::CFRelease(pb);  // the caller's own reference
        }
        ASSERT_EQ(e->flush(), kCodecOk);
        auto out = packets(*e);
        ASSERT_EQ(out.size(), 2u);
        // The pts 0 frame waits for the pts 3 frame, so it comes out with a duration of 3.
        EXPECT_EQ(out[0].duration, 3u);
    }
}

TEST_F(VideoEncodeBackend, FlushClosesInputOnce) {
    auto clip = vt::make_nv12_clip(64, 64, 2);
    auto e = make(config(CodecId::H264));
    ASSERT_EQ(e->send_frame(frame_of(clip, 0, 0)), kCodecOk);
    // The flush fails at the platform but still closes input, so the next send is Closed rather
    // than accepted.
    seams::fail_once("VTCompressionSessionCompleteFrames", -12912);
    EXPECT_EQ(e->flush(), CodecError::Backend);
    EXPECT_EQ(e->send_frame(frame_of(clip, 1, 1)), CodecError::Closed);
    // A fault is armed again. The second flush returns OK only if it never reaches that platform
    // call.
    seams::fail_once("VTCompressionSessionCompleteFrames", -12912);
    EXPECT_EQ(e->flush(), kCodecOk) << "a second flush does not call the platform";
    // The frame never drained: the drop completes it and frees the packet.
}

TEST_F(VideoEncodeBackend, DropWithQueuedPacketsOnAWorkerThread) {
    // The seam's worker-thread mode is switched on before either encoder exists, so both of them
    // are created, fed and dropped under it.
    seams::set_worker_thread(true);
    auto clip = vt::make_nv12_clip(64, 64, 4);
    auto e = make(config(CodecId::H264));
    for (size_t i = 0; i < 4; ++i) ASSERT_EQ(e->send_frame(frame_of(clip, i, int64_t(i))), kCodecOk);
    // Dropping the encoder with four frames sent and no flush must tear the session down with work
    // still pending. Only the first frame waits; the other three go in with their pts.
    e.reset();
    e = make(config(CodecId::H264));
    for (size_t i = 0; i < 4; ++i) ASSERT_EQ(e->send_frame(frame_of(clip, i, int64_t(i))), kCodecOk);
    ASSERT_EQ(e->flush(), kCodecOk);
    size_t n = 0;
    while (e->receive_packet().item) ++n;
    // The second encoder runs start to finish under the same mode and returns all four frames,
    // showing the earlier drop left nothing behind that affects it.
    EXPECT_EQ(n, 4u);
}

}  // namespace
