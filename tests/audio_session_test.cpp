// The audio encode and decode sessions' exports: argument checks in their
// order, the encoder status table through a fake backend, the software Opus
// table through real libopus errors, the Opus codec's frame-size rules, and
// the handles' rows of the shared call x state table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/backends.h"
#include "ffi/pipeline.h"
#include "support/fault_hook.h"
#include "support/handle_contract.h"
#include "vorla/vorla.h"

using vorla::CodecError;
using vorla::CodecOutput;
using vorla::CodecResult;

namespace {

// An AudioEncoder whose every operation answers the error it is given.
struct FakeEncoder final : vorla::AudioEncoder {
    // An empty result means success, so a default FakeEncoder accepts everything. Once set, each
    // operation returns this same error.
    CodecResult error;
    // The default stream is AAC stereo at 44100 Hz with time base 1/44100, so stream_info sees an
    // audio stream unless a test replaces it.
    vorla::StreamInfo info = vorla::StreamInfo::audio(vorla::CodecId::Aac, 2, 0, 44100, {1, 44100}, {});
    const vorla::StreamInfo& stream_info() override { return info; }
    CodecResult send_frame(const vorla::PcmFrame&) override { return error; }
    CodecOutput<vorla::Packet> receive_packet() override {
        // With an error set, the poll fails with it. Otherwise it reports that no packet is ready,
        // so the fake never produces data.
        return error ? CodecOutput<vorla::Packet>::failed(*error) : CodecOutput<vorla::Packet>::none();
    }
    CodecResult flush() override { return error; }
};

// Consumed by the next take_test_audio_encoder call. Moving out of it leaves it empty, so each
// fake serves only one open.
std::unique_ptr<vorla::AudioEncoder> g_next_encoder;

}  // namespace

namespace vorla::testing {
// The AAC session opened by open_fake gets its encoder from here, which is what lets the status
// table below drive the session through a fake. The config is ignored.
std::unique_ptr<AudioEncoder> take_test_audio_encoder(const AudioEncoderConfig&) {
    return std::move(g_next_encoder);
}
}  // namespace vorla::testing

namespace {

// The fake must be stored before the open that takes it. The constructor forces stereo, so the
// channel argument 1 does not matter.
vorla_audio_encode_session* open_fake(std::unique_ptr<FakeEncoder> fake) {
    g_next_encoder = std::move(fake);
    vorla_audio_encode_config cfg;
    vorla_audio_encode_config_aac(&cfg, 44100, 1, 44100);
    vorla_audio_encode_session* s = nullptr;
    EXPECT_EQ(vorla_audio_encoder_open(&cfg, &s), 0u);
    return s;
}

// The defaults describe 48 kHz stereo with a 1/50 s frame, which is 960 samples per channel.
// bitrate is written after the constructor so callers can override it.
vorla_audio_encode_session* open_opus(uint64_t num = 1, uint32_t den = 50, uint32_t rate = 48000,
                                      uint16_t channels = 2, uint32_t bitrate = 0) {
    vorla_audio_encode_config cfg;
    vorla_audio_encode_config_opus(&cfg, rate, channels, num, den);
    cfg.bitrate = bitrate;
    vorla_audio_encode_session* s = nullptr;
    EXPECT_EQ(vorla_audio_encoder_open(&cfg, &s), 0u);
    return s;
}

// The default maximum frame is 120/1000 s, which at 48 kHz is 5760 samples per channel.
vorla_audio_decode_session* open_decoder(uint64_t num = 120, uint32_t den = 1000) {
    vorla_audio_decode_config cfg;
    vorla_audio_decode_config_opus(&cfg, 48000, 2, num, den);
    vorla_audio_decode_session* s = nullptr;
    EXPECT_EQ(vorla_audio_decode_session_open(&cfg, &s), 0u);
    return s;
}

// Interleaved float PCM set to 0.25 in format 2, 4 bytes per sample. frame.data points into
// samples, so a Pcm must outlive the calls that use its frame and must not be copied.
struct Pcm {
    std::vector<float> samples;
    vorla_frame frame{};
    Pcm(uint32_t rate, uint32_t channels, size_t frames, int64_t pts = 0)
        : samples(frames * channels, 0.25f) {
        frame.pts = pts;
        frame.duration = int64_t(frames);
        frame.sample_rate = rate;
        frame.channels = channels;
        frame.format = 2;
        frame.data = reinterpret_cast<uint8_t*>(samples.data());
        frame.len = samples.size() * 4;
    }
};

// ---- the encoder table through every export that maps a CodecError ----

struct EncoderErrorCase {
    const char* name;
    CodecError error;
    uint32_t status;
};

void PrintTo(const EncoderErrorCase& c, std::ostream* os) { *os << c.name; }

class AudioEncodeSessionErrors : public ::testing::TestWithParam<EncoderErrorCase> {};

// One CodecError must map to the same status through push, poll and flush alike.
TEST_P(AudioEncodeSessionErrors, MapThroughTheEncoderTable) {
    const auto& c = GetParam();
    auto fake = std::make_unique<FakeEncoder>();
    fake->error = c.error;
    vorla_audio_encode_session* s = open_fake(std::move(fake));
    Pcm pcm(44100, 2, 16);
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &pcm.frame), c.status);
    vorla_pipeline_ffi_packet p;
    // Filling the packet with 0x5A shows that a failed poll still zeroes it, rather than leaving
    // stale bytes.
    memset(&p, 0x5A, sizeof p);
    uint8_t has = 9;
    EXPECT_EQ(vorla_audio_encode_session_poll_packet(s, &p, &has), c.status);
    EXPECT_EQ(has, 0);  // cleared before the poll, kept on failure
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.pts, 0);
    EXPECT_EQ(vorla_audio_encode_session_flush(s), c.status);
    vorla_audio_encode_session_close(s);
}

