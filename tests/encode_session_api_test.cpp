// The auto encoder and encode session exports: ownership of open and
// finish (run under ASan, a leak or double free fails), statuses, the file
// an empty or one-frame session writes, packets landing byte-exact, and the
// rows of the shared call x state table.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/videotoolbox_encoder.h"
#include "platform/test_seams.h"
#include "support/fault_hook.h"
#include "support/handle_contract.h"
#include "support/video_frames.h"
#include "vorla/vorla.h"

namespace {

namespace seams = vorla::platform::testing;

// Both sides are even: the "odd size" case in AutoEncoderOpenStatuses uses a width of 63 and
// expects status 6.
constexpr uint32_t kW = 64, kH = 64;

// Builds the config with a 1/30 time base and returns the open handle, which is nullptr when open
// fails. The caller then owns the handle: it must close it or pass it to
// vorla_encode_session_open.
vorla_auto_encoder* open_encoder(uint32_t codec = 0, uint32_t w = kW, uint32_t h = kH) {
    vorla_auto_video_encode_config cfg;
    vorla_auto_video_encode_config_new(&cfg, codec, w, h, 1, 30);
    vorla_auto_encoder* e = nullptr;
    EXPECT_EQ(vorla_auto_encoder_open(&cfg, &e), 0u);
    return e;
}

// The fresh encoder goes straight into session open, which takes it, so only the returned session
// needs closing or finishing.
vorla_encode_session* open_session(uint32_t codec = 0, uint32_t w = kW, uint32_t h = kH) {
    vorla_encode_session* s = nullptr;
    EXPECT_EQ(vorla_encode_session_open(open_encoder(codec, w, h), &s), 0u);
    return s;
}

// After an injected fault, set_bitrate answers 12 and leaves the session poisoned. From then on,
// write_frame, set_bitrate and finish answer 2, as the contract rows show. The caller still owns
// the session and must close or finish it.
vorla_encode_session* poisoned_session() {
    vorla_encode_session* s = open_session();
    vt::inject_fault();
    EXPECT_EQ(vorla_encode_session_set_bitrate(s, 1), 12u);
    return s;
}

// A function-local static, so the three-frame 64x64 clip is made once and shared by every test
// that calls cpu_frame.
const vt::Nv12Clip& clip64() {
    static const vt::Nv12Clip clip = vt::make_nv12_clip(kW, kH, 3);
    return clip;
}

// Value-initialised, so storage and the surface fields stay zero and the frame is read from data.
// len is one whole NV12 frame, which FrameStatuses shortens or clears to get status 5.
vorla_video_frame cpu_frame(size_t i, int64_t pts) {
    vorla_video_frame f{};
    f.pts = pts;
    f.duration = 1;
    f.width = kW;
    f.height = kH;
    f.data = clip64().frame(i);
    f.len = clip64().frame_size();
    return f;
}

class EncodeSessionApi : public ::testing::Test {
protected:
    // Reset on both sides, so a fail_once armed but not consumed in one test cannot fire in the
    // next.
    void SetUp() override { seams::reset_seams(); }
    void TearDown() override { seams::reset_seams(); }
};

TEST_F(EncodeSessionApi, ConfigurationConstructorsWriteEveryField) {
    vorla_auto_video_encode_config cfg;
    // Filling every byte with 0xAB makes any field the constructor skips show up as nonzero,
    // reserved ones included.
    std::memset(&cfg, 0xAB, sizeof cfg);
    EXPECT_EQ(vorla_auto_video_encode_config_h264(&cfg, 640, 480, 1001, 30000), &cfg);
    EXPECT_EQ(cfg.codec, 0u);
    EXPECT_EQ(cfg.width, 640u);
    EXPECT_EQ(cfg.time_base.time_base_num, 1001u);
    EXPECT_EQ(cfg.time_base.time_base_den, 30000u);
    EXPECT_EQ(cfg.bitrate, 0u);
    EXPECT_EQ(cfg.option_flag, 0u);
    EXPECT_EQ(cfg.device_kind, 0u);
    EXPECT_EQ(cfg.device_handle, 0u);
    EXPECT_EQ(cfg.device_value, 0u);
    EXPECT_EQ(cfg.keyframe_interval, 1u);
    EXPECT_EQ(cfg.reserved_flag, 0u);
    EXPECT_EQ(cfg.reserved_a | cfg.reserved_b, 0u);
    // The general constructor with codec 16, 64x32 and a 1/25 time base still sets
    // keyframe_interval to 1.
    EXPECT_EQ(vorla_auto_video_encode_config_new(&cfg, 16, 64, 32, 1, 25), &cfg);
    EXPECT_EQ(cfg.codec, 16u);
    EXPECT_EQ(cfg.keyframe_interval, 1u);
}

TEST_F(EncodeSessionApi, AutoEncoderOpenStatuses) {
    struct Case {
        const char* name;
        uint32_t codec, w, h, den, device_kind;
        uint64_t device_handle;
        uint8_t option_flag;
        uint32_t expected;
    } cases[] = {
        {"H.264", 0, kW, kH, 30, 0, 0, 0, 0},
        {"codec 256 is H.264", 256, kW, kH, 30, 0, 0, 0, 0},
        {"device kind 2 without a handle", 0, kW, kH, 30, 2, 0, 0, 0},
        {"device kind 6", 0, kW, kH, 30, 6, 0, 0, 1},
        {"AV1", 2, kW, kH, 30, 0, 0, 0, 4},
        {"option flag", 0, kW, kH, 30, 0, 0, 1, 4},
        {"width 0", 0, 0, kH, 30, 0, 0, 0, 5},
        {"denominator 0", 0, kW, kH, 0, 0, 0, 0, 5},
        {"odd size", 0, 63, kH, 30, 0, 0, 0, 6},
    };
    for (const auto& c : cases) {
        vorla_auto_video_encode_config cfg;
        vorla_auto_video_encode_config_new(&cfg, c.codec, c.w, c.h, 1, c.den);
        cfg.device_kind = c.device_kind;
        cfg.device_handle = c.device_handle;
        cfg.option_flag = c.option_flag;
        // e starts as a bogus non-null pointer, so the next check proves open writes nullptr on
        // every failure and a real handle on status 0.
        vorla_auto_encoder* e = reinterpret_cast<vorla_auto_encoder*>(&cfg);
        EXPECT_EQ(vorla_auto_encoder_open(&cfg, &e), c.expected) << c.name;
        EXPECT_EQ(e != nullptr, c.expected == 0) << c.name;
        // Runs on failures too, where e is nullptr; the close_null contract row covers that call.
        vorla_auto_encoder_close(e);
    }
    // A valid H.264 config with a fault injected: open answers 12 and still writes nullptr.
    vt::inject_fault();
    vorla_auto_video_encode_config cfg;
    vorla_auto_encoder* e = nullptr;
    EXPECT_EQ(vorla_auto_encoder_open(vorla_auto_video_encode_config_h264(&cfg, kW, kH, 1, 30), &e), 12u);
    EXPECT_EQ(e, nullptr);
}

TEST_F(EncodeSessionApi, OpenTakesTheEncoderOnlyWithBothPointers) {
    vorla_auto_encoder* e = open_encoder();
    // With no out pointer the call answers 1 and does not take the encoder.
    EXPECT_EQ(vorla_encode_session_open(e, nullptr), 1u);
    // s is preset to a non-null value so the next check can see it was left alone.
    vorla_encode_session* s = reinterpret_cast<vorla_encode_session*>(e);
    EXPECT_EQ(vorla_encode_session_open(nullptr, &s), 1u);
    EXPECT_NE(s, nullptr) << "*out untouched on a NULL encoder";
    // Still the caller's: it must be closed.
    vorla_auto_encoder_close(e);

    // A caught fault: the encoder is freed all the same (ASan checks).
    e = open_encoder();
    vt::inject_fault();
    s = nullptr;
    // e is not closed after this: session open freed it despite the fault, so closing it would be
    // a double free under ASan.
    EXPECT_EQ(vorla_encode_session_open(e, &s), 12u);
    EXPECT_EQ(s, nullptr);

    // On success the session owns the encoder, so closing the session releases both.
    EXPECT_EQ(vorla_encode_session_open(open_encoder(), &s), 0u);
    ASSERT_NE(s, nullptr);
    vorla_encode_session_close(s);
}

TEST_F(EncodeSessionApi, FinishOwnership) {
    // A non-null data pointer and a length of 77 let each case below tell untouched outputs from
    // written ones.
    uint8_t sentinel = 0;
    uint8_t* data = &sentinel;
    size_t len = 77;
    vorla_encode_session* s = open_session();
    // Each null argument answers 1 and leaves the session open, as the write below and the close
    // after it show.
    EXPECT_EQ(vorla_encode_session_finish(s, &data, nullptr), 1u);
    EXPECT_EQ(vorla_encode_session_finish(s, nullptr, &len), 1u);
    EXPECT_EQ(vorla_encode_session_finish(nullptr, &data, &len), 1u);
    // The session is still open and usable.
    auto f = cpu_frame(0, 0);
    EXPECT_EQ(vorla_encode_session_write_frame(s, &f), 0u);
    vorla_encode_session_close(s);

    // Finish right after open: the writer wrote nothing.
    s = open_session();
    // finish consumes the session even on success, so it is not closed afterwards.
    EXPECT_EQ(vorla_encode_session_finish(s, &data, &len), 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);

    // A poisoned session is freed and answers 2; the outputs stay.
    data = &sentinel;
    len = 77;
    EXPECT_EQ(vorla_encode_session_finish(poisoned_session(), &data, &len), 2u);
    EXPECT_EQ(data, &sentinel);
    EXPECT_EQ(len, 77u);

    // A failing flush: freed, the encoder status, outputs untouched.
    s = open_session();
    EXPECT_EQ(vorla_encode_session_write_frame(s, &f), 0u);
    // The flush call fails once with that code, which finish reports as 6 after freeing the
    // session.
    seams::fail_once("VTCompressionSessionCompleteFrames", -12912);
    EXPECT_EQ(vorla_encode_session_finish(s, &data, &len), 6u);
    EXPECT_EQ(data, &sentinel);

    // A fault inside finish: freed, 12.
    s = open_session();
    // The fault lands inside finish: it answers 12, frees the session and leaves data as it was.
    vt::inject_fault();
    EXPECT_EQ(vorla_encode_session_finish(s, &data, &len), 12u);
    EXPECT_EQ(data, &sentinel);
}

// Encoders asked for what they complain about or refuse (a bit rate of 1,
// below their 1 kbit/s resolution and taken as 1 kbit/s; the smallest
// pictures, a 256:1 picture, 1000 frames a second at 2 Gbit/s): each of
// libx264, libx265 and prores_ks keeps off standard error, whatever its
// answer.
TEST_F(EncodeSessionApi, EncodersKeepOffStderr) {
    struct Case {
        const char* name;
        uint32_t codec, w, h, bitrate, keyframe_interval, den;
        uint32_t write_status;
    } cases[] = {
        {"h264_16x16_1bps", VORLA_CODEC_H264, 16, 16, 1, 1000, 30, 0},
        {"h264_1000fps", VORLA_CODEC_H264, 64, 64, 0, 10, 1000, 0},
        {"h264_4096x16", VORLA_CODEC_H264, 4096, 16, 0, 1, 30, 0},
        {"hevc_16x16_1bps", VORLA_CODEC_HEVC, 16, 16, 1, 1000, 30, 0},
        {"hevc_18x18", VORLA_CODEC_HEVC, 18, 18, 0, 10, 30, 0},
        {"hevc_4096x16_1000fps_2gbps", VORLA_CODEC_HEVC, 4096, 16, 2000000000, 1, 1000, 6},  // libx265 refuses
        {"prores_16x16", VORLA_CODEC_PRORES_HQ, 16, 16, 0, 1, 30, 0},
    };
    for (const auto& c : cases) {
        // Made per case because each case has its own size.
        vt::Nv12Clip clip = vt::make_nv12_clip(c.w, c.h, 3);
        ::testing::internal::CaptureStderr();
        vorla_auto_video_encode_config cfg;
        vorla_auto_video_encode_config_new(&cfg, c.codec, c.w, c.h, 1, c.den);
        cfg.bitrate = c.bitrate;
        cfg.keyframe_interval = c.keyframe_interval;
        vorla_auto_encoder* e = nullptr;
        // Every case must still open, whatever the encoder later thinks of the settings.
        EXPECT_EQ(vorla_auto_encoder_open(&cfg, &e), 0u) << c.name;
        vorla_encode_session* s = nullptr;
        EXPECT_EQ(vorla_encode_session_open(e, &s), 0u) << c.name;
        // Guarded by s so a failed session open skips the writes instead of passing a null
        // session.
        for (size_t i = 0; s && i < clip.frames; ++i) {
            vorla_video_frame f{};
            f.pts = int64_t(i);
            f.duration = 1;
            f.width = c.w;
            f.height = c.h;
            f.data = clip.frame(i);
            f.len = clip.frame_size();
            // For the libx265 case every write answers 6, yet the finish below is still expected
            // to answer 0.
            EXPECT_EQ(vorla_encode_session_write_frame(s, &f), c.write_status) << c.name << " frame " << i;
        }
        uint8_t* data = nullptr;
        size_t len = 0;
        if (s) {
            EXPECT_EQ(vorla_encode_session_finish(s, &data, &len), 0u) << c.name;
        }
        // Runs even when s was never opened; data is then nullptr with len 0.
        vorla_buffer_free(data, len);
        // Any text the encoders printed while the stream was captured fails the case.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    }
}

TEST_F(EncodeSessionApi, OneFrameIsAnInitSegmentAndOneFragment) {
    vorla_encode_session* s = open_session();
    auto f = cpu_frame(0, 0);
    ASSERT_EQ(vorla_encode_session_write_frame(s, &f), 0u);
    uint8_t* data = nullptr;
    size_t len = 0;
    ASSERT_EQ(vorla_encode_session_finish(s, &data, &len), 0u);
    std::vector<std::string> top;
    // Walks top-level boxes: a 32-bit big-endian size at pos, then a four-character type, stopping
    // once fewer than 8 bytes remain.
    for (size_t pos = 0; pos + 8 <= len;) {
        uint32_t size = uint32_t(data[pos]) << 24 | uint32_t(data[pos + 1]) << 16 | uint32_t(data[pos + 2]) << 8 |
                        data[pos + 3];
        top.emplace_back(reinterpret_cast<const char*>(data + pos + 4), 4);
        // A size below 8 would stall or reverse pos; this includes a size of 1, which marks a
        // 64-bit size that this walk does not read.
        ASSERT_GE(size, 8u);
        pos += size;
    }
    // An init segment of ftyp and moov, then a single fragment of moof and mdat for the one frame.
    EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
    std::string bytes(reinterpret_cast<const char*>(data), len);
    // The H.264 decoder configuration box must appear somewhere in the file.
    EXPECT_NE(bytes.find("avcC"), std::string::npos);
    vorla_buffer_free(data, len);
}

TEST_F(EncodeSessionApi, FrameStatuses) {
    vorla_encode_session* s = open_session();
    auto base = cpu_frame(0, 0);
    struct Case {
        const char* name;
        // The case lambdas capture nothing, so they convert to this plain function pointer.
        void (*change)(vorla_video_frame&);
        uint32_t expected;
    } cases[] = {
        {"NULL data with a length", [](vorla_video_frame& f) { f.data = nullptr; }, 1},
        {"surface kind 7", [](vorla_video_frame& f) { f.storage = 1, f.surface_kind = 7, f.surface_handle = 1; }, 1},
        {"surface kind 3 without a handle", [](vorla_video_frame& f) { f.storage = 1, f.surface_kind = 3; }, 1},
        {"surface kind 5 without its second handle",
         [](vorla_video_frame& f) { f.storage = 1, f.surface_kind = 5, f.surface_handle = 1; }, 1},
        {"surface kind 6, no handles", [](vorla_video_frame& f) { f.storage = 1, f.surface_kind = 6; }, 4},
        {"empty frame", [](vorla_video_frame& f) { f.data = nullptr, f.len = 0; }, 5},
        {"one byte short", [](vorla_video_frame& f) { f.len -= 1; }, 5},
        {"other height", [](vorla_video_frame& f) { f.height = 32; }, 5},
        {"a good frame after all that", [](vorla_video_frame&) {}, 0},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of base, so changes never stack. The one session
        // takes every rejection and still accepts the last frame.
        vorla_video_frame f = base;
        c.change(f);
        EXPECT_EQ(vorla_encode_session_write_frame(s, &f), c.expected) << c.name;
    }
    seams::fail_once("VTCompressionSessionEncodeFrame", -12912);
    auto f = cpu_frame(1, 1);
    // The failure armed for the next encode call surfaces as 6.
    EXPECT_EQ(vorla_encode_session_write_frame(s, &f), 6u);
    // set_bitrate answers 4 here, as it does on a freshly opened session in the contract rows.
    EXPECT_EQ(vorla_encode_session_set_bitrate(s, 2000000), 4u);
    // The same frame now goes through: a failed encode does not poison the session.
    EXPECT_EQ(vorla_encode_session_write_frame(s, &f), 0u);
    vorla_encode_session_close(s);  // frames written, nothing handed out
}

// Packets whose first unit is 256..511 bytes long start 00 00 01 xx: the
// writer must still take them as length-prefixed and store them unchanged.
TEST_F(EncodeSessionApi, PacketsLandByteExact) {
    auto clip = vt::make_nv12_clip(40, 32, 30);  // intra frames of about 330 bytes
    vorla::VideoEncoderConfig c;
    c.codec = vorla::CodecId::H264;
    c.width = clip.width;
    c.height = clip.height;
    c.time_base = {1, 30};
    c.keyframe_interval = 1;
    // std::get throws if the result holds the other alternative, which ends the test.
    auto made = vorla::create_video_encoder(c);
    auto& encoder = std::get<std::unique_ptr<vorla::VideoEncoder>>(made);
    std::vector<std::string> expected;
    size_t first_unit_256_511 = 0;
    for (size_t i = 0; i < clip.frames; ++i) {
        vorla::VideoFrame f;
        f.pts = int64_t(i);
        f.width = clip.width;
        f.height = clip.height;
        f.payload = vorla::SharedBytes::copy(clip.frame(i), clip.frame_size());
        ASSERT_EQ(encoder->send_frame(f), vorla::kCodecOk);
    }
    ASSERT_EQ(encoder->flush(), vorla::kCodecOk);
    // Drains packets after the flush until receive_packet returns no item.
    while (auto out = encoder->receive_packet().item) {
        const uint8_t* p = out->payload.data();
        // The first four bytes read as a big-endian length. For example, 330 is 0x0000014A, stored
        // as 00 00 01 4A, which also looks like a three-byte start code.
        uint32_t first = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        if (first >= 256 && first <= 511) ++first_unit_256_511;
        // The expected list holds one MD5 per packet, in output order.
        expected.push_back(vt::md5_hex(p, out->payload.size()));
    }
    ASSERT_GT(first_unit_256_511, 0u) << "the clip must give such packets";

    vorla_auto_video_encode_config cfg;
    // Same size and 1/30 time base as the direct encoder. The h264 constructor sets
    // keyframe_interval to 1, matching c above.
    vorla_auto_video_encode_config_h264(&cfg, clip.width, clip.height, 1, 30);
    vorla_auto_encoder* e = nullptr;
    ASSERT_EQ(vorla_auto_encoder_open(&cfg, &e), 0u);
    vorla_encode_session* s = nullptr;
    ASSERT_EQ(vorla_encode_session_open(e, &s), 0u);
    for (size_t i = 0; i < clip.frames; ++i) {
        vorla_video_frame f{};
        f.pts = int64_t(i);
        f.width = clip.width;
        f.height = clip.height;
        f.data = clip.frame(i);
        f.len = clip.frame_size();
        ASSERT_EQ(vorla_encode_session_write_frame(s, &f), 0u);
    }
    uint8_t* data = nullptr;
    size_t len = 0;
    ASSERT_EQ(vorla_encode_session_finish(s, &data, &len), 0u);
    vt::TempDir dir;
    // Written out so ffprobe can read the packets back from disk.
    vt::write_file(dir.path("out.mp4"), vt::Bytes(data, data + len));
    vorla_buffer_free(data, len);
    std::vector<std::string> in_file;
    for (const auto& p : vt::ffprobe_packets(dir.path("out.mp4"))) in_file.push_back(p.hash);
    // Packet for packet, the file must hold exactly what the encoder emitted, in the same order.
    EXPECT_EQ(in_file, expected);
}

}  // namespace

// Each row gives the handle, its state and the call, plus a lambda that performs the call and
// returns its status, and the status that lambda must return.
VORLA_HANDLE_CONTRACT(auto_encoder) {
    using vorla::test::ContractRow;
    return {
        {"auto_encoder", "none", "open_null_cfg",
         [] {
             vorla_auto_encoder* e = nullptr;
             // A null config answers 1.
             return vorla_auto_encoder_open(nullptr, &e);
         },
         1},
        {"auto_encoder", "none", "open_null_out",
         [] {
             vorla_auto_video_encode_config cfg;
             return vorla_auto_encoder_open(vorla_auto_video_encode_config_h264(&cfg, kW, kH, 1, 30), nullptr);
         },
         1},
        {"auto_encoder", "none", "close_null",
         [] {
             // Closing null must not crash; the row itself supplies the 0.
             vorla_auto_encoder_close(nullptr);
             return 0u;
         },
         0},
        {"auto_encoder", "fault", "open_then_usable",
         [] {
             vt::inject_fault();
             vorla_auto_video_encode_config cfg;
             vorla_auto_encoder* e = nullptr;
             uint32_t s = vorla_auto_encoder_open(vorla_auto_video_encode_config_h264(&cfg, kW, kH, 1, 30), &e);
             EXPECT_EQ(e, nullptr);
             // A second open with the same cfg answers 0, so the injected fault only affected the
             // first open.
             EXPECT_EQ(vorla_auto_encoder_open(&cfg, &e), 0u);
             vorla_auto_encoder_close(e);
             return s;
         },
         12},
    };
}

VORLA_HANDLE_CONTRACT(encode_session) {
    using vorla::test::ContractRow;
    // The frame is captured by value, so each row built from it carries its own copy and runs on
    // its own fresh session.
    auto frame_call = [](vorla_video_frame f) {
        return [f] {
            vorla_encode_session* s = open_session();
            uint32_t status = vorla_encode_session_write_frame(s, &f);
            vorla_encode_session_close(s);
            return status;
        };
    };
    vorla_video_frame null_data{};
    // A null data pointer with a nonzero length answers 1.
    null_data.len = 1;
    return {
        {"encode_session", "none", "open_null_encoder",
         [] {
             vorla_encode_session* s = nullptr;
             return vorla_encode_session_open(nullptr, &s);
         },
         1},
        {"encode_session", "writing", "write_null_frame",
         [] {
             vorla_encode_session* s = open_session();
             // A null frame answers 1 and leaves the session for the caller to close.
             uint32_t status = vorla_encode_session_write_frame(s, nullptr);
             vorla_encode_session_close(s);
             return status;
         },
         1},
        {"encode_session", "none", "write_null_session",
         [] {
             vorla_video_frame f{};
             return vorla_encode_session_write_frame(nullptr, &f);
         },
         1},
        {"encode_session", "writing", "write_null_nonzero", frame_call(null_data), 1},
        {"encode_session", "writing", "set_bitrate", [] {
             vorla_encode_session* s = open_session();
             // Status 4 on an open, healthy session, as at the end of FrameStatuses.
             uint32_t status = vorla_encode_session_set_bitrate(s, 1000000);
             vorla_encode_session_close(s);
             return status;
         },
         4},
        {"encode_session", "none", "set_bitrate_null", [] { return vorla_encode_session_set_bitrate(nullptr, 1); }, 1},
        {"encode_session", "writing", "finish_null_len",
         [] {
             vorla_encode_session* s = open_session();
             uint8_t* d = nullptr;
             // Finish with a null length answers 1 without consuming the session, so it is closed
             // here.
             uint32_t status = vorla_encode_session_finish(s, &d, nullptr);
             vorla_encode_session_close(s);
             return status;
         },
         1},
        {"encode_session", "poisoned", "write_frame",
         [] {
             vorla_encode_session* s = poisoned_session();
             vorla_video_frame f{};
             // Even an all-zero frame answers 2 once the session is poisoned.
             uint32_t status = vorla_encode_session_write_frame(s, &f);
             vorla_encode_session_close(s);
             return status;
         },
         2},
        {"encode_session", "poisoned", "set_bitrate",
         [] {
             vorla_encode_session* s = poisoned_session();
             uint32_t status = vorla_encode_session_set_bitrate(s, 1);
             vorla_encode_session_close(s);
             return status;
         },
         2},
        {"encode_session", "poisoned", "finish",
         [] {
             uint8_t* d = nullptr;
             size_t n = 0;
             // No close: finish frees the poisoned session while answering 2.
             return vorla_encode_session_finish(poisoned_session(), &d, &n);
         },
         2},
        {"encode_session", "fault", "write_frame",
         [] {
             vorla_encode_session* s = open_session();
             // The injected fault makes this write of an all-zero frame answer 12.
             vt::inject_fault();
             vorla_video_frame f{};
             uint32_t status = vorla_encode_session_write_frame(s, &f);
             vorla_encode_session_close(s);
             return status;
         },
         12},
        {"encode_session", "none", "close_null",
         [] {
             // Closing a null session must not crash.
             vorla_encode_session_close(nullptr);
             return 0u;
         },
         0},
    };
}
