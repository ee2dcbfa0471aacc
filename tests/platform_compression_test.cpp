// VideoToolbox compression sessions of the platform layer: NV12 clips made
// by ffmpeg go through a session; the samples are checked against the
// format (length-prefixed units, no in-band parameter sets, timing, sync
// attachments) and decoded by ffmpeg (H.264, HEVC) or libavcodec's ProRes
// decoder, with PSNR against the source.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "base/byte_writer.h"
#include "bitstream/nal.h"
#include "platform/libav.h"
#include "platform/test_seams.h"
#include "platform/video_toolbox.h"
#include "support/video_frames.h"

namespace {

using namespace vorla::platform;
namespace seams = vorla::platform::testing;

struct Sample {
    std::vector<uint8_t> bytes;
    CMTime pts, dts, duration;
    bool keyframe;
    std::vector<std::vector<uint8_t>> parameter_sets;
    std::thread::id thread;
};

struct Collector {
    std::mutex mutex;
    std::vector<Sample> samples;
    std::vector<OSStatus> errors;
    CMVideoCodecType codec = 0;
};

// Reads every parameter set of an H.264 or HEVC description into separate byte vectors. count
// starts at 1 so that the first call runs at all. Each call then writes the real total into count,
// which extends the loop; for H.264 that is 2 (SPS and PPS). A failing call ends the loop early
// and returns only the sets read so far.
std::vector<std::vector<uint8_t>> sets_of(CMFormatDescriptionRef desc, CMVideoCodecType codec) {
    std::vector<std::vector<uint8_t>> sets;
    size_t count = 1;
    for (size_t i = 0; i < count; ++i) {
        const UInt8* p = nullptr;
        size_t size = 0;
        // Any codec other than H.264 takes the HEVC getter. collect never calls this for ProRes,
        // so that is the only other case that reaches here.
        OSStatus s = codec == kCMVideoCodecType_H264
                         ? CMVideoFormatDescriptionGetH264ParameterSetAtIndex(desc, i, &p, &size, &count, nullptr)
                         : CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(desc, i, &p, &size, &count, nullptr);
        if (s != noErr) return sets;
        sets.emplace_back(p, p + size);
    }
    return sets;
}

// Compression output callback. A failed status, or a sample-less frame, only appends the status to
// errors. Otherwise the sample's bytes, timing, sync state, parameter sets and calling thread are
// appended under the collector's lock.
void collect(void* refcon, void*, OSStatus status, VTEncodeInfoFlags, CMSampleBufferRef sb) {
    auto* c = static_cast<Collector*>(refcon);
    std::lock_guard lock(c->mutex);
    if (status != noErr || !sb) {
        c->errors.push_back(status);
        return;
    }
    Sample s;
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sb);
    // Copies the whole data buffer into the test's own vector, because the sample buffer is not
    // kept after the callback returns.
    s.bytes.resize(CMBlockBufferGetDataLength(block));
    EXPECT_EQ(CMBlockBufferCopyDataBytes(block, 0, s.bytes.size(), s.bytes.data()), noErr);
    s.pts = CMSampleBufferGetPresentationTimeStamp(sb);
    s.dts = CMSampleBufferGetDecodeTimeStamp(sb);
    s.duration = CMSampleBufferGetDuration(sb);
    // Starts as a key frame, so a sample with no attachments array, an empty array or no NotSync
    // entry counts as sync.
    s.keyframe = true;
    // false asks for the existing array without creating one, so a sample without attachments
    // stays without one.
    CFArrayRef a = CMSampleBufferGetSampleAttachmentsArray(sb, false);
    if (a && CFArrayGetCount(a) > 0) {
        auto d = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(a, 0));
        CFTypeRef v = CFDictionaryGetValue(d, kCMSampleAttachmentKey_NotSync);
        // The type check keeps a NotSync stored as another type, such as a number, from being read
        // as a boolean; such a sample stays a key frame.
        if (v && CFGetTypeID(v) == CFBooleanGetTypeID() && CFBooleanGetValue(static_cast<CFBooleanRef>(v)))
            s.keyframe = false;
    }
    // ProRes descriptions carry no parameter sets, so they are skipped instead of asking the HEVC
    // getter.
    if (c->codec != kCMVideoCodecType_AppleProRes422HQ)
        s.parameter_sets = sets_of(CMSampleBufferGetFormatDescription(sb), c->codec);
    s.thread = std::this_thread::get_id();
    c->samples.push_back(std::move(s));
}

