// The generic muxer handle with its MP4 writer: every call in every state,
// argument checks, status mapping and poisoning.
#include <gtest/gtest.h>

#include <functional>

#include "support/boxes.h"
#include "support/fault_hook.h"
#include "support/mux_client.h"
#include "vorla/vorla.h"

using vt::Bytes;
using vt::MuxPacket;
using vt::MuxTrack;

namespace {

enum class State { Builder, Writer, Poisoned };
const char* name(State s) { return s == State::Builder ? "builder" : s == State::Writer ? "writer" : "poisoned"; }

const MuxTrack kVideo{true, 0, VORLA_CODEC_VP9, 90000, 128, 72, 0, 0, {}};

vorla_muxer* in_state(State s) {
    vorla_muxer* m = vorla_muxer_create();
    EXPECT_EQ(vt::mux_add(m, kVideo), 0u);
    if (s == State::Builder) return m;
    EXPECT_EQ(vorla_muxer_begin(m), 0u);
    if (s == State::Poisoned) {
        vt::inject_fault();
        EXPECT_EQ(vorla_muxer_flush(m), 7u);
    }
    return m;
}

struct Call {
    const char* name;
    // Makes the call; `touched` reports whether it wrote any out-pointer.
    std::function<uint32_t(vorla_muxer*, bool& touched)> run;
    uint32_t builder, writer, poisoned;
};

uint32_t poll_call(vorla_muxer* m, bool& touched, bool null_data, bool null_len) {
    uint8_t* data = reinterpret_cast<uint8_t*>(0x1);
    size_t len = 77;
    uint32_t st = vorla_muxer_poll_bytes(m, null_data ? nullptr : &data, null_len ? nullptr : &len);
    touched = data != reinterpret_cast<uint8_t*>(0x1) || len != 77;
    if (st == 0) vorla_buffer_free(data, len);
    return st;
}

TEST(Mp4WriteHandle, StateMachine) {
    vorla_audio_track_config audio{};
    audio.track_id = 9;
    audio.codec = VORLA_CODEC_AAC;
    audio.time_base = {1, 48000};
    vorla_video_track_config video{};
    video.track_id = 8;
    video.codec = VORLA_CODEC_H264;
    video.time_base = {1, 90000};
    uint8_t byte = 0x80;
    vorla_packet pkt{};
    pkt.keyframe = 1;
    pkt.data = &byte;
    pkt.len = 1;
    const Call calls[] = {
        {"add audio", [&](vorla_muxer* m, bool&) { return vorla_muxer_add_audio_track(m, &audio); }, 0, 2, 8},
        {"add video", [&](vorla_muxer* m, bool&) { return vorla_muxer_add_video_track(m, &video); }, 0, 2, 8},
        {"add audio, NULL config", [&](vorla_muxer* m, bool&) { return vorla_muxer_add_audio_track(m, nullptr); }, 1, 1, 1},
        {"add video, NULL config", [&](vorla_muxer* m, bool&) { return vorla_muxer_add_video_track(m, nullptr); }, 1, 1, 1},
        {"add audio, NULL bytes with a length", [&](vorla_muxer* m, bool&) {
             auto c = audio;
             c.codec_config_len = 2;
             return vorla_muxer_add_audio_track(m, &c);
         }, 1, 1, 8},
        {"add video, codec 19", [&](vorla_muxer* m, bool&) {
             auto c = video;
             c.codec = 19;
             return vorla_muxer_add_video_track(m, &c);
         }, 1, 1, 8},
        {"begin", [](vorla_muxer* m, bool&) { return vorla_muxer_begin(m); }, 0, 2, 8},
        {"push", [&](vorla_muxer* m, bool&) { return vorla_muxer_push_packet(m, &pkt); }, 2, 0, 8},
        {"push, NULL packet", [](vorla_muxer* m, bool&) { return vorla_muxer_push_packet(m, nullptr); }, 1, 1, 1},
        {"push, NULL data with a length", [&](vorla_muxer* m, bool&) {
             auto p = pkt;
             p.data = nullptr;
             return vorla_muxer_push_packet(m, &p);
         }, 1, 1, 8},
        {"push, empty payload", [&](vorla_muxer* m, bool&) {
             auto p = pkt;
             p.data = nullptr;
             p.len = 0;
             return vorla_muxer_push_packet(m, &p);
         }, 2, 0, 8},
        {"push, unknown track", [&](vorla_muxer* m, bool&) {
             auto p = pkt;
             p.track_id = 42;
             return vorla_muxer_push_packet(m, &p);
         }, 2, 4, 8},
        {"poll", [](vorla_muxer* m, bool& t) { return poll_call(m, t, false, false); }, 2, 0, 8},
        {"poll, NULL data", [](vorla_muxer* m, bool& t) { return poll_call(m, t, true, false); }, 1, 1, 1},
        {"poll, NULL len", [](vorla_muxer* m, bool& t) { return poll_call(m, t, false, true); }, 1, 1, 1},
        {"flush", [](vorla_muxer* m, bool&) { return vorla_muxer_flush(m); }, 2, 0, 8},
    };
    for (State s : {State::Builder, State::Writer, State::Poisoned}) {
        for (const auto& c : calls) {
            vorla_muxer* m = in_state(s);
            bool touched = false;
            uint32_t want = s == State::Builder ? c.builder : s == State::Writer ? c.writer : c.poisoned;
            EXPECT_EQ(c.run(m, touched), want) << c.name << " in " << name(s);
            if (want != 0) {
                EXPECT_FALSE(touched) << c.name << " in " << name(s);
            }
            // A refused call changes nothing: the handle still works as before.
            if (s == State::Writer && want != 0) {
                Bytes out;
                EXPECT_EQ(vt::mux_push(m, {0, 0, 0, 0, true, {1, 2}}), 0u) << c.name;
                EXPECT_EQ(vorla_muxer_flush(m), 0u);
                EXPECT_EQ(vt::mux_poll(m, out), 0u);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out.at(4)), 4), "ftyp") << c.name;
            }
            vorla_muxer_close(m);
        }
    }
    // A NULL handle is refused first, by every call.
    bool t = false;
    for (const auto& c : calls) EXPECT_EQ(c.run(nullptr, t), 1u) << c.name << " on NULL";
    vorla_muxer_close(nullptr);
}