// The encoder table: Unsupported 4, NoBackend 3, InvalidInput 5, Backend 6, Closed 7.
INSTANTIATE_TEST_SUITE_P(
    Table, AudioEncodeSessionErrors,
    ::testing::Values(EncoderErrorCase{"Unsupported", CodecError::Unsupported, 4},
                      EncoderErrorCase{"NoBackend", CodecError::NoBackend, 3},
                      EncoderErrorCase{"InvalidInput", CodecError::InvalidInput, 5},
                      EncoderErrorCase{"Backend", CodecError::Backend, 6},
                      EncoderErrorCase{"Closed", CodecError::Closed, 7}),
    [](const auto& info) { return std::string(info.param.name); });

// A video stream from an audio session answers 11, yet still fills the audio fields with a preset:
// codec 4 and zeros, with stream_tag left alone.
TEST(AudioEncodeSession, NonAudioStreamAnswers11WithThePreset) {
    auto fake = std::make_unique<FakeEncoder>();
    fake->info = vorla::StreamInfo::video(vorla::CodecId::H264, 0, {1, 90000}, 64, 48, {});
    vorla_audio_encode_session* s = open_fake(std::move(fake));
    vorla_pipeline_ffi_stream_info info;
    memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(vorla_audio_encode_session_stream_info(s, &info), 11u);
    EXPECT_EQ(info.codec, 4u);
    EXPECT_EQ(info.time_base.time_base_num, 0u);
    EXPECT_EQ(info.time_base.time_base_den, 0u);
    EXPECT_EQ(info.sample_rate, 0u);
    EXPECT_EQ(info.channels, 0u);
    EXPECT_EQ(info.config, nullptr);
    EXPECT_EQ(info.config_len, 0u);
    EXPECT_EQ(info.stream_tag, 0x5A5A5A5Au);  // not touched by the preset
    vorla_audio_encode_session_close(s);
}

// ---- opening ----

