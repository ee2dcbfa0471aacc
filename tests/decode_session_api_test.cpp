// The video decode session's C interface: configuration checks, the H.264
// creation log lines, statuses of push / poll / flush, discarded packets,
// timestamps in the session's time base, platform failures through the
// test seams, and the session's rows of the call x state table.
#include <gtest/gtest.h>

#include "platform/test_seams.h"
#include "support/fault_hook.h"
#include "support/generic_demux.h"
#include "support/handle_contract.h"
#include "vorla/vorla.h"

namespace {

namespace seams = vorla::platform::testing;

// A small H.264 stream (64 x 48, every third frame a B-frame) from ffmpeg.
const vt::DemuxResult& small_h264() {
    // The stream is generated and demuxed once, on first use, and every test then shares the same
    // packets and avcC bytes; ffmpeg's -frames:v 6 limits it to six pictures and -g 6 puts all of
    // them in a single group of pictures.
    static const vt::DemuxResult demuxed = [] {
        vt::TempDir dir;
        std::string path = dir.path("small.mp4");
        vt::ffmpeg_make("-f lavfi -i testsrc2=size=64x48:rate=30",
                        "-frames:v 6 -c:v libx264 -bf 1 -g 6 -pix_fmt yuv420p", path);
        return vt::demux(vt::read_file(path));
    }();
    return demuxed;
}

// A zero num or den means "use the stream's own time base", so open_h264() alone opens at the
// file's rate while the timestamp test passes its own rate; any failing open is recorded as a test
// failure, not a crash.
vorla_decode_session* open_h264(uint64_t num = 0, uint32_t den = 0) {
    const auto& st = small_h264().streams.at(0);
    vorla_auto_video_decode_config cfg;
    vorla_auto_video_decode_config_new(&cfg, VORLA_CODEC_H264, st.width, st.height, num ? num : st.tb_num,
                                       den ? den : st.tb_den, st.config.data(), st.config.size());
    vorla_decode_session* s = nullptr;
    EXPECT_EQ(vorla_decode_session_open(&cfg, &s), 0u);
    return s;
}

// Positional aggregate initialisation, so the order here must follow vorla_packet's field order;
// the bools become 0/1 bytes and data is only cast from const, pointing into the shared demux
// result.
vorla_packet c_packet(const vt::DemuxPacket& p) {
    return {p.track_id, p.pts, p.dts, p.duration, uint8_t(p.keyframe), uint8_t(p.discard),
            const_cast<uint8_t*>(p.data.data()), p.data.size()};
}

// Opens and immediately closes a session built from the given fields, returning only the status;
// the time base numerator is fixed at 1.
uint32_t open_status(uint32_t codec, uint32_t w, uint32_t h, uint32_t den, const vt::Bytes& config,
                     uint32_t option_flag = 0) {
    vorla_auto_video_decode_config cfg;
    vorla_auto_video_decode_config_new(&cfg, codec, w, h, 1, den, config.empty() ? nullptr : config.data(),
                                       config.size());
    cfg.option_flag = option_flag;
    // s is seeded with a non-null pointer so the check below proves open writes the out pointer on
    // both paths: a handle on success and null on failure.
    vorla_decode_session* s = reinterpret_cast<vorla_decode_session*>(&cfg);
    uint32_t status = vorla_decode_session_open(&cfg, &s);
    EXPECT_EQ(status == 0, s != nullptr);
    // Close is called even when open failed and s is null, which the close_null contract row shows
    // is accepted.
    vorla_decode_session_close(s);
    return status;
}

// A picture polled from a session, its bytes freed.
struct Picture {
    int64_t pts = 0, duration = 0;
    size_t len = 0;
    uint32_t format = 0, width = 0, height = 0;
};

// Polls every picture the session has queued; a failing poll fails the test.
std::vector<Picture> poll_all(vorla_decode_session* s) {
    // Loops until a poll reports has == 0; each picture's fields are copied out before its bytes
    // are freed, so the returned records own no memory.
    std::vector<Picture> out;
    for (;;) {
        vorla_frame f{};
        uint8_t has = 0;
        EXPECT_EQ(vorla_decode_session_poll_frame(s, &f, &has), 0u);
        if (!has) return out;
        out.push_back({f.pts, f.duration, f.len, f.format, f.sample_rate, f.channels});
        vorla_decoded_video_frame_free(&f);
    }
}

class DecodeSessionApi : public ::testing::Test {
protected:
    // The platform seams are reset both before and after each test, so a fail_once armed here
    // cannot leak into the next test.
    void SetUp() override { seams::reset_seams(); }
    void TearDown() override { seams::reset_seams(); }
};

struct OpenCase {
    const char* name;
    uint32_t codec, width, height, den, option_flag;
    vt::Bytes config;
    uint32_t status;
};

// gtest prints a failing parameter through this, so a failure shows the case name instead of raw
// bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

const vt::Bytes kAv1Config = {0x81, 0x00, 0x0c, 0x00};

// Each case lists name, codec, width, height, time base denominator, option_flag, configuration
// and the expected open status. Both outcomes appear for the same codec depending on the other
// fields: for example, VP9 without a configuration opens with status 0 at 64 x 48 but returns 5
// with width 0.
const OpenCase kOpenCases[] = {
    {"aac", VORLA_CODEC_AAC, 64, 48, 30, 0, {}, 4},
    {"vp8", VORLA_CODEC_VP8, 64, 48, 30, 0, {}, 4},
    {"option_flag", VORLA_CODEC_H264, 64, 48, 30, 1, {}, 4},
    {"den_zero", VORLA_CODEC_H264, 64, 48, 0, 0, {}, 5},
    {"h264_without_config", VORLA_CODEC_H264, 0, 0, 30, 0, {}, 0},
    {"codec_256_is_h264", 256, 0, 0, 30, 0, {}, 0},
    {"hevc_without_config", VORLA_CODEC_HEVC, 0, 0, 30, 0, {}, 0},
    {"av1_without_config", VORLA_CODEC_AV1, 64, 48, 30, 0, {}, 4},
    {"av1_width_zero", VORLA_CODEC_AV1, 0, 48, 30, 0, kAv1Config, 5},
    {"vp9_without_config_waits_for_key_frame", VORLA_CODEC_VP9, 64, 48, 30, 0, {}, 0},
    {"vp9_without_config_width_zero", VORLA_CODEC_VP9, 0, 48, 30, 0, {}, 5},
    {"vp9_height_too_big", VORLA_CODEC_VP9, 64, 0x80000000u, 30, 0, {1, 0, 0, 0}, 5},
    {"prores_width_zero", VORLA_CODEC_PRORES_HQ, 0, 48, 30, 0, {}, 5},
    {"prores", VORLA_CODEC_PRORES_4444, 64, 48, 30, 0, {}, 0},
    {"hevc_garbage_config", VORLA_CODEC_HEVC, 0, 0, 30, 0, {1, 2, 3}, 5},
};

class DecodeSessionOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(DecodeSessionOpen, Status) {
    const OpenCase& c = GetParam();
    EXPECT_EQ(open_status(c.codec, c.width, c.height, c.den, c.config, c.option_flag), c.status);
}

// The case names become the test names, so each one must stay a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Configs, DecodeSessionOpen, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// avcC records built by hand around the stream's real SPS and PPS.
struct AvcCase {
    const char* name;
    int sps_count;
    int length_size_minus_one;
    bool empty_sps;
    bool truncated;
    uint32_t status;
    const char* line;  // the last decoder line on standard error
};

void PrintTo(const AvcCase& c, std::ostream* os) { *os << c.name; }

// Builds an avcC record: version 1, a profile byte copied from the SPS (or 0x64 when the SPS is
// too short to hold one), the fixed bytes 0 and 0x1e, the NAL length size in the low two bits, and
// the SPS count in the low five bits.
vt::Bytes avcc(const vt::Bytes& sps, const vt::Bytes& pps, const AvcCase& c) {
    vt::Bytes out = {1, sps.size() > 3 ? sps[1] : uint8_t(0x64), 0, 0x1e, uint8_t(0xfc | c.length_size_minus_one),
                     uint8_t(0xe0 | c.sps_count)};
    for (int i = 0; i < c.sps_count; ++i) {
        // With empty_sps each SPS entry becomes a zero-length field with no payload, while the
        // count byte still reports sps_count entries.
        size_t n = c.empty_sps ? 0 : sps.size();
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(n));
        if (!c.empty_sps) out.insert(out.end(), sps.begin(), sps.end());
    }
    // A single PPS always follows, after a count byte of 1 and a two-byte big-endian length.
    out.push_back(1);
    out.push_back(uint8_t(pps.size() >> 8));
    out.push_back(uint8_t(pps.size()));
    out.insert(out.end(), pps.begin(), pps.end());
    // Truncation keeps only the first three bytes, which is why the expected log line for that
    // case shows exactly three bytes.
    if (c.truncated) out.resize(3);
    return out;
}