TEST(Mp4WriteHandle, CodecsAccepted) {
    for (uint32_t codec = 0; codec <= 18; ++codec) {
        bool carried = codec <= 5 || codec >= 13;
        for (bool video : {true, false}) {
            vorla_muxer* m = vorla_muxer_create();
            MuxTrack t = kVideo;
            t.video = video;
            t.codec = codec;
            EXPECT_EQ(vt::mux_add(m, t), carried ? 0u : 9u) << "codec " << codec;
            // A refused track is not there: the same id can still be added.
            t.codec = VORLA_CODEC_VP9;
            EXPECT_EQ(vt::mux_add(m, t), carried ? 3u : 0u) << "codec " << codec;
            vorla_muxer_close(m);
        }
    }
}

TEST(Mp4WriteHandle, TracksPacketsAndPolls) {
    vorla_muxer* m = vorla_muxer_create_with_fragment_batch(0);  // acts as 1
    EXPECT_EQ(vt::mux_add(m, kVideo), 0u);
    MuxTrack dup = kVideo;
    dup.codec = VORLA_CODEC_H264;
    EXPECT_EQ(vt::mux_add(m, dup), 3u);
    EXPECT_EQ(vorla_muxer_begin(m), 0u);
    uint8_t* data = reinterpret_cast<uint8_t*>(0x1);
    size_t len = 5;
    EXPECT_EQ(vorla_muxer_poll_bytes(m, &data, &len), 0u);  // nothing before the first packet
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(vt::mux_push(m, {7, 0, 0, 0, true, {1}}), 4u);
    EXPECT_EQ(vorla_muxer_poll_bytes(m, &data, &len), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(vt::mux_push(m, {0, 0, 0, 100, true, {1, 2, 3}}), 0u);
    Bytes out;
    EXPECT_EQ(vt::mux_poll(m, out), 0u);
    auto top = vt::box_tree(out);
    ASSERT_GE(top.size(), 4u);
    // Batch 1: the fragment is out with its push; the track stayed VP9.
    EXPECT_EQ(vt::box_tree(out).back().type, "mdat");
    EXPECT_TRUE(vt::find_box(out, "moov/trak/mdia/minf/stbl/stsd/vp09"));
    vorla_muxer_close(m);

    // Fragments still held appear after flush.
    m = vorla_muxer_create();
    EXPECT_EQ(vt::mux_add(m, kVideo), 0u);
    EXPECT_EQ(vorla_muxer_begin(m), 0u);
    EXPECT_EQ(vt::mux_push(m, {0, 0, 0, 100, true, {1}}), 0u);
    out.clear();
    EXPECT_EQ(vt::mux_poll(m, out), 0u);
    EXPECT_FALSE(vt::find_box(out, "moof"));
    EXPECT_EQ(vorla_muxer_flush(m), 0u);
    out.clear();
    EXPECT_EQ(vt::mux_poll(m, out), 0u);
    EXPECT_TRUE(vt::find_box(out, "moof"));
    vorla_muxer_close(m);  // nothing pending is flushed at close

    // A muxer with no tracks may begin; it writes nothing.
    m = vorla_muxer_create();
    EXPECT_EQ(vorla_muxer_begin(m), 0u);
    EXPECT_EQ(vorla_muxer_flush(m), 0u);
    out.clear();
    EXPECT_EQ(vt::mux_poll(m, out), 0u);
    EXPECT_TRUE(out.empty());
    vorla_muxer_close(m);
}

TEST(Mp4WriteHandle, FormatsAndFaults) {
    for (uint32_t format : {0u, 2u, 0xFFFFFFFFu}) {
        vorla_muxer* m = vorla_muxer_create_for_format(format);
        EXPECT_EQ(vt::mux_add(m, kVideo), 0u) << format;
        EXPECT_EQ(vorla_muxer_begin(m), 0u);
        EXPECT_EQ(vt::mux_push(m, {0, 0, 0, 0, true, {1}}), 0u);
        Bytes out;
        EXPECT_EQ(vt::mux_poll(m, out), 0u);
        EXPECT_TRUE(vt::find_box(out, "ftyp")) << format;
        vorla_muxer_close(m);
    }
    // Format 1: the same states around the WebM writer, its errors mapped.
    vorla_muxer* webm = vorla_muxer_create_for_format(1);
    ASSERT_NE(webm, nullptr);
    EXPECT_EQ(vorla_muxer_flush(webm), 2u);
    MuxTrack vp9 = kVideo;
    vp9.track_id = 1;
    EXPECT_EQ(vt::mux_add(webm, vp9), 0u);
    MuxTrack h264 = vp9;
    h264.track_id = 2;
    h264.codec = VORLA_CODEC_H264;
    EXPECT_EQ(vt::mux_add(webm, h264), 9u);
    EXPECT_EQ(vorla_muxer_begin(webm), 0u);
    EXPECT_EQ(vorla_muxer_begin(webm), 2u);
    Bytes header;
    EXPECT_EQ(vt::mux_poll(webm, header), 0u);  // the header comes with begin
    ASSERT_GE(header.size(), 4u);
    EXPECT_EQ(vt::hex(Bytes(header.begin(), header.begin() + 4)), "1a45dfa3");
    EXPECT_EQ(vt::mux_push(webm, {9, 0, 0, 0, true, {1}}), 10u);
    EXPECT_EQ(vt::mux_push(webm, {1, 0, 0, 0, true, {1}}), 0u);
    vorla_muxer_close(webm);

    vt::inject_fault();
    EXPECT_EQ(vorla_muxer_create(), nullptr);
    // A fault in begin poisons; close still releases the handle.
    vorla_muxer* m = vorla_muxer_create();
    EXPECT_EQ(vt::mux_add(m, kVideo), 0u);
    vt::inject_fault();
    EXPECT_EQ(vorla_muxer_begin(m), 7u);
    EXPECT_EQ(vorla_muxer_begin(m), 8u);
    EXPECT_EQ(vt::mux_add(m, kVideo), 8u);
    vorla_muxer_close(m);
}

}  // namespace
