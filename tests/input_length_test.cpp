// Every export that takes a (pointer, length) input, given 8 real bytes
// declared as 2^63 + 8: a length above 2^63 - 1 bytes is no buffer at all,
// so the call answers its family's internal-fault status (container 7,
// pipeline 12, device 10), poisons the handle where it carries the flag,
// and reports where it was raised on standard error. The process goes on:
// it is not taken for running out of memory. Rows of the shared call x
// state table.
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <vector>
#include <string>

#include "support/handle_contract.h"
#include "vorla/vorla.h"

namespace {

// 2^63 + 8 lies above 2^63 - 1, so as a length it describes no buffer at all, although the pointer
// passed with it is real.
constexpr size_t kHuge = (size_t(1) << 63) + 8;
// The eight bytes that every call points at; sizeof kBytes, which is 8, is the real length used by
// the second call in on_handle.
const uint8_t kBytes[8] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x21};

// Makes the call, whose report must name a source position of the C
// interface and the capacity it refused, and no shortage of memory.
uint32_t reported(const std::function<uint32_t()>& call) {
    ::testing::internal::CaptureStderr();
    // Stderr is captured only around this call, so the report checked below is the one that this
    // call raised.
    const uint32_t status = call();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("faulted at "), std::string::npos) << err;
    EXPECT_NE(err.find("/src/ffi/"), std::string::npos) << err;
    EXPECT_NE(err.find(".cpp:"), std::string::npos) << err;
    EXPECT_NE(err.find("capacity above 2^63 - 1 bytes"), std::string::npos) << err;
    // The refused length must not be reported as a shortage of memory.
    EXPECT_EQ(err.find("out of memory"), std::string::npos) << err;
    return status;
}

// A handle from `open`; `call` with the huge length, then with the real
// one, which must answer `after` (the poisoned status, or what a handle
// without the flag answers); `close`. Returns the first call's status.
template <class H>
uint32_t on_handle(H* h, const std::function<uint32_t(H*, size_t)>& call, uint32_t after,
                   const std::function<void(H*)>& close) {
    // A handle that failed to open fails the row here. Returning 0 differs from every status the
    // rows expect of the huge call, so the row also fails instead of the code going on with a null
    // handle.
    EXPECT_NE(h, nullptr);
    if (!h) return 0;
    // The huge length goes first, under the report checks. The real length that follows shows the
    // handle's state: a flagged handle now answers its poisoned status 8, while a session without
    // the flag answers whatever it makes of the 8 bytes.
    const uint32_t status = reported([&] { return call(h, kHuge); });
    EXPECT_EQ(call(h, sizeof kBytes), after);
    close(h);
    return status;
}

// A keyframe packet over the shared bytes with the given length; the cast only drops const for the
// packet's data field.
vorla_packet packet_of(size_t len, uint32_t track_id = 0) {
    vorla_packet p{};
    p.track_id = track_id;
    p.keyframe = 1;
    p.data = const_cast<uint8_t*>(kBytes);
    p.len = len;
    return p;
}

// Track 1 is the audio track that begun_muxer added through track_config.
uint32_t push_packet_len(uint32_t (*push)(vorla_muxer*, const vorla_packet*), vorla_muxer* h, size_t len) {
    vorla_packet p = packet_of(len, 1);
    return push(h, &p);
}

// Fields shared by both track configs: track 1, time base 1/48000, and the shared bytes as codec
// config with the length under test; value-initialized so the unset fields start at zero.
template <class C>
C track_config(uint32_t codec, size_t len) {
    C c{};
    c.track_id = 1;
    c.codec = codec;
    c.time_base = {1, 48000};
    c.codec_config = kBytes;
    c.codec_config_len = len;
    return c;
}

// A stereo 48000 Hz AAC config whose codec-config length is the one under test.
vorla_audio_track_config audio_config(size_t len) {
    vorla_audio_track_config c = track_config<vorla_audio_track_config>(VORLA_CODEC_AAC, len);
    c.sample_rate = 48000;
    c.channels = 2;
    return c;
}

// A 64x48 video config of the given codec.
vorla_video_track_config video_config(uint32_t codec, size_t len) {
    vorla_video_track_config c = track_config<vorla_video_track_config>(codec, len);
    c.width = 64;
    c.height = 48;
    return c;
}