// A '420v' buffer over a copy of one clip frame.
CVPixelBufferRef wrap(const vt::Nv12Clip& clip, size_t i) {
    // The frame is copied to the heap so the pixel buffer owns its pixels. The release callback
    // frees the copy when the last reference goes, so the caller may drop the clip right away.
    size_t w = clip.width, h = clip.height;
    auto* copy = new std::vector<uint8_t>(clip.frame(i), clip.frame(i) + clip.frame_size());
    // NV12 layout: the interleaved CbCr plane starts right after w*h luma bytes, e.g. 320*240 =
    // 76800.
    void* planes[2] = {copy->data(), copy->data() + w * h};
    // Chroma is half the width and half the height. Its rows are still w bytes, because each
    // chroma sample is a Cb and Cr pair. Both planes have tight rows with no padding.
    size_t widths[2] = {w, w / 2}, heights[2] = {h, h / 2}, rows[2] = {w, w};
    CVPixelBufferRef pb = nullptr;
    EXPECT_EQ(CVPixelBufferCreateWithPlanarBytes(
                  nullptr, w, h, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, 0, 2, planes, widths,
                  heights, rows,
                  [](void* refcon, const void*, size_t, size_t, const void**) {
                      // Runs once, after the last reference to the pixel buffer is released, and
                      // frees the heap copy made above.
                      delete static_cast<std::vector<uint8_t>*>(refcon);
                  },
                  copy, nullptr, &pb),
              kCVReturnSuccess);
    return pb;
}

// Wraps a 32-bit value in a CFNumber for VTSessionSetProperty. The test's own reference is
// released afterwards, and the session's status is returned unchanged so callers can assert on it.
OSStatus set_i32(VTCompressionSessionRef s, CFStringRef key, int32_t v) {
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
    OSStatus status = VTSessionSetProperty(s, key, n);
    CFRelease(n);
    return status;
}

// Only keyframe_interval and bitrate reach the session, and only when nonzero. timescale and
// ticks_per_frame shape the timestamps that encode passes with each frame.
struct Settings {
    int32_t keyframe_interval = 0;  // 0: not set
    int32_t bitrate = 0;
    // With these defaults frame i gets pts i/30 and a duration of 1/30.
    CMTimeScale timescale = 30;
    int64_t ticks_per_frame = 1;
};

// The properties the video encoder backend sets.
void configure(VTCompressionSessionRef s, CMVideoCodecType codec, const Settings& st) {
    // Real-time mode, no frame reordering and 30 fps are set for every codec. Turning reordering
    // off is what lets the tests expect dts equal to pts and has_b_frames of 0.
    ASSERT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue), noErr);
    ASSERT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_AllowFrameReordering, kCFBooleanFalse), noErr);
    ASSERT_EQ(set_i32(s, kVTCompressionPropertyKey_ExpectedFrameRate, 30), noErr);
    // A profile is set only for H.264 and HEVC; ProRes gets none.
    if (codec == kCMVideoCodecType_H264) {
        ASSERT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_ProfileLevel,
                                       kVTProfileLevel_H264_Baseline_AutoLevel),
                  noErr);
    }
    if (codec == kCMVideoCodecType_HEVC) {
        ASSERT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_HEVC_Main_AutoLevel),
                  noErr);
    }
    // When unset, the session keeps its own default. The timestamp test expects that default to
    // give a key frame only at the start.
    if (st.keyframe_interval) {
        ASSERT_EQ(set_i32(s, kVTCompressionPropertyKey_MaxKeyFrameInterval, st.keyframe_interval), noErr);
    }
    if (st.bitrate) {
        ASSERT_EQ(set_i32(s, kVTCompressionPropertyKey_AverageBitRate, st.bitrate), noErr);
    }
}