struct OpenCase {
    const char* name;
    uint32_t codec;
    uint32_t sample_format;
    uint32_t rate;
    uint16_t channels;
    uint64_t num;
    uint32_t den;
    uint32_t status;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class AudioEncoderOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(AudioEncoderOpen, Answers) {
    const auto& c = GetParam();
    vorla_audio_encode_config cfg{};
    cfg.codec = c.codec;
    cfg.sample_format = c.sample_format;
    cfg.sample_rate = c.rate;
    cfg.channels = c.channels;
    cfg.fraction = {c.num, c.den};
    // s starts as a non-null value, so the test shows that a failed open writes nullptr. Close
    // must then accept that nullptr.
    vorla_audio_encode_session* s = reinterpret_cast<vorla_audio_encode_session*>(&cfg);
    EXPECT_EQ(vorla_audio_encoder_open(&cfg, &s), c.status);
    EXPECT_EQ(s == nullptr, c.status != 0);
    vorla_audio_encode_session_close(s);
}

// For Opus the frame size is rate × num / den samples. 48000/7 is not whole, and 48000/100000
// rounds to 0. 2^60 × 48000 overflows. 44740 × 48000 = 2,147,520,000 exceeds 2^31 − 1, while 44739
// × 48000 = 2,147,472,000 fits. libopus refusals answer 6.
INSTANTIATE_TEST_SUITE_P(
    Configs, AudioEncoderOpen,
    ::testing::Values(OpenCase{"aac", 4, 2, 44100, 2, 1, 44100, 0},
                      OpenCase{"opus_20ms", 5, 2, 48000, 2, 1, 50, 0},
                      OpenCase{"opus_20_of_1000", 5, 2, 48000, 1, 20, 1000, 0},
                      OpenCase{"codec_260", 260, 2, 48000, 2, 1, 50, 4},
                      OpenCase{"codec_mp3", 6, 2, 48000, 2, 1, 50, 4},
                      OpenCase{"opus_format_1", 5, 1, 48000, 2, 1, 50, 4},
                      OpenCase{"aac_rate_0", 4, 2, 0, 2, 1, 44100, 5},
                      OpenCase{"opus_channels_0", 5, 2, 48000, 0, 1, 50, 5},
                      OpenCase{"aac_den_0", 4, 2, 44100, 2, 1, 0, 5},
                      OpenCase{"opus_seventh", 5, 2, 48000, 2, 1, 7, 5},
                      OpenCase{"opus_den_0", 5, 2, 48000, 2, 1, 0, 5},
                      OpenCase{"opus_frame_size_0", 5, 2, 48000, 2, 1, 100000, 5},
                      OpenCase{"opus_product_overflows", 5, 2, 48000, 2, uint64_t(1) << 60, 1, 5},
                      OpenCase{"opus_frame_size_2_31", 5, 2, 48000, 2, 44740, 1, 5},
                      // Valid, huge frame: nothing is reserved for it at open.
                      OpenCase{"opus_huge_frame", 5, 2, 48000, 2, 44739, 1, 0},
                      OpenCase{"opus_rate_libopus_refuses", 5, 2, 44100, 2, 1, 50, 6},
                      OpenCase{"opus_three_channels", 5, 2, 48000, 3, 1, 50, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioEncodeSession, ConfigConstructors) {
    vorla_audio_encode_config cfg;
    // Filling with 0xFF shows that each checked field was written by the constructor.
    memset(&cfg, 0xFF, sizeof cfg);
    EXPECT_EQ(vorla_audio_encode_config_aac(&cfg, 44100, 1, 1000), &cfg);
    EXPECT_EQ(cfg.codec, 4u);
    EXPECT_EQ(cfg.channels, 2u);  // always stereo
    EXPECT_EQ(cfg.sample_format, 2u);
    EXPECT_EQ(cfg.bitrate, 0u);
    EXPECT_EQ(cfg.fraction.time_base_den, 1000u);
    EXPECT_EQ(vorla_audio_encode_config_opus(&cfg, 48000, 1, 20, 1000), &cfg);
    EXPECT_EQ(cfg.codec, 5u);
    EXPECT_EQ(cfg.channels, 1u);
    EXPECT_EQ(cfg.fraction.time_base_num, 20u);
    vorla_audio_decode_config d;
    EXPECT_EQ(vorla_audio_decode_config_opus(&d, 24000, 1, 60, 1000), &d);
    EXPECT_EQ(d.codec, 5u);
    EXPECT_EQ(d.sample_rate, 24000u);
}

TEST(AudioEncodeSession, PushChecksFormatBeforeBytes) {
    vorla_audio_encode_session* s = open_opus();
    vorla_frame f{};
    // With format 1, a non-zero len and null data, the answer is 4, so the format is rejected
    // before the missing bytes. With format 2 the same frame answers 1.
    f.format = 1;
    f.len = 8;
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &f), 4u);
    f.format = 2;
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &f), 1u);
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, nullptr), 1u);
    vorla_pipeline_ffi_packet p;
    memset(&p, 0x5A, sizeof p);
    uint8_t has = 1;
    EXPECT_EQ(vorla_audio_encode_session_poll_packet(s, &p, &has), 0u);
    EXPECT_EQ(has, 0);
    const vorla_pipeline_ffi_packet zero{};
    // 26 bytes from pts cover pts, dts, duration, keyframe and discard, per the layout pinned in
    // abi_c11.c. An empty poll must zero all of them.
    EXPECT_EQ(memcmp(&p.pts, &zero.pts, 26), 0);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.len, 0u);
    vorla_audio_encode_session_close(s);
}