// A generic muxer of `format` with one audio track, begun.
vorla_muxer* begun_muxer(uint32_t format) {
    // Adds one audio track with an empty codec config (null pointer, length 0) and then begins,
    // bringing the muxer to the state where packets are pushed; both steps must answer 0.
    vorla_muxer* m = vorla_muxer_create_for_format(format);
    vorla_audio_track_config c = audio_config(0);
    c.codec_config = nullptr;
    EXPECT_EQ(vorla_muxer_add_audio_track(m, &c), 0u);
    EXPECT_EQ(vorla_muxer_begin(m), 0u);
    return m;
}

// Writes the header first and frees its output, then adds an AAC track with a two-byte codec
// config, so push_packet meets a muxer that already has its header and track.
vorla_flv_muxer* flv_muxer_with_header() {
    vorla_flv_muxer* m = vorla_flv_muxer_create();
    uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_flv_muxer_write_header(m, 1, 1, &out, &len), 0u);
    vorla_buffer_free(out, len);
    const uint8_t asc[] = {0x11, 0x90};
    vorla_audio_track_config c = audio_config(0);
    c.codec_config = asc;
    c.codec_config_len = sizeof asc;
    EXPECT_EQ(vorla_flv_muxer_add_audio_track(m, &c), 0u);
    return m;
}

vorla_audio_encode_session* opus_encoder() {
    // Each session factory fills a config through its helper and opens it, expecting status 0; a
    // failed open leaves null, which on_handle then reports.
    vorla_audio_encode_config cfg;
    vorla_audio_encode_config_opus(&cfg, 48000, 2, 1, 50);
    vorla_audio_encode_session* s = nullptr;
    EXPECT_EQ(vorla_audio_encoder_open(&cfg, &s), 0u);
    return s;
}

vorla_audio_decode_session* opus_decoder() {
    vorla_audio_decode_config cfg;
    vorla_audio_decode_config_opus(&cfg, 48000, 2, 120, 1000);
    vorla_audio_decode_session* s = nullptr;
    EXPECT_EQ(vorla_audio_decode_session_open(&cfg, &s), 0u);
    return s;
}

vorla_decode_session* h264_decoder() {
    vorla_auto_video_decode_config cfg;
    vorla_auto_video_decode_config_new(&cfg, VORLA_CODEC_H264, 64, 48, 1, 30, nullptr, 0);
    vorla_decode_session* s = nullptr;
    EXPECT_EQ(vorla_decode_session_open(&cfg, &s), 0u);
    return s;
}

// Video encoding takes two steps: an auto encoder opened from an H.264 config, then a session
// opened on that encoder.
vorla_encode_session* h264_encode_session() {
    vorla_auto_video_encode_config cfg;
    vorla_auto_video_encode_config_h264(&cfg, 64, 48, 1, 30);
    vorla_auto_encoder* e = nullptr;
    EXPECT_EQ(vorla_auto_encoder_open(&cfg, &e), 0u);
    vorla_encode_session* s = nullptr;
    EXPECT_EQ(vorla_encode_session_open(e, &s), 0u);
    return s;
}

// The call under test, given the handle and the length to declare.
template <class H>
using Call = std::function<uint32_t(H*, size_t)>;

}  // namespace