// Creates a session at the clip's size, configures it and feeds every frame with evenly spaced
// timestamps. It then drains, invalidates and releases the session, and returns a copy of what the
// callback collected. c must outlive the session, since its address is the callback's refcon.
std::vector<Sample> encode(const vt::Nv12Clip& clip, CMVideoCodecType codec, const Settings& st,
                           Collector& c) {
    // Set before the session exists, because callbacks may start as soon as frames are fed and
    // collect reads the codec.
    c.codec = codec;
    VTCompressionSessionRef s = nullptr;
    EXPECT_EQ(VTCompressionSessionCreate(nullptr, int32_t(clip.width), int32_t(clip.height), codec, nullptr,
                                         nullptr, nullptr, &collect, &c, &s),
              noErr);
    // A failed create has already been reported by the expectation; with no session there is
    // nothing to encode.
    if (!s) return {};
    configure(s, codec, st);
    for (size_t i = 0; i < clip.frames; ++i) {
        CVPixelBufferRef pb = wrap(clip, i);
        // Frame i starts at i*ticks_per_frame in the given timescale. For example, timescale 90000
        // with 3000 ticks puts frame 2 at 6000.
        EXPECT_EQ(VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(int64_t(i) * st.ticks_per_frame, st.timescale),
                                                  CMTimeMake(st.ticks_per_frame, st.timescale), nullptr, nullptr,
                                                  nullptr),
                  noErr);
        // The test drops its reference right after the call. Any reference the session needs for
        // the frame is the session's own.
        CFRelease(pb);
    }
    // Waits until every pending frame has been delivered, so the callback has run for all of them
    // before Invalidate.
    EXPECT_EQ(VTCompressionSessionCompleteFrames(s, kCMTimeIndefinite), noErr);
    VTCompressionSessionInvalidate(s);
    CFRelease(s);
    // Locked because a worker thread may have written the samples.
    std::lock_guard lock(c.mutex);
    return c.samples;
}

// Length-prefixed units of a sample, each checked against the chain.
std::vector<std::span<const uint8_t>> units_of(const std::vector<uint8_t>& sample) {
    std::vector<std::span<const uint8_t>> units;
    // Splits a sample into units by 4-byte big-endian lengths. For example, 00 00 00 02 AA BB
    // gives one 2-byte unit and leaves pos at 6, equal to the size.
    size_t pos = 0;
    while (pos + 4 <= sample.size()) {
        uint32_t len = uint32_t(sample[pos]) << 24 | uint32_t(sample[pos + 1]) << 16 |
                       uint32_t(sample[pos + 2]) << 8 | sample[pos + 3];
        // A zero length, or one that would run past the end, stops the walk. The check below then
        // fails, because pos falls short of the size.
        if (len == 0 || len > sample.size() - pos - 4) break;
        units.emplace_back(sample.data() + pos + 4, len);
        pos += 4 + len;
    }
    // Also catches trailing bytes too short to hold a length prefix.
    EXPECT_EQ(pos, sample.size()) << "sample is not a chain of 4-byte lengths";
    return units;
}

// An Annex B elementary stream: the parameter sets, then every unit.
vt::Bytes annexb_stream(const std::vector<Sample>& samples) {
    // Writes the first sample's parameter sets, then each unit of every sample, each behind a
    // 4-byte 00 00 00 01 start code, giving a raw stream that ffmpeg reads directly.
    vt::Bytes out;
    vorla::ByteWriter w(out);
    // at(0) throws on an empty list. Only the first sample's sets are written, even though every
    // sample carries its own.
    for (const auto& set : samples.at(0).parameter_sets) {
        w.u32be(1);
        w.bytes(set);
    }
    for (const auto& s : samples)
        for (auto unit : units_of(s.bytes)) {
            w.u32be(1);
            w.bytes(unit);
        }
    return out;
}

// ffmpeg_format and profile are empty for ProRes, because that case returns before decoding.
struct CodecCase {
    const char* name;
    CMVideoCodecType codec;
    const char* ffmpeg_format;
    const char* profile;
};

// Makes gtest print the case name, not the struct's raw bytes.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class PlatformCompression : public ::testing::TestWithParam<CodecCase> {
protected:
    // Seams are reset before and after each test, so an attachment mode, worker thread or pending
    // injected failure never leaks into the next test.
    void SetUp() override { seams::reset_seams(); }
    void TearDown() override { seams::reset_seams(); }
};