const AvcCase kAvcCases[] = {
    {"two_sps", 2, 3, false, false, 4, "vorla-decode: validate_parameter_sets failed: Unsupported nal_length_size=4 sps_count=2 pps_count=1"},
    {"length_size_2", 1, 1, false, false, 4, "vorla-decode: validate_parameter_sets failed: Unsupported nal_length_size=2 sps_count=1 pps_count=1"},
    {"truncated", 1, 3, false, true, 5, "vorla-decode: parse_avc_decoder_config failed: len=3 first_bytes=[01, 64, 00]"},
    {"empty_sps", 1, 3, true, false, 5, "vorla-decode: create_h264 failed: InvalidInput sps_len=0 pps_len="},
};

class DecodeSessionAvcC : public ::testing::TestWithParam<AvcCase> {};

TEST_P(DecodeSessionAvcC, RefusedWithItsLogLine) {
    const AvcCase& c = GetParam();
    // The SPS and PPS of a real stream, from its own avcC.
    const vt::Bytes& real = small_h264().streams.at(0).config;
    ASSERT_GT(real.size(), 8u);
    // In the stream's own avcC the first SPS length is the big-endian pair at offsets 6 and 7,
    // after the six header bytes, and the SPS starts at offset 8.
    size_t sps_len = size_t(real[6]) << 8 | real[7];
    vt::Bytes sps(real.begin() + 8, real.begin() + 8 + long(sps_len));
    // The extra 1 skips the PPS count byte. For example, a 24-byte SPS gives at = 33, so the PPS
    // length is read from bytes 33 and 34 and the PPS starts at 35.
    size_t at = 8 + sps_len + 1;
    size_t pps_len = size_t(real[at]) << 8 | real[at + 1];
    vt::Bytes pps(real.begin() + long(at) + 2, real.begin() + long(at + 2 + pps_len));
    vt::Bytes record = avcc(sps, pps, c);
    ::testing::internal::CaptureStderr();
    // stderr is captured only around the open, so the search below sees just the lines that this
    // open writes.
    uint32_t status = open_status(VORLA_CODEC_H264, 64, 48, 30, record);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    // Every record, accepted or not, is logged first with its length and bytes; the case's own
    // line is checked separately afterwards.
    EXPECT_NE(err.find("vorla-decode: H264 extra_data: len=" + std::to_string(record.size()) + " bytes=["),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Records, DecodeSessionAvcC, ::testing::ValuesIn(kAvcCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecodeSessionApi, DiscardedPacketIsAcceptedAndYieldsNoPicture) {
    vorla_decode_session* s = open_h264();
    size_t pushed = 0;
    for (const auto& p : small_h264().packets) {
        vorla_packet in = c_packet(p);
        in.discard = pushed == 1;  // a reference of later pictures
        EXPECT_EQ(vorla_decode_session_push_packet(s, &in), 0u);
        ++pushed;
    }
    // Flushing first means every decodable picture is queued, so the poll below sees the full
    // output.
    EXPECT_EQ(vorla_decode_session_flush(s), 0u);
    std::vector<int64_t> pts;
    for (const Picture& f : poll_all(s)) {
        // NV12 at 64 x 48 packs 48 luma rows plus 24 chroma rows of 64 bytes: 64 x 72 = 4608.
        EXPECT_EQ(f.len, 4608u);  // 64 x 72
        EXPECT_EQ(f.format, 0u);
        EXPECT_EQ(f.width, 64u);
        EXPECT_EQ(f.height, 48u);
        pts.push_back(f.pts);
    }
    vorla_decode_session_close(s);
    // Exactly one picture is lost, the discarded one, and its pts is absent from the output; later
    // pictures still come back, each with status 0.
    EXPECT_EQ(pts.size(), pushed - 1);
    EXPECT_EQ(std::count(pts.begin(), pts.end(), small_h264().packets[1].pts), 0);
}

// Pictures come back with the pts and duration of their packets in the
// session's time base, whatever its denominator (above 2^31 - 1 the packets
// go to the platform at 2^31 - 1 and come back through it). The packets'
// times are the file's, moved to `first` and spaced by `step`.
TEST_F(DecodeSessionApi, TimestampsComeBackInTheSessionTimeBase) {
    struct Case {
        const char* name;
        uint64_t num;
        uint32_t den;
        int64_t first, step;
    } cases[] = {
        {"ntsc", 1001, 30000, 5, 1},
        {"ms", 1, 1000, 0, 33},
        {"den_2_31_minus_1", 1, 2147483647u, 0, 1000},
        {"den_2_31", 1, 2147483648u, 0, 1000},
        {"den_2_32_minus_1", 1, 4294967295u, 0, 1000},
        {"num_1000_den_2_32_minus_1", 1000, 4294967295u, -3, 5},
    };
    const auto& packets = small_h264().packets;
    // Packets arrive in decode order, so the smallest pts is searched for rather than assumed to
    // be the first; the first packet's duration serves as the file's frame spacing.
    int64_t file_first = packets.at(0).pts, file_step = packets.at(0).duration;
    for (const auto& p : packets) file_first = std::min(file_first, p.pts);
    ASSERT_GT(file_step, 0);
    for (const Case& c : cases) {
        vorla_decode_session* s = open_h264(c.num, c.den);
        std::vector<int64_t> pushed;
        for (const auto& p : packets) {
            vorla_packet in = c_packet(p);
            // Integer division turns file times into frame indices. If file_first were 0 and
            // file_step 512, a file pts of 1024 would be index 2, which the ntsc case maps to 5 +
            // 2 x 1 = 7.
            in.pts = c.first + (p.pts - file_first) / file_step * c.step;
            in.dts = c.first + (p.dts - file_first) / file_step * c.step;
            in.duration = c.step;
            pushed.push_back(in.pts);
            ASSERT_EQ(vorla_decode_session_push_packet(s, &in), 0u) << c.name;
        }
        ASSERT_EQ(vorla_decode_session_flush(s), 0u);
        // Pictures come out in presentation order while the packets went in in decode order, so
        // the pushed pts values are sorted before they are compared.
        std::sort(pushed.begin(), pushed.end());
        std::vector<int64_t> pts;
        for (const Picture& f : poll_all(s)) {
            pts.push_back(f.pts);
            EXPECT_EQ(f.duration, c.step) << c.name;
        }
        EXPECT_EQ(pts, pushed) << c.name;
        vorla_decode_session_close(s);
    }
}

TEST_F(DecodeSessionApi, FlushEndsInputAndKeepsQueuedPictures) {
    vorla_decode_session* s = open_h264();
    vorla_frame untouched{};
    untouched.pts = 77;
    uint8_t has = 9;
    // Polling an empty session succeeds with has = 0 and leaves the frame untouched, as the
    // preserved pts of 77 shows.
    EXPECT_EQ(vorla_decode_session_poll_frame(s, &untouched, &has), 0u);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(untouched.pts, 77);
    for (const auto& p : small_h264().packets) {
        vorla_packet in = c_packet(p);
        ASSERT_EQ(vorla_decode_session_push_packet(s, &in), 0u);
    }
    EXPECT_EQ(vorla_decode_session_flush(s), 0u);
    vorla_packet again = c_packet(small_h264().packets[0]);
    // Once flushed, a push returns 14, and a second flush still returns 0.
    EXPECT_EQ(vorla_decode_session_push_packet(s, &again), 14u);
    EXPECT_EQ(vorla_decode_session_flush(s), 0u);
    vorla_frame f{};
    // A null has pointer returns status 1 without taking a picture, so the count below still
    // reaches one picture per packet.
    EXPECT_EQ(vorla_decode_session_poll_frame(s, &f, nullptr), 1u);
    size_t polled = 0;
    for (;;) {
        ASSERT_EQ(vorla_decode_session_poll_frame(s, &f, &has), 0u);
        if (!has) break;
        ++polled;
        vorla_decoded_video_frame_free(&f);
    }
    EXPECT_EQ(polled, small_h264().packets.size()) << "the NULL poll took nothing";
    vorla_decode_session_close(s);
}

// Pictures the host has not taken belong to the session until then: closing
// releases them whether none, some or a faulted poll came first (the
// sanitizer build reports any block left behind). A picture taken is the
// whole packed NV12 of its size.
TEST_F(DecodeSessionApi, ClosingReleasesPicturesTheHostNeverTook) {
    struct Case {
        const char* name;
        size_t polls;      // pictures taken before the close
        bool fault_first;  // a fault in the poll after those
    } cases[] = {
        {"never_polled", 0, false},
        {"one_taken", 1, false},
        {"poll_faulted", 1, true},
    };
    const auto& st = small_h264().streams.at(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorla_decode_session* s = open_h264();
        for (const auto& p : small_h264().packets) {
            vorla_packet in = c_packet(p);
            ASSERT_EQ(vorla_decode_session_push_packet(s, &in), 0u);
        }
        ASSERT_EQ(vorla_decode_session_flush(s), 0u);
        for (size_t i = 0; i < c.polls; ++i) {
            vorla_frame f{};
            uint8_t has = 0;
            ASSERT_EQ(vorla_decode_session_poll_frame(s, &f, &has), 0u);
            ASSERT_EQ(has, 1);
            // For 64 x 48 that is 64 x (48 + 24) = 4608 bytes of luma followed by half-height
            // interleaved chroma.
            EXPECT_EQ(f.len, size_t(st.width) * (st.height + st.height / 2));
            vorla_decoded_video_frame_free(&f);
        }
        if (c.fault_first) {
            // The injected fault makes the next poll return 12; the pictures still queued must
            // then be released by the close alone.
            vt::inject_fault();
            vorla_frame f{};
            uint8_t has = 0;
            EXPECT_EQ(vorla_decode_session_poll_frame(s, &f, &has), 12u);
        }
        vorla_decode_session_close(s);
    }
}

TEST_F(DecodeSessionApi, WithoutConfigurationLengthPrefixedIsRefusedAndEmptyPayloadToo) {
    vorla_auto_video_decode_config cfg;
    // An H.264 session with no configuration opens, but both a length-prefixed packet and an empty
    // one are then refused with status 5.
    vorla_auto_video_decode_config_new(&cfg, VORLA_CODEC_H264, 0, 0, 1, 30, nullptr, 0);
    vorla_decode_session* s = nullptr;
    ASSERT_EQ(vorla_decode_session_open(&cfg, &s), 0u);
    vorla_packet in = c_packet(small_h264().packets[0]);
    EXPECT_EQ(vorla_decode_session_push_packet(s, &in), 5u);
    vorla_packet empty{};
    EXPECT_EQ(vorla_decode_session_push_packet(s, &empty), 5u);
    vorla_decode_session_close(s);
}

// A VP9 session opened without a configuration takes its vpcC from the
// first key frame; whatever comes before one is refused and leaves the
// session waiting. A 4:4:0 key frame has no vpcC form.
TEST_F(DecodeSessionApi, Vp9WithoutConfigurationRefusesUntilAKeyFrame) {
    struct Case {
        const char* name;
        const char* first;  // hex of the first packet
        uint32_t status;
    } cases[] = {
        {"inter_frame", "86 00 00 00 00 00", 5},
        {"show_existing_frame", "88", 5},
        {"not_vp9", "00 00 00 01 65 88", 5},
        {"empty", "", 5},
        {"key_frame_440", "a2 49 83 42 44 00 3f 00 2f 00", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorla_auto_video_decode_config cfg;
        vorla_auto_video_decode_config_new(&cfg, VORLA_CODEC_VP9, 64, 48, 1, 30, nullptr, 0);
        vorla_decode_session* s = nullptr;
        ASSERT_EQ(vorla_decode_session_open(&cfg, &s), 0u);
        vt::Bytes bytes = vt::unhex(c.first);
        // The packet is flagged as a key frame, so the status depends only on the bytes; an empty
        // case passes a null pointer with length 0.
        vorla_packet in{0, 0, 0, 1, 1, 0, bytes.empty() ? nullptr : bytes.data(), bytes.size()};
        EXPECT_EQ(vorla_decode_session_push_packet(s, &in), c.status);
        vorla_frame f{};
        uint8_t has = 1;
        // After a refused first packet the session stays open: flush succeeds and nothing is
        // queued.
        EXPECT_EQ(vorla_decode_session_flush(s), 0u);
        EXPECT_EQ(vorla_decode_session_poll_frame(s, &f, &has), 0u);
        EXPECT_EQ(has, 0u);
        vorla_decode_session_close(s);
    }
}

TEST_F(DecodeSessionApi, PlatformFailuresAnswerDecoderBackend) {
    // The platform's session creation fails once, so this ProRes open returns 13 while the H.264
    // open after it succeeds.
    seams::fail_once("VTDecompressionSessionCreate", -12911);
    EXPECT_EQ(open_status(VORLA_CODEC_PRORES_HQ, 64, 48, 30, {}), 13u);
    vorla_decode_session* s = open_h264();
    vorla_packet in = c_packet(small_h264().packets[0]);
    seams::fail_once("VTDecompressionSessionDecodeFrame", -12909);
    EXPECT_EQ(vorla_decode_session_push_packet(s, &in), 13u);
    // fail_once arms a single failure, so the same packet pushed again decodes with status 0.
    EXPECT_EQ(vorla_decode_session_push_packet(s, &in), 0u) << "a failed push leaves the session usable";
    seams::fail_once("VTDecompressionSessionWaitForAsynchronousFrames", -12911);
    // A failed flush still ends input: the push after it returns 14, the same as after a
    // successful flush.
    EXPECT_EQ(vorla_decode_session_flush(s), 13u);
    vorla_packet later = c_packet(small_h264().packets[1]);
    EXPECT_EQ(vorla_decode_session_push_packet(s, &later), 14u);
    vorla_decode_session_close(s);
}

TEST_F(DecodeSessionApi, CorruptPacketIsDroppedWithoutStatus) {
    vorla_decode_session* s = open_h264();
    // A length-prefixed payload that the decoder cannot use; it is dropped silently, so neither
    // push nor flush reports a status.
    vt::Bytes junk = {0, 0, 0, 4, 0x65, 0xff, 0xff, 0xff};
    vorla_packet bad{0, 0, 0, 1, 1, 0, junk.data(), junk.size()};
    EXPECT_EQ(vorla_decode_session_push_packet(s, &bad), 0u);
    EXPECT_EQ(vorla_decode_session_flush(s), 0u);
    vorla_decode_session_close(s);
}

}  // namespace

VORLA_HANDLE_CONTRACT(decode_session) {
    using vorla::test::ContractRow;
    // Wraps a call so that it runs on a freshly opened H.264 session, which is then closed, and
    // returns the call's status.
    auto on_open = [](auto call) {
        return [call] {
            vorla_decode_session* s = open_h264();
            uint32_t status = call(s);
            vorla_decode_session_close(s);
            return status;
        };
    };
    // Puts a session into the poisoned state: it is flushed, then a fault is injected so the poll
    // returns 12, and the wrapped call then runs on that session.
    auto poisoned = [](auto call) {
        return [call] {
            vorla_decode_session* s = open_h264();
            vorla_decode_session_flush(s);
            vt::inject_fault();
            vorla_frame f{};
            uint8_t has = 0;
            EXPECT_EQ(vorla_decode_session_poll_frame(s, &f, &has), 12u);
            uint32_t status = call(s);
            vorla_decode_session_close(s);
            return status;
        };
    };
    // Pushes the stream's first packet; the expected status depends on the state of the session it
    // runs against.
    auto push = [](vorla_decode_session* s) {
        vorla_packet in = c_packet(small_h264().packets[0]);
        return vorla_decode_session_push_packet(s, &in);
    };
    auto poll = [](vorla_decode_session* s) {
        vorla_frame f{};
        uint8_t has = 0;
        return vorla_decode_session_poll_frame(s, &f, &has);
    };
    auto flush = [](vorla_decode_session* s) { return vorla_decode_session_flush(s); };
    // VP9 opened without a configuration, no key frame pushed yet.
    auto before_key = [](auto call) {
        return [call] {
            vorla_auto_video_decode_config cfg;
            vorla_auto_video_decode_config_new(&cfg, VORLA_CODEC_VP9, 64, 48, 1, 30, nullptr, 0);
            vorla_decode_session* s = nullptr;
            EXPECT_EQ(vorla_decode_session_open(&cfg, &s), 0u);
            uint32_t status = call(s);
            vorla_decode_session_close(s);
            return status;
        };
    };
    auto push_inter = [](vorla_decode_session* s) {
        uint8_t inter[] = {0x86, 0, 0, 0};
        // The keyframe flag is 0, so the session has nothing to take its vpcC from and refuses the
        // packet with status 5.
        vorla_packet in{0, 0, 0, 1, 0, 0, inter, sizeof inter};
        return vorla_decode_session_push_packet(s, &in);
    };
    // Each row gives the handle, the state, the call, a thunk that sets up that state and makes
    // the call, and the status the thunk must return.
    return {
        {"decode_session", "vp9_before_key_frame", "push_inter_frame", before_key(push_inter), 5},
        {"decode_session", "vp9_before_key_frame", "poll", before_key(poll), 0},
        {"decode_session", "vp9_before_key_frame", "flush", before_key(flush), 0},
        {"decode_session", "none", "open_null_cfg",
         [] {
             vorla_decode_session* s = nullptr;
             // A null configuration returns status 1.
             return vorla_decode_session_open(nullptr, &s);
         },
         1},
        {"decode_session", "none", "open_null_out",
         [] {
             vorla_auto_video_decode_config cfg;
             vorla_auto_video_decode_config_new(&cfg, 0, 0, 0, 1, 30, nullptr, 0);
             return vorla_decode_session_open(&cfg, nullptr);
         },
         1},
        {"decode_session", "none", "open_config_null_nonzero",
         [] {
             vorla_auto_video_decode_config cfg;
             // A null configuration pointer with a nonzero length returns status 1 and leaves the
             // out pointer null.
             vorla_auto_video_decode_config_new(&cfg, 0, 0, 0, 1, 30, nullptr, 4);
             vorla_decode_session* s = nullptr;
             uint32_t status = vorla_decode_session_open(&cfg, &s);
             EXPECT_EQ(s, nullptr);
             return status;
         },
         1},
        {"decode_session", "fault", "open",
         [] {
             // The fault is armed before open, so open itself returns 12 and writes no handle.
             vt::inject_fault();
             vorla_auto_video_decode_config cfg;
             vorla_auto_video_decode_config_new(&cfg, 0, 0, 0, 1, 30, nullptr, 0);
             vorla_decode_session* s = nullptr;
             uint32_t status = vorla_decode_session_open(&cfg, &s);
             EXPECT_EQ(s, nullptr);
             return status;
         },
         12},
        {"decode_session", "none", "push_null_session", [] { return vorla_decode_session_push_packet(nullptr, nullptr); }, 1},
        {"decode_session", "open", "push_null_packet",
         on_open([](vorla_decode_session* s) { return vorla_decode_session_push_packet(s, nullptr); }), 1},
        {"decode_session", "open", "push_data_null_nonzero",
         on_open([](vorla_decode_session* s) {
             vorla_packet p{};
             // A null data pointer with a nonzero length returns status 1, even on an open
             // session.
             p.len = 3;
             return vorla_decode_session_push_packet(s, &p);
         }),
         1},
        {"decode_session", "open", "poll_null_out",
         on_open([](vorla_decode_session* s) {
             uint8_t has = 0;
             return vorla_decode_session_poll_frame(s, nullptr, &has);
         }),
         1},
        {"decode_session", "none", "flush_null", [] { return vorla_decode_session_flush(nullptr); }, 1},
        {"decode_session", "flushed", "push", on_open([push, flush](vorla_decode_session* s) {
             // A push after flush returns 14, matching the timing seen in
             // FlushEndsInputAndKeepsQueuedPictures.
             flush(s);
             return push(s);
         }),
         14},
        {"decode_session", "flushed", "flush", on_open([flush](vorla_decode_session* s) {
             flush(s);
             return flush(s);
         }),
         0},
        {"decode_session", "poisoned", "push", poisoned(push), 2},
        {"decode_session", "poisoned", "poll", poisoned(poll), 2},
        {"decode_session", "poisoned", "flush", poisoned(flush), 2},
        {"decode_session", "none", "close_null",
         [] {
             // Closing null does nothing and returns no status; the thunk reports 0 so that the
             // row can still be checked.
             vorla_decode_session_close(nullptr);
             return 0u;
         },
         0},
    };
}