VORLA_HANDLE_CONTRACT(input_lengths) {
    using vorla::test::ContractRow;
    // State and call names shared by the rows; the call name records that the declared length is
    // above 2^63.
    const char* kState = "fresh";
    const char* kCall = "length_above_2p63";
    // Builds the runner for a (handle, bytes, length) push export: the handle type is deduced from
    // what create returns, both calls pass kBytes, and `after` defaults to the poisoned status 8.
    auto push_bytes = [](auto create, auto push, auto close, uint32_t after = 8) {
        using H = std::remove_pointer_t<decltype(create())>;
        // The runner creates its own handle each time the row runs, so no row depends on another.
        return [=] {
            return on_handle<H>(create(), Call<H>([=](H* h, size_t len) { return push(h, kBytes, len); }), after,
                                close);
        };
    };
    // Runner for per-format writers that take a packet: a track-0 packet over kBytes, with the
    // poisoned status 8 expected after.
    auto container_packet = [](auto create, auto push, auto close) {
        using H = std::remove_pointer_t<decltype(create())>;
        return [=] {
            return on_handle<H>(create(), Call<H>([=](H* h, size_t len) {
                                    vorla_packet p = packet_of(len);
                                    return push(h, &p);
                                }),
                                8, close);
        };
    };
    // Each row holds handle, state, call, runner, the status the huge call must answer (7 for
    // containers, 10 for devices, 12 for the pipeline), and, for the generic demuxer and muxer,
    // the format.
    std::vector<ContractRow> rows = {
        // Demuxers.
        {"adts_demuxer", kState, std::string("push_bytes_") + kCall,
         push_bytes(vorla_adts_demuxer_create, vorla_adts_demuxer_push_bytes, vorla_adts_demuxer_close), 7},
        {"mp3_demuxer", kState, std::string("push_bytes_") + kCall,
         push_bytes(vorla_mp3_demuxer_create, vorla_mp3_demuxer_push_bytes, vorla_mp3_demuxer_close), 7},
        {"flv_demuxer", kState, std::string("push_bytes_") + kCall,
         push_bytes(vorla_flv_demuxer_create, vorla_flv_demuxer_push_bytes, vorla_flv_demuxer_close), 7},
        {"ogg_demuxer", kState, std::string("push_bytes_") + kCall,
         push_bytes(vorla_ogg_demuxer_create, vorla_ogg_demuxer_push_bytes, vorla_ogg_demuxer_close), 7},
        {"ts_demuxer", kState, std::string("push_bytes_") + kCall,
         push_bytes(vorla_ts_demuxer_create, vorla_ts_demuxer_push_bytes, vorla_ts_demuxer_close), 7},
        {"demuxer", kState, std::string("push_bytes_") + kCall,
         push_bytes([] { return vorla_demuxer_create_for_format(VORLA_FORMAT_MP4); }, vorla_demuxer_push_bytes,
                    vorla_demuxer_close),
         7, "mp4"},
        {"demuxer", kState, std::string("push_bytes_") + kCall,
         push_bytes([] { return vorla_demuxer_create_for_format(VORLA_FORMAT_WEBM); }, vorla_demuxer_push_bytes,
                    vorla_demuxer_close),
         7, "webm"},
        // Per-format writers.
        {"adts_muxer", kState, std::string("push_packet_") + kCall,
         container_packet([] { return vorla_adts_muxer_create(48000, 2); }, vorla_adts_muxer_push_packet,
                          vorla_adts_muxer_close),
         7},
        {"ogg_muxer", kState, std::string("push_packet_") + kCall,
         container_packet([] { return vorla_ogg_muxer_create(1); }, vorla_ogg_muxer_push_packet,
                          vorla_ogg_muxer_close),
         7},
        {"wav_muxer", kState, std::string("push_packet_") + kCall,
         container_packet([] { return vorla_wav_muxer_create(48000, 2, 16); }, vorla_wav_muxer_push_packet,
                          vorla_wav_muxer_close),
         7},
        {"mp3_muxer", kState, std::string("write_frame_") + kCall,
         [] {
             vorla_mp3_muxer_config c{0, 128, 44100, 0};
             return on_handle<vorla_mp3_muxer>(vorla_mp3_muxer_create(&c), Call<vorla_mp3_muxer>([](auto* h, size_t len) {
                                                   uint8_t* out = nullptr;
                                                   size_t out_len = 0;
                                                   // Neither write is expected to answer 0, so the
                                                   // output pair is never freed here.
                                                   return vorla_mp3_muxer_write_frame(h, kBytes, len, 0, &out, &out_len);
                                               }),
                                               8, vorla_mp3_muxer_close);
         },
         7},
        {"ts_muxer", kState, std::string("write_access_unit_") + kCall,
         [] {
             // One AAC stream under id 0x100, the same id the write below uses.
             const vorla_ts_muxer_stream streams[] = {{0x100, VORLA_CODEC_AAC}};
             return on_handle<vorla_ts_muxer>(vorla_ts_muxer_create(1, 0x1000, streams, 1),
                                              Call<vorla_ts_muxer>([](auto* h, size_t len) {
                                                  uint8_t* out = nullptr;
                                                  size_t out_len = 0;
                                                  return vorla_ts_muxer_write_access_unit(h, 0x100, kBytes, len, 0,
                                                                                          false, 0, true, &out,
                                                                                          &out_len);
                                              }),
                                              8, vorla_ts_muxer_close);
         },
         7},
        {"flv_muxer", kState, std::string("push_packet_") + kCall,
         [] {
             return on_handle<vorla_flv_muxer>(flv_muxer_with_header(), Call<vorla_flv_muxer>([](auto* h, size_t len) {
                                                   vorla_packet p = packet_of(len, 1);
                                                   uint8_t* out = nullptr;
                                                   size_t out_len = 0;
                                                   return vorla_flv_muxer_push_packet(h, &p, &out, &out_len);
                                               }),
                                               8, vorla_flv_muxer_close);
         },
         7},
        {"flv_muxer", kState, std::string("add_audio_track_") + kCall,
         [] {
             // Here the huge length is the track config's codec-config length, on a new muxer with
             // no header written.
             return on_handle<vorla_flv_muxer>(vorla_flv_muxer_create(), Call<vorla_flv_muxer>([](auto* h, size_t len) {
                                                   vorla_audio_track_config c = audio_config(len);
                                                   return vorla_flv_muxer_add_audio_track(h, &c);
                                               }),
                                               8, vorla_flv_muxer_close);
         },
         7},
        {"flv_muxer", kState, std::string("add_video_track_") + kCall,
         [] {
             return on_handle<vorla_flv_muxer>(vorla_flv_muxer_create(), Call<vorla_flv_muxer>([](auto* h, size_t len) {
                                                   vorla_video_track_config c = video_config(VORLA_CODEC_H264, len);
                                                   return vorla_flv_muxer_add_video_track(h, &c);
                                               }),
                                               8, vorla_flv_muxer_close);
         },
         7},
        {"wav_parse", "none", kCall,
         [] {
             // There is no handle to poison, so only the status and the report are checked.
             vorla_stream_info info{};
             vorla_packet packet{};
             return reported([&] { return vorla_wav_parse(kBytes, kHuge, &info, &packet); });
         },
         7},
        // Devices: the kinds filter is 2 real values declared as 2^61 + 2,
        // 2^63 + 8 bytes.
        {"device_hotplug", "none", std::string("open_") + kCall,
         [] {
             // kHuge / 4 gives 2^61 + 2 elements of 4 bytes each, which is 2^63 + 8 bytes, over a
             // real array of 2.
             const int32_t kinds[2] = {1, 2};
             // h is seeded with its own address, a non-null value, so the null check below proves
             // that open wrote null.
             vorla_device_hotplug* h = reinterpret_cast<vorla_device_hotplug*>(&h);
             const uint32_t s = reported([&] { return vorla_device_hotplug_open(kinds, kHuge / 4, &h); });
             EXPECT_EQ(h, nullptr);
             return s;
         },
         10},
        // Pipeline.
        {"audio_encode_session", kState, std::string("push_pcm_") + kCall,
         [] {
             // No poisoned flag: the session still judges what it is given
             // (one stereo sample frame is no whole Opus frame: invalid input).
             return on_handle<vorla_audio_encode_session>(
                 opus_encoder(), Call<vorla_audio_encode_session>([](auto* h, size_t len) {
                     // One stereo F32 sample frame is 2 × 4 = 8 bytes, the real length; the second
                     // call answers 5 for it, not a poisoned status.
                     vorla_frame f{};
                     f.sample_rate = 48000;
                     f.channels = 2;
                     f.format = VORLA_SAMPLE_FORMAT_F32;
                     f.data = const_cast<uint8_t*>(kBytes);
                     f.len = len;
                     return vorla_audio_encode_session_push_pcm(h, &f);
                 }),
                 5, vorla_audio_encode_session_close);
         },
         12},
        {"audio_decode_session", kState, std::string("push_packet_") + kCall,
         [] {
             return on_handle<vorla_audio_decode_session>(
                 opus_decoder(), Call<vorla_audio_decode_session>([](auto* h, size_t len) {
                     vorla_packet p = packet_of(len);
                     return vorla_audio_decode_session_push_packet(h, &p);
                 }),
                 2, vorla_audio_decode_session_close);
         },
         12},
        {"decode_session", "none", std::string("open_config_") + kCall,
         [] {
             // The huge length sits in the config itself, so the refusal comes at open; s is
             // seeded with the config's address so the null check proves open cleared it.
             vorla_auto_video_decode_config cfg;
             vorla_auto_video_decode_config_new(&cfg, VORLA_CODEC_H264, 64, 48, 1, 30, kBytes, kHuge);
             vorla_decode_session* s = reinterpret_cast<vorla_decode_session*>(&cfg);
             const uint32_t status = reported([&] { return vorla_decode_session_open(&cfg, &s); });
             EXPECT_EQ(s, nullptr);
             return status;
         },
         12},
        {"decode_session", kState, std::string("push_packet_") + kCall,
         [] {
             return on_handle<vorla_decode_session>(h264_decoder(), Call<vorla_decode_session>([](auto* h, size_t len) {
                                                        vorla_packet p = packet_of(len);
                                                        return vorla_decode_session_push_packet(h, &p);
                                                    }),
                                                    2, vorla_decode_session_close);
         },
         12},
        {"encode_session", kState, std::string("write_frame_") + kCall,
         [] {
             return on_handle<vorla_encode_session>(h264_encode_session(),
                                                    Call<vorla_encode_session>([](auto* h, size_t len) {
                                                        // A frame matching the 64x48 encoder, with the huge
                                                        // or the real length as its byte count.
                                                        vorla_video_frame f{};
                                                        f.duration = 1;
                                                        f.width = 64;
                                                        f.height = 48;
                                                        f.data = kBytes;
                                                        f.len = len;
                                                        return vorla_encode_session_write_frame(h, &f);
                                                    }),
                                                    2, vorla_encode_session_close);
         },
         12},
    };
    // The generic muxer, both formats: track configurations before begin,
    // packets after.
    for (uint32_t format : {uint32_t(VORLA_FORMAT_MP4), uint32_t(VORLA_FORMAT_WEBM)}) {
        // Each format gets its own video codec: H.264 for MP4, VP9 for WebM.
        const char* name = format == VORLA_FORMAT_MP4 ? "mp4" : "webm";
        const uint32_t video_codec = format == VORLA_FORMAT_MP4 ? VORLA_CODEC_H264 : VORLA_CODEC_VP9;
        // Before begin the huge length is a track config's codec-config length; after begin,
        // through begun_muxer, it is a packet's length on track 1.
        rows.push_back({"muxer", "builder", std::string("add_audio_track_") + kCall,
                        [=] {
                            return on_handle<vorla_muxer>(vorla_muxer_create_for_format(format),
                                                          Call<vorla_muxer>([](auto* h, size_t len) {
                                                              vorla_audio_track_config c = audio_config(len);
                                                              return vorla_muxer_add_audio_track(h, &c);
                                                          }),
                                                          8, vorla_muxer_close);
                        },
                        7, name});
        rows.push_back({"muxer", "builder", std::string("add_video_track_") + kCall,
                        [=] {
                            return on_handle<vorla_muxer>(vorla_muxer_create_for_format(format),
                                                          Call<vorla_muxer>([=](auto* h, size_t len) {
                                                              vorla_video_track_config c = video_config(video_codec, len);
                                                              return vorla_muxer_add_video_track(h, &c);
                                                          }),
                                                          8, vorla_muxer_close);
                        },
                        7, name});
        rows.push_back({"muxer", "after_begin", std::string("push_packet_") + kCall,
                        [=] {
                            return on_handle<vorla_muxer>(begun_muxer(format), Call<vorla_muxer>([](auto* h, size_t len) {
                                                              return push_packet_len(vorla_muxer_push_packet, h, len);
                                                          }),
                                                          8, vorla_muxer_close);
                        },
                        7, name});
    }
    // The returned rows join the shared call x state table.
    return rows;
}