TEST_P(PlatformCompression, SamplesDecodeBackToTheSource) {
    const CodecCase& cc = GetParam();
    // 24 frames with a key frame interval of 10 expect key frames at 0, 10 and 20.
    auto clip = vt::make_nv12_clip(320, 240, 24);
    Collector c;
    Settings st;
    st.keyframe_interval = 10;
    ::testing::internal::CaptureStderr();
    // stderr is captured and the libav log level saved around the encode. The checks after it show
    // the layer neither prints nor changes global logging.
    int level = av_log_get_level();
    auto samples = encode(clip, cc.codec, st, c);
    EXPECT_EQ(av_log_get_level(), level);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the layer printed";
    ASSERT_EQ(samples.size(), clip.frames);
    // errors holds the status of each failed callback; none are expected.
    EXPECT_TRUE(c.errors.empty());
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        // With default settings, frame i has pts i in timescale 30 and lasts one tick.
        EXPECT_EQ(s.pts.value, int64_t(i)) << i;
        EXPECT_EQ(s.pts.timescale, 30);
        EXPECT_EQ(s.dts.value, s.pts.value);
        EXPECT_EQ(s.duration.value, 1) << i;
        bool intra_only = cc.codec == kCMVideoCodecType_AppleProRes422HQ;
        // ProRes frames are all intra. The other codecs have a key frame every tenth frame, so i =
        // 10 is key and i = 11 is not.
        EXPECT_EQ(s.keyframe, intra_only || i % 10 == 0) << i;
        // Without the worker-thread seam, output arrives on the thread that called encode.
        EXPECT_EQ(s.thread, std::this_thread::get_id());
    }
    if (cc.codec == kCMVideoCodecType_AppleProRes422HQ) return;  // decoded by the next test
    // H.264 carries SPS and PPS; HEVC also carries a VPS.
    size_t expected_sets = cc.codec == kCMVideoCodecType_H264 ? 2 : 3;
    for (const Sample& s : samples) {
        ASSERT_EQ(s.parameter_sets.size(), expected_sets);
        for (auto unit : units_of(s.bytes)) {
            // H.264 keeps the unit type in the low 5 bits of the first header byte, HEVC in bits 1
            // to 6.
            int type = cc.codec == kCMVideoCodecType_H264 ? (unit[0] & 31) : ((unit[0] >> 1) & 63);
            // For H.264, types 7, 8 and 9 are SPS, PPS and access unit delimiter. For HEVC, 32 to
            // 35 are VPS, SPS, PPS and access unit delimiter. These may appear only in the format
            // description.
            bool in_band = cc.codec == kCMVideoCodecType_H264 ? (type == 7 || type == 8 || type == 9)
                                                              : (type >= 32 && type <= 35);
            EXPECT_FALSE(in_band) << "unit type " << type;
        }
    }
    vt::TempDir dir;
    // The file extension tells ffmpeg which elementary stream format to read.
    std::string path = dir.path(std::string("clip.") + cc.ffmpeg_format);
    vt::write_file(path, annexb_stream(samples));
    std::string log;
    vt::Bytes decoded = vt::ffmpeg_decode_nv12(path, &log, cc.ffmpeg_format);
    // A nonempty log means ffmpeg complained about the stream.
    EXPECT_EQ(log, "");
    // The decoded NV12 must cover every frame at the source size before the PSNR compares the two
    // byte for byte.
    ASSERT_EQ(decoded.size(), clip.bytes.size());
    EXPECT_GT(vt::psnr(decoded, clip.bytes), 32.0);
    auto streams = vt::ffprobe_streams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["profile"], cc.profile);
    EXPECT_EQ(streams[0]["width"], "320");
    // Follows from frame reordering being off in configure.
    EXPECT_EQ(streams[0]["has_b_frames"], "0");
}