// The Opus encoder wants exactly one frame per push; refusals keep nothing.
TEST(AudioEncodeSession, OpusFrameRules) {
    // The 4e9 bitrate is accepted at open. The open uses 960-sample stereo frames at 48 kHz, so a
    // frame with any of those three values different is refused with 5.
    vorla_audio_encode_session* s = open_opus(1, 50, 48000, 2, 4000000000u);
    Pcm half(48000, 2, 480);
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &half.frame), 5u);
    Pcm other_rate(44100, 2, 960);
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &other_rate.frame), 5u);
    Pcm mono(48000, 1, 960);
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &mono.frame), 5u);
    Pcm full(48000, 2, 960, 4242);
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &full.frame), 0u);
    EXPECT_EQ(vorla_audio_encode_session_flush(s), 0u);
    // After a flush the session answers 7 to pushes, but the packet encoded before the flush can
    // still be polled.
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &full.frame), 7u);
    vorla_pipeline_ffi_packet p{};
    uint8_t has = 0;
    EXPECT_EQ(vorla_audio_encode_session_poll_packet(s, &p, &has), 0u);
    ASSERT_EQ(has, 1);  // the packet made before the flush
    EXPECT_EQ(p.pts, 4242);
    EXPECT_EQ(p.dts, 4242);
    EXPECT_EQ(p.duration, 960);
    EXPECT_GT(p.len, 0u);
    vorla_pipeline_ffi_packet_free(&p);
    EXPECT_EQ(vorla_audio_encode_session_poll_packet(s, &p, &has), 0u);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(vorla_audio_encode_session_flush(s), 0u);
    vorla_audio_encode_session_close(s);

    // 1/3 s gives 16000 samples, which libopus refuses to encode: 6.
    s = open_opus(1, 3);
    Pcm third(48000, 2, 16000);
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &third.frame), 6u);
    vorla_audio_encode_session_close(s);

    // A huge valid frame size costs nothing until such a frame arrives.
    s = open_opus(44739, 1);
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &full.frame), 5u);
    vorla_audio_encode_session_close(s);
}

TEST(AudioEncodeSession, FaultAnswers12AndLeavesTheHandleUsable) {
    vorla_audio_encode_session* s = open_opus();
    Pcm full(48000, 2, 960);
    // The injected fault makes the next call answer 12. The one after it succeeds, and stream info
    // is intact: codec 5 with tag 11.
    vt::inject_fault();
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &full.frame), 12u);
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &full.frame), 0u);
    vorla_pipeline_ffi_stream_info info{};
    EXPECT_EQ(vorla_audio_encode_session_stream_info(s, &info), 0u);
    EXPECT_EQ(info.codec, 5u);
    EXPECT_EQ(info.stream_tag, 11u);
    EXPECT_EQ(info.sample_rate, 48000u);
    EXPECT_EQ(info.channels, 2u);
    vorla_audio_encode_session_close(s);

    vorla_audio_encode_config cfg;
    vorla_audio_encode_config_opus(&cfg, 48000, 2, 1, 50);
    // A fault during open answers 12 and leaves the out pointer null.
    vt::inject_fault();
    EXPECT_EQ(vorla_audio_encoder_open(&cfg, &s), 12u);
    EXPECT_EQ(s, nullptr);
}

// ---- decode session ----

// One real 20 ms Opus packet of silence-ish PCM from our own encoder.
std::vector<uint8_t> one_opus_packet() {
    vorla_audio_encode_session* s = open_opus();
    Pcm full(48000, 2, 960);
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &full.frame), 0u);
    vorla_pipeline_ffi_packet p{};
    uint8_t has = 0;
    EXPECT_EQ(vorla_audio_encode_session_poll_packet(s, &p, &has), 0u);
    // The bytes are copied out before the packet is freed, since the packet owns its buffer.
    std::vector<uint8_t> bytes(p.data, p.data + p.len);
    vorla_pipeline_ffi_packet_free(&p);
    vorla_audio_encode_session_close(s);
    return bytes;
}