// The name lambda gives the tests the readable names h264, hevc and prores_hq.
INSTANTIATE_TEST_SUITE_P(Codecs, PlatformCompression,
                         ::testing::Values(CodecCase{"h264", kCMVideoCodecType_H264, "h264", "Constrained Baseline"},
                                           CodecCase{"hevc", kCMVideoCodecType_HEVC, "hevc", "Main"},
                                           CodecCase{"prores_hq", kCMVideoCodecType_AppleProRes422HQ, "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

class PlatformCompressionSession : public ::testing::Test {
protected:
    void SetUp() override { seams::reset_seams(); }
    void TearDown() override { seams::reset_seams(); }
};

TEST_F(PlatformCompressionSession, ProResFramesDecodeBackToTheSource) {
    auto clip = vt::make_nv12_clip(320, 240, 3);
    Collector c;
    auto samples = encode(clip, kCMVideoCodecType_AppleProRes422HQ, {}, c);
    ASSERT_EQ(samples.size(), 3u);
    // Each ProRes sample is one whole frame, so it goes to libavcodec as a packet without any
    // container.
    const AVCodec* prores = avcodec_find_decoder(AV_CODEC_ID_PRORES);
    AVCodecContext* ctx = avcodec_alloc_context3(prores);
    silence(ctx);
    // The 'apch' tag tells the ProRes decoder which profile the frames use.
    ctx->codec_tag = MKTAG('a', 'p', 'c', 'h');
    ASSERT_EQ(avcodec_open2(ctx, prores, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    vt::Bytes decoded;
    for (const Sample& s : samples) {
        // Each sample needs at least a 4-byte frame size and the 'icpf' identifier that follows
        // it.
        ASSERT_GE(s.bytes.size(), 8u);
        EXPECT_EQ(std::memcmp(s.bytes.data() + 4, "icpf", 4), 0);
        EXPECT_TRUE(s.keyframe);
        // av_new_packet allocates a buffer of the sample's size, and the sample is then copied
        // into it.
        ASSERT_EQ(av_new_packet(pkt, int(s.bytes.size())), 0);
        std::memcpy(pkt->data, s.bytes.data(), s.bytes.size());
        ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
        // Each packet gives one frame at once, because ProRes has no reordering delay.
        ASSERT_EQ(avcodec_receive_frame(ctx, frame), 0);
        // The HQ decoder outputs 10-bit 4:2:2, so every frame is converted before it is compared
        // with the 8-bit NV12 source.
        EXPECT_EQ(frame->format, AV_PIX_FMT_YUV422P10LE);
        // Back to NV12 for the comparison.
        SwsContext* sws = sws_getContext(320, 240, AVPixelFormat(frame->format), 320, 240, AV_PIX_FMT_NV12,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
        // NV12 at 320x240 is 115200 bytes: luma first, then CbCr at offset 76800, both with
        // 320-byte rows.
        vt::Bytes nv12(clip.frame_size());
        uint8_t* dst[2] = {nv12.data(), nv12.data() + 320 * 240};
        int dst_stride[2] = {320, 320};
        sws_scale(sws, frame->data, frame->linesize, 0, 240, dst, dst_stride);
        sws_freeContext(sws);
        decoded.insert(decoded.end(), nv12.begin(), nv12.end());
        // Frees the packet's data so the next av_new_packet starts from an empty packet.
        av_packet_unref(pkt);
    }
    // ProRes HQ is held to a higher bar than the 32 dB asked of H.264 and HEVC.
    EXPECT_GT(vt::psnr(decoded, clip.bytes), 38.0);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

TEST_F(PlatformCompressionSession, TimestampsComeBackInTheirTimescale) {
    auto clip = vt::make_nv12_clip(64, 64, 5);
    // 90000 with 3000 ticks, and 30000 with 1 tick. Both check that timestamps come back in the
    // caller's timescale, not rescaled to another one.
    for (auto [timescale, ticks] : {std::pair{90000, int64_t(3000)}, std::pair{30000, int64_t(1)}}) {
        Collector c;
        Settings st;
        st.timescale = timescale;
        st.ticks_per_frame = ticks;
        auto samples = encode(clip, kCMVideoCodecType_H264, st, c);
        ASSERT_EQ(samples.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            // At timescale 90000, frame 3 comes back as 9000, and its duration as 3000.
            EXPECT_EQ(samples[i].pts.value, int64_t(i) * ticks);
            EXPECT_EQ(samples[i].pts.timescale, timescale);
            EXPECT_EQ(samples[i].duration.value, ticks);
            EXPECT_TRUE(samples[i].keyframe == (i == 0)) << "only the first frame is a key frame by default";
        }
    }
}

TEST_F(PlatformCompressionSession, CreateRefusesUnknownCodecsAndSizes) {
    Collector c;
    // AV1 has no encoder. An odd width or height, a zero width and an 8x8 HEVC session are all
    // refused as bad parameters.
    struct Case {
        const char* name;
        int32_t w, h;
        CMVideoCodecType codec;
        OSStatus expected;
    } cases[] = {
        {"AV1", 64, 64, kCMVideoCodecType_AV1, kVTCouldNotFindVideoEncoderErr},
        {"odd width", 63, 64, kCMVideoCodecType_H264, kVTParameterErr},
        {"odd height", 64, 63, kCMVideoCodecType_AppleProRes422, kVTParameterErr},
        {"zero width", 0, 64, kCMVideoCodecType_H264, kVTParameterErr},
        {"HEVC 8x8", 8, 8, kCMVideoCodecType_HEVC, kVTParameterErr},
    };
    for (const auto& k : cases) {
        // Preset to a non-null pointer, so a failed create must write nullptr out and not leave
        // the value as it was.
        VTCompressionSessionRef s = reinterpret_cast<VTCompressionSessionRef>(&c);
        EXPECT_EQ(VTCompressionSessionCreate(nullptr, k.w, k.h, k.codec, nullptr, nullptr, nullptr, &collect, &c, &s),
                  k.expected)
            << k.name;
        EXPECT_EQ(s, nullptr) << k.name;
    }
    // fail_once makes only the next call to the named function return the given status. This shows
    // an injected status is passed through unchanged.
    seams::fail_once("VTCompressionSessionCreate", -12345);
    VTCompressionSessionRef s = nullptr;
    EXPECT_EQ(VTCompressionSessionCreate(nullptr, 64, 64, kCMVideoCodecType_H264, nullptr, nullptr, nullptr,
                                         &collect, &c, &s),
              -12345);
}

TEST_F(PlatformCompressionSession, PropertiesAreCheckedAndRecorded) {
    Collector c;
    VTCompressionSessionRef s = nullptr;
    ASSERT_EQ(VTCompressionSessionCreate(nullptr, 64, 64, kCMVideoCodecType_H264, nullptr, nullptr, nullptr,
                                         &collect, &c, &s),
              noErr);
    // A -1 CFNumber serves as the wrong type for a boolean key and as a negative value for a
    // numeric one.
    int32_t minus = -1;
    CFNumberRef negative = CFNumberCreate(nullptr, kCFNumberSInt32Type, &minus);
    // A key string the session has no property for.
    CFStringRef unknown = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>("Quality"), 7,
                                                  kCFStringEncodingUTF8, false);
    struct Case {
        const char* name;
        CFStringRef key;
        CFTypeRef value;
        OSStatus expected;
    } cases[] = {
        {"boolean as number", kVTCompressionPropertyKey_RealTime, negative, kVTParameterErr},
        {"negative number", kVTCompressionPropertyKey_AverageBitRate, negative, kVTParameterErr},
        {"number as boolean", kVTCompressionPropertyKey_MaxKeyFrameInterval, kCFBooleanTrue, kVTParameterErr},
        {"HEVC profile on H.264", kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_HEVC_Main_AutoLevel,
         kVTParameterErr},
        {"unknown key", unknown, kCFBooleanTrue, kVTPropertyNotSupportedErr},
        {"real time", kVTCompressionPropertyKey_RealTime, kCFBooleanTrue, noErr},
    };
    // Each case is a separate call on the same session, and every call is recorded whether it is
    // refused or accepted.
    for (const auto& k : cases) EXPECT_EQ(VTSessionSetProperty(s, k.key, k.value), k.expected) << k.name;
    seams::fail_once("VTSessionSetProperty", -12999);
    EXPECT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_RealTime, kCFBooleanFalse), -12999);
    auto recorded = seams::recorded_properties();
    // Six cases plus the injected call make seven records. Index 5 is the accepted real-time case
    // and index 6 the injected failure.
    ASSERT_EQ(recorded.size(), 7u);
    EXPECT_EQ(recorded[5].key, "RealTime");
    EXPECT_EQ(recorded[5].value, "true");
    EXPECT_EQ(recorded[6].status, -12999);

    auto clip = vt::make_nv12_clip(64, 64, 1);
    CVPixelBufferRef pb = wrap(clip, 0);
    // Once a frame has been encoded, property changes are refused as read-only.
    ASSERT_EQ(VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(0, 30), kCMTimeIndefinite, nullptr, nullptr, nullptr),
              noErr);
    EXPECT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue), kVTPropertyReadOnlyErr);
    // After Invalidate, every call returns kVTInvalidSessionErr. The object itself stays valid
    // until the CFRelease below.
    VTCompressionSessionInvalidate(s);
    EXPECT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue), kVTInvalidSessionErr);
    EXPECT_EQ(VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(1, 30), kCMTimeIndefinite, nullptr, nullptr, nullptr),
              kVTInvalidSessionErr);
    EXPECT_EQ(VTCompressionSessionCompleteFrames(s, kCMTimeIndefinite), kVTInvalidSessionErr);
    EXPECT_LE(c.samples.size(), 1u);  // nothing after invalidation
    CFRelease(pb);
    CFRelease(s);
    CFRelease(negative);
    CFRelease(unknown);
}

TEST_F(PlatformCompressionSession, EncodeFrameRefusesForeignPictures) {
    Collector c;
    VTCompressionSessionRef s = nullptr;
    ASSERT_EQ(VTCompressionSessionCreate(nullptr, 64, 64, kCMVideoCodecType_H264, nullptr, nullptr, nullptr,
                                         &collect, &c, &s),
              noErr);
    // A 32x32 picture does not match the 64x64 session.
    auto small = vt::make_nv12_clip(32, 32, 1);
    CVPixelBufferRef pb = wrap(small, 0);
    EXPECT_EQ(VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(0, 30), kCMTimeIndefinite, nullptr, nullptr, nullptr),
              kVTParameterErr);
    // A CFBoolean passed as an image buffer is refused by its type, before any size check matters.
    EXPECT_EQ(VTCompressionSessionEncodeFrame(s, reinterpret_cast<CVImageBufferRef>(const_cast<__CFBoolean*>(kCFBooleanTrue)),
                                              CMTimeMake(0, 30), kCMTimeIndefinite, nullptr, nullptr, nullptr),
              kVTParameterErr);
    CFRelease(pb);
    auto clip = vt::make_nv12_clip(64, 64, 1);
    pb = wrap(clip, 0);
    // An invalid presentation timestamp is refused.
    EXPECT_EQ(VTCompressionSessionEncodeFrame(s, pb, kCMTimeInvalid, kCMTimeIndefinite, nullptr, nullptr, nullptr),
              kVTParameterErr);
    // fail_once covers a single call, so the identical call after it succeeds.
    seams::fail_once("VTCompressionSessionEncodeFrame", -12912);
    EXPECT_EQ(VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(0, 30), kCMTimeIndefinite, nullptr, nullptr, nullptr),
              -12912);
    EXPECT_EQ(VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(0, 30), kCMTimeIndefinite, nullptr, nullptr, nullptr),
              noErr);
    // The drain likewise fails once and then succeeds.
    seams::fail_once("VTCompressionSessionCompleteFrames", -12911);
    EXPECT_EQ(VTCompressionSessionCompleteFrames(s, kCMTimeIndefinite), -12911);
    EXPECT_EQ(VTCompressionSessionCompleteFrames(s, kCMTimeIndefinite), noErr);
    // Only the one accepted frame produced a sample. Refused and failed calls produced nothing.
    ASSERT_EQ(c.samples.size(), 1u);
    // kCMTimeIndefinite passed as the frame duration does not come back as a valid sample
    // duration.
    EXPECT_FALSE(c.samples[0].duration.flags & kCMTimeFlags_Valid) << "indefinite duration gives none";
    CFRelease(pb);
    CFRelease(s);  // released without Invalidate: invalidates itself
}