struct DecodeOpenCase {
    const char* name;
    uint32_t codec;
    uint32_t rate;
    uint16_t channels;
    uint64_t num;
    uint32_t den;
    uint32_t status;
};

void PrintTo(const DecodeOpenCase& c, std::ostream* os) { *os << c.name; }

class AudioDecodeOpen : public ::testing::TestWithParam<DecodeOpenCase> {};

TEST_P(AudioDecodeOpen, Answers) {
    const auto& c = GetParam();
    // The aggregate order is codec, rate, channels, then the {num, den} fraction.
    vorla_audio_decode_config cfg{c.codec, c.rate, c.channels, {c.num, c.den}};
    vorla_audio_decode_session* s = reinterpret_cast<vorla_audio_decode_session*>(&cfg);
    EXPECT_EQ(vorla_audio_decode_session_open(&cfg, &s), c.status);
    EXPECT_EQ(s == nullptr, c.status != 0);
    vorla_audio_decode_session_close(s);
}

// The decoder answers 13 for libopus refusals, where the encoder answers 6. A fraction giving a
// fractional frame size (1/7 s) is 5, as in the encoder.
INSTANTIATE_TEST_SUITE_P(
    Configs, AudioDecodeOpen,
    ::testing::Values(DecodeOpenCase{"opus", 5, 48000, 2, 120, 1000, 0},
                      DecodeOpenCase{"aac", 4, 48000, 2, 120, 1000, 4},
                      DecodeOpenCase{"codec_261", 261, 48000, 2, 120, 1000, 4},
                      DecodeOpenCase{"rate_0", 5, 0, 2, 120, 1000, 5},
                      DecodeOpenCase{"channels_0", 5, 48000, 0, 120, 1000, 5},
                      DecodeOpenCase{"seventh", 5, 48000, 2, 1, 7, 5},
                      DecodeOpenCase{"rate_libopus_refuses", 5, 44100, 2, 120, 1000, 13},
                      DecodeOpenCase{"three_channels", 5, 48000, 3, 120, 1000, 13},
                      DecodeOpenCase{"huge_max_frame", 5, 48000, 2, 44739, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioDecodeSession, DecodesConcealsAndCloses) {
    const auto packet = one_opus_packet();
    // A huge maximum frame: the buffer follows what packets need.
    for (uint64_t num : {uint64_t(120), uint64_t(44739)}) {
        vorla_audio_decode_session* s = open_decoder(num, num == 120 ? 1000 : 1);
        vorla_frame f{};
        uint8_t has = 7;
        EXPECT_EQ(vorla_audio_decode_session_poll_frame(s, &f, &has), 0u);
        EXPECT_EQ(has, 0);
        vorla_packet p{};
        p.pts = 960;
        p.duration = 960;
        p.data = const_cast<uint8_t*>(packet.data());
        p.len = packet.size();
        EXPECT_EQ(vorla_audio_decode_session_push_packet(s, &p), 0u);
        EXPECT_EQ(vorla_audio_decode_session_poll_frame(s, &f, &has), 0u);
        ASSERT_EQ(has, 1);
        EXPECT_EQ(f.format, 2u);
        // One 20 ms packet decodes to 960 samples × 2 channels × 4 bytes = 7680 bytes, and the
        // packet's pts and duration carry over to the frame.
        EXPECT_EQ(f.len, 960u * 2 * 4);
        EXPECT_EQ(f.pts, 960);
        EXPECT_EQ(f.duration, 960);
        vorla_decoded_audio_frame_free(&f);
        EXPECT_EQ(f.data, nullptr);
        vorla_audio_decode_session_close(s);
    }

    vorla_audio_decode_session* s = open_decoder(20, 1000);
    vorla_packet empty{};
    empty.pts = 5;
    empty.duration = 960;
    // A packet with null data and len 0 is accepted and yields a concealed frame of 960 samples
    // per channel, keeping the packet's pts of 5.
    EXPECT_EQ(vorla_audio_decode_session_push_packet(s, &empty), 0u);  // concealment
    vorla_frame f{};
    uint8_t has = 0;
    EXPECT_EQ(vorla_audio_decode_session_poll_frame(s, &f, &has), 0u);
    ASSERT_EQ(has, 1);
    EXPECT_EQ(f.pts, 5);
    EXPECT_EQ(f.len, 960u * 2 * 4);
    vorla_decoded_audio_frame_free(&f);

    const uint8_t junk[] = {0xFF, 0xFF, 0xFF};  // code-3 packet with a bad count
    vorla_packet bad{};
    bad.data = const_cast<uint8_t*>(junk);
    bad.len = sizeof junk;
    // Undecodable bytes answer 13. Null data with a non-zero len answers 1. Neither poisons the
    // session, since the next push succeeds.
    EXPECT_EQ(vorla_audio_decode_session_push_packet(s, &bad), 13u);
    bad.data = nullptr;
    bad.len = 3;
    EXPECT_EQ(vorla_audio_decode_session_push_packet(s, &bad), 1u);
    EXPECT_EQ(vorla_audio_decode_session_push_packet(s, &empty), 0u);  // queued before the flush
    EXPECT_EQ(vorla_audio_decode_session_flush(s), 0u);
    // After a flush, pushes answer 14 while a second flush answers 0. The frame decoded before the
    // flush can still be polled.
    EXPECT_EQ(vorla_audio_decode_session_push_packet(s, &empty), 14u);
    EXPECT_EQ(vorla_audio_decode_session_flush(s), 0u);
    EXPECT_EQ(vorla_audio_decode_session_poll_frame(s, &f, &has), 0u);  // still queued
    EXPECT_EQ(has, 1);
    vorla_decoded_audio_frame_free(&f);
    vorla_audio_decode_session_close(s);
}

// Unlike the encode session, a fault during a decode push poisons the handle, so the contract rows
// below expect 2 from push, poll and flush.
vorla_audio_decode_session* poisoned_decoder() {
    vorla_audio_decode_session* s = open_decoder();
    vorla_packet p{};
    vt::inject_fault();
    EXPECT_EQ(vorla_audio_decode_session_push_packet(s, &p), 12u);
    return s;
}

}  // namespace

// Each row names the handle, the state it is put in, the call, and the status that call must
// answer. with opens a fresh Opus session, runs the call and closes it.
VORLA_HANDLE_CONTRACT(audio_encode_session) {
    using vorla::test::ContractRow;
    auto with = [](auto call) {
        return [call] {
            vorla_audio_encode_session* s = open_opus();
            uint32_t r = call(s);
            vorla_audio_encode_session_close(s);
            return r;
        };
    };
    return {
        {"audio_encode_session", "fresh", "push_null_frame",
         with([](auto* s) { return vorla_audio_encode_session_push_pcm(s, nullptr); }), 1},
        {"audio_encode_session", "null", "push",
         [] {
             Pcm pcm(48000, 2, 960);
             return vorla_audio_encode_session_push_pcm(nullptr, &pcm.frame);
         },
         1},
        {"audio_encode_session", "fresh", "push_null_nonzero",
         with([](auto* s) {
             vorla_frame f{};
             f.format = 2;
             f.len = 4;
             return vorla_audio_encode_session_push_pcm(s, &f);
         }),
         1},
        {"audio_encode_session", "fresh", "poll_null_has",
         with([](auto* s) {
             vorla_pipeline_ffi_packet p{};
             return vorla_audio_encode_session_poll_packet(s, &p, nullptr);
         }),
         1},
        {"audio_encode_session", "fresh", "stream_info_null",
         with([](auto* s) { return vorla_audio_encode_session_stream_info(s, nullptr); }), 1},
        {"audio_encode_session", "null", "flush",
         [] { return vorla_audio_encode_session_flush(nullptr); }, 1},
        {"audio_encode_session", "null", "open_null_out",
         [] {
             vorla_audio_encode_config cfg;
             vorla_audio_encode_config_opus(&cfg, 48000, 2, 1, 50);
             return vorla_audio_encoder_open(&cfg, nullptr);
         },
         1},
        {"audio_encode_session", "null", "open_null_config",
         [] {
             // The out pointer starts at 1, so the row shows that a null config leaves it
             // unwritten.
             vorla_audio_encode_session* s = reinterpret_cast<vorla_audio_encode_session*>(1);
             uint32_t r = vorla_audio_encoder_open(nullptr, &s);
             EXPECT_EQ(s, reinterpret_cast<vorla_audio_encode_session*>(1));  // untouched
             return r;
         },
         1},
        // No poisoned flag: after a fault the next call runs normally.
        {"audio_encode_session", "after_fault", "flush",
         with([](auto* s) {
             vt::inject_fault();
             EXPECT_EQ(vorla_audio_encode_session_flush(s), 12u);
             return vorla_audio_encode_session_flush(s);
         }),
         0},
        {"audio_encode_session", "flushed", "push",
         with([](auto* s) {
             vorla_audio_encode_session_flush(s);
             Pcm pcm(48000, 2, 960);
             return vorla_audio_encode_session_push_pcm(s, &pcm.frame);
         }),
         7},
        {"audio_encode_session", "null", "close",
         [] {
             // Both close exports must accept null without effect. The row answers 0 only if
             // neither crashes.
             vorla_audio_encode_session_close(nullptr);
             vorla_auto_encoder_close(nullptr);
             return 0u;
         },
         0},
    };
}

VORLA_HANDLE_CONTRACT(audio_decode_session) {
    using vorla::test::ContractRow;
    // make chooses the starting state (fresh, flushed or poisoned), so one call can be checked in
    // each state.
    auto with = [](auto make, auto call) {
        return [make, call] {
            vorla_audio_decode_session* s = make();
            uint32_t r = call(s);
            vorla_audio_decode_session_close(s);
            return r;
        };
    };
    auto fresh = [] { return open_decoder(); };
    auto flushed = [] {
        auto* s = open_decoder();
        vorla_audio_decode_session_flush(s);
        return s;
    };
    // An empty packet is valid input (it conceals), so any non-zero status from this push comes
    // from the handle's state.
    auto push = [](auto* s) {
        vorla_packet p{};
        return vorla_audio_decode_session_push_packet(s, &p);
    };
    auto poll = [](auto* s) {
        vorla_frame f{};
        uint8_t has = 0;
        return vorla_audio_decode_session_poll_frame(s, &f, &has);
    };
    return {
        {"audio_decode_session", "null", "push",
         [] {
             vorla_packet p{};
             return vorla_audio_decode_session_push_packet(nullptr, &p);
         },
         1},
        {"audio_decode_session", "fresh", "push_null_packet",
         with(fresh, [](auto* s) { return vorla_audio_decode_session_push_packet(s, nullptr); }), 1},
        {"audio_decode_session", "fresh", "push_null_nonzero",
         with(fresh,
              [](auto* s) {
                  vorla_packet p{};
                  p.len = 2;
                  return vorla_audio_decode_session_push_packet(s, &p);
              }),
         1},
        {"audio_decode_session", "fresh", "poll_null_has",
         with(fresh,
              [](auto* s) {
                  vorla_frame f{};
                  return vorla_audio_decode_session_poll_frame(s, &f, nullptr);
              }),
         1},
        {"audio_decode_session", "null", "flush",
         [] { return vorla_audio_decode_session_flush(nullptr); }, 1},
        {"audio_decode_session", "null", "open_null_out",
         [] {
             vorla_audio_decode_config cfg;
             vorla_audio_decode_config_opus(&cfg, 48000, 2, 120, 1000);
             return vorla_audio_decode_session_open(&cfg, nullptr);
         },
         1},
        {"audio_decode_session", "poisoned", "push", with(poisoned_decoder, push), 2},
        {"audio_decode_session", "poisoned", "poll", with(poisoned_decoder, poll), 2},
        {"audio_decode_session", "poisoned", "flush",
         with(poisoned_decoder, [](auto* s) { return vorla_audio_decode_session_flush(s); }), 2},
        {"audio_decode_session", "poisoned", "push_null_packet",
         with(poisoned_decoder,
              [](auto* s) { return vorla_audio_decode_session_push_packet(s, nullptr); }),
         1},
        {"audio_decode_session", "flushed", "push", with(flushed, push), 14},
        {"audio_decode_session", "flushed", "flush",
         with(flushed, [](auto* s) { return vorla_audio_decode_session_flush(s); }), 0},
        {"audio_decode_session", "flushed", "poll", with(flushed, poll), 0},
        {"audio_decode_session", "null", "close",
         [] {
             vorla_audio_decode_session_close(nullptr);
             return 0u;
         },
         0},
    };
}