TEST_F(PlatformCompressionSession, CompleteFramesDrainsAndTheNextFrameStartsAgain) {
    auto clip = vt::make_nv12_clip(64, 64, 6);
    Collector c;
    // Set by hand, because this test drives the session directly and not through encode.
    c.codec = kCMVideoCodecType_H264;
    VTCompressionSessionRef s = nullptr;
    ASSERT_EQ(VTCompressionSessionCreate(nullptr, 64, 64, kCMVideoCodecType_H264, nullptr, nullptr, nullptr,
                                         &collect, &c, &s),
              noErr);
    // Empty settings: no key frame interval and no bitrate.
    configure(s, kCMVideoCodecType_H264, {});
    for (size_t i = 0; i < 6; ++i) {
        CVPixelBufferRef pb = wrap(clip, i);
        ASSERT_EQ(VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(int64_t(i), 30), kCMTimeIndefinite, nullptr,
                                                  nullptr, nullptr),
                  noErr);
        CFRelease(pb);
        if (i == 2) {
            // Draining after the third frame delivers frames 0 to 2 before the call returns.
            ASSERT_EQ(VTCompressionSessionCompleteFrames(s, kCMTimeIndefinite), noErr);
            EXPECT_EQ(c.samples.size(), 3u);
        }
    }
    ASSERT_EQ(VTCompressionSessionCompleteFrames(s, kCMTimeIndefinite), noErr);
    ASSERT_EQ(c.samples.size(), 6u);
    // The first frame after a drain starts with a key frame; the next one is not.
    EXPECT_TRUE(c.samples[3].keyframe);
    EXPECT_FALSE(c.samples[4].keyframe);
    CFRelease(s);
}

TEST_F(PlatformCompressionSession, AttachmentModesShapeTheSyncState) {
    auto clip = vt::make_nv12_clip(64, 64, 3);
    // Only the Normal mode marks the second frame as not sync. Every other shape leaves collect's
    // default, so the frame reads as a key frame.
    struct Case {
        const char* name;
        AttachmentMode mode;
        bool second_is_key;
    } cases[] = {
        {"normal", AttachmentMode::Normal, false},
        {"no array", AttachmentMode::NoArray, true},
        {"empty dictionary", AttachmentMode::EmptyDictionary, true},
        {"NotSync as a number", AttachmentMode::NotSyncNumber, true},
        {"empty array", AttachmentMode::EmptyArray, true},
    };
    for (const auto& k : cases) {
        // The mode lasts until reset_seams runs in TearDown, so each case sets its own before
        // encoding.
        seams::set_attachment_mode(int(k.mode));
        Collector c;
        auto samples = encode(clip, kCMVideoCodecType_H264, {}, c);
        ASSERT_EQ(samples.size(), 3u) << k.name;
        // The first frame is a key frame in every mode.
        EXPECT_TRUE(samples[0].keyframe) << k.name;
        EXPECT_EQ(samples[1].keyframe, k.second_is_key) << k.name;
    }
}

TEST_F(PlatformCompressionSession, WorkerThreadCallsBackBeforeCompleteReturnsAndNeverAfterInvalidate) {
    // With this seam on, output is delivered on a worker thread.
    seams::set_worker_thread(true);
    auto clip = vt::make_nv12_clip(64, 64, 8);
    Collector c;
    // encode still gets all eight samples, because CompleteFrames waits for the worker's callbacks
    // before returning.
    auto samples = encode(clip, kCMVideoCodecType_H264, {}, c);
    ASSERT_EQ(samples.size(), 8u);
    for (const auto& s : samples) EXPECT_NE(s.thread, std::this_thread::get_id());

    Collector late;
    // Set by hand, since this part bypasses encode.
    late.codec = kCMVideoCodecType_H264;
    VTCompressionSessionRef s = nullptr;
    ASSERT_EQ(VTCompressionSessionCreate(nullptr, 64, 64, kCMVideoCodecType_H264, nullptr, nullptr, nullptr,
                                         &collect, &late, &s),
              noErr);
    // No CompleteFrames here, so frames may still be pending when Invalidate runs.
    for (size_t i = 0; i < 8; ++i) {
        CVPixelBufferRef pb = wrap(clip, i);
        ASSERT_EQ(VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(int64_t(i), 30), kCMTimeIndefinite, nullptr,
                                                  nullptr, nullptr),
                  noErr);
        CFRelease(pb);
    }
    VTCompressionSessionInvalidate(s);
    // The count is read under the lock right after Invalidate returns, and the lock is released
    // before the wait.
    size_t seen = [&] {
        std::lock_guard lock(late.mutex);
        return late.samples.size();
    }();
    // Gives the worker time to deliver anything late. Any callback after Invalidate would make the
    // count grow.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(late.mutex);
    EXPECT_EQ(late.samples.size(), seen);
    CFRelease(s);
}

}  // namespace
