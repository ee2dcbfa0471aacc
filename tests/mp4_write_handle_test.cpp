// The generic muxer handle with its MP4 writer: codecs, tracks, packets and
// polls, format selection and faults; and the handle's rows of the shared
// call x state table for both of its formats.
#include <gtest/gtest.h>

#include <functional>

#include "support/mp4_boxes.h"
#include "support/fault_hook.h"
#include "support/handle_contract.h"
#include "support/mux_client.h"
#include "vorla/vorla.h"

using vt::Bytes;
using vt::MuxPacket;
using vt::MuxTrack;

namespace {

const MuxTrack kVideo{true, 0, VORLA_CODEC_VP9, 90000, 128, 72, 0, 0, {}};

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

namespace {

enum class State { Builder, Writer, Poisoned };
const char* state_name(State s) { return s == State::Builder ? "builder" : s == State::Writer ? "writer" : "poisoned"; }

struct MuxFormat {
    const char* name;
    uint32_t selector;  // for vorla_muxer_create_for_format
    size_t magic_at;    // where the output shows its format
    const char* magic;
};
const MuxFormat kMuxFormats[] = {{"mp4", 0, 4, "ftyp"}, {"webm", 1, 0, "\x1a\x45\xdf\xa3"}};

// Track 1 is accepted by both formats.
const MuxTrack kContractVideo{true, 1, VORLA_CODEC_VP9, 1000, 128, 72, 0, 0, {}};

vorla_muxer* muxer_in_state(const MuxFormat& f, State s) {
    vorla_muxer* m = vorla_muxer_create_for_format(f.selector);
    EXPECT_EQ(vt::mux_add(m, kContractVideo), 0u);
    if (s == State::Builder) return m;
    EXPECT_EQ(vorla_muxer_begin(m), 0u);
    if (s == State::Poisoned) {
        vt::inject_fault();
        EXPECT_EQ(vorla_muxer_flush(m), 7u);
    }
    return m;
}

// One call on a muxer (NULL for the NULL-handle rows); `touched` reports
// whether it wrote an out-pointer.
using MuxCall = std::function<uint32_t(vorla_muxer*, bool& touched)>;

uint32_t poll_call(vorla_muxer* m, bool& touched, bool null_data, bool null_len) {
    uint8_t* data = reinterpret_cast<uint8_t*>(0x1);
    size_t len = 77;
    uint32_t st = vorla_muxer_poll_bytes(m, null_data ? nullptr : &data, null_len ? nullptr : &len);
    touched = data != reinterpret_cast<uint8_t*>(0x1) || len != 77;
    if (st == 0) vorla_buffer_free(data, len);
    return st;
}

uint32_t add_audio(vorla_muxer* m, size_t config_len, uint32_t den = 48000) {
    vorla_audio_track_config c{};
    c.track_id = 9;
    c.codec = VORLA_CODEC_AAC;
    c.time_base = {1, den};
    c.sample_rate = 48000;
    c.channels = 2;
    c.codec_config_len = config_len;  // with NULL bytes: a bad pair
    return vorla_muxer_add_audio_track(m, &c);
}

uint32_t add_video(vorla_muxer* m, uint32_t codec) {
    vorla_video_track_config c{};
    c.track_id = 8;
    c.codec = codec;
    c.time_base = {1, 90000};
    c.width = 64;
    c.height = 48;
    return vorla_muxer_add_video_track(m, &c);
}

uint32_t push(vorla_muxer* m, uint32_t track, int64_t pts, bool null_data, size_t len) {
    static uint8_t bytes[4] = {0x80, 1, 2, 3};
    vorla_packet p{};
    p.track_id = track;
    p.pts = p.dts = pts;
    p.keyframe = 1;
    p.data = null_data ? nullptr : bytes;
    p.len = len;
    return vorla_muxer_push_packet(m, &p);
}

struct MuxContractCall {
    const char* name;
    MuxCall run;
    // Statuses in the builder, writer and poisoned states, per format.
    uint32_t mp4[3];
    uint32_t webm[3];
};

const MuxContractCall kMuxCalls[] = {
    {"add_audio", [](vorla_muxer* m, bool&) { return add_audio(m, 0); }, {0, 2, 8}, {0, 2, 8}},
    {"add_video", [](vorla_muxer* m, bool&) { return add_video(m, VORLA_CODEC_VP9); }, {0, 2, 8}, {0, 2, 8}},
    {"add_audio_null_config", [](vorla_muxer* m, bool&) { return vorla_muxer_add_audio_track(m, nullptr); },
     {1, 1, 1}, {1, 1, 1}},
    {"add_video_null_config", [](vorla_muxer* m, bool&) { return vorla_muxer_add_video_track(m, nullptr); },
     {1, 1, 1}, {1, 1, 1}},
    {"add_audio_null_nonzero_config", [](vorla_muxer* m, bool&) { return add_audio(m, 2); }, {1, 1, 8},
     {1, 1, 8}},
    {"add_audio_time_base_den_0", [](vorla_muxer* m, bool&) { return add_audio(m, 0, 0); }, {1, 2, 8},
     {0, 2, 8}},  // WebM writes milliseconds: the time base is not used
    {"add_video_codec_19", [](vorla_muxer* m, bool&) { return add_video(m, 19); }, {1, 1, 8}, {1, 1, 8}},
    {"add_video_h264", [](vorla_muxer* m, bool&) { return add_video(m, VORLA_CODEC_H264); }, {0, 2, 8},
     {9, 2, 8}},
    {"begin", [](vorla_muxer* m, bool&) { return vorla_muxer_begin(m); }, {0, 2, 8}, {0, 2, 8}},
    {"push", [](vorla_muxer* m, bool&) { return push(m, 1, 0, false, 2); }, {2, 0, 8}, {2, 0, 8}},
    {"push_null_packet", [](vorla_muxer* m, bool&) { return vorla_muxer_push_packet(m, nullptr); }, {1, 1, 1},
     {1, 1, 1}},
    {"push_null_nonzero", [](vorla_muxer* m, bool&) { return push(m, 1, 0, true, 2); }, {1, 1, 8}, {1, 1, 8}},
    // MP4: a sample of no bytes is refused and writes nothing.
    {"push_empty_payload", [](vorla_muxer* m, bool&) { return push(m, 1, 0, true, 0); }, {2, 4, 8}, {2, 0, 8}},
    {"push_unknown_track", [](vorla_muxer* m, bool&) { return push(m, 42, 0, false, 2); }, {2, 4, 8},
     {2, 10, 8}},
    // Before the reach of a WebM cluster at 0.
    {"push_pts_minus_32769", [](vorla_muxer* m, bool&) { return push(m, 1, -32769, false, 2); }, {2, 0, 8},
     {2, 5, 8}},
    {"poll", [](vorla_muxer* m, bool& t) { return poll_call(m, t, false, false); }, {2, 0, 8}, {2, 0, 8}},
    {"poll_null_data", [](vorla_muxer* m, bool& t) { return poll_call(m, t, true, false); }, {1, 1, 1},
     {1, 1, 1}},
    {"poll_null_len", [](vorla_muxer* m, bool& t) { return poll_call(m, t, false, true); }, {1, 1, 1},
     {1, 1, 1}},
    {"flush", [](vorla_muxer* m, bool&) { return vorla_muxer_flush(m); }, {2, 0, 8}, {2, 0, 8}},
};

}  // namespace

// Every call in every state of both formats. A refused call writes no
// out-pointer, and in the writer state changes nothing: the handle still
// writes its file afterwards. Every call refuses a NULL handle first.
VORLA_HANDLE_CONTRACT(muxer) {
    using vorla::test::ContractRow;
    std::vector<ContractRow> rows;
    for (const MuxFormat& f : kMuxFormats) {
        for (State s : {State::Builder, State::Writer, State::Poisoned}) {
            for (const MuxContractCall& c : kMuxCalls) {
                uint32_t want = (f.selector == 1 ? c.webm : c.mp4)[int(s)];
                auto run = [&f, s, &c, want] {
                    vorla_muxer* m = muxer_in_state(f, s);
                    bool touched = false;
                    uint32_t got = c.run(m, touched);
                    if (got != 0) {
                        EXPECT_FALSE(touched);
                    }
                    if (s == State::Writer && want != 0) {
                        Bytes out;
                        EXPECT_EQ(vt::mux_push(m, {1, 0, 0, 0, true, {1, 2}}), 0u);
                        EXPECT_EQ(vorla_muxer_flush(m), 0u);
                        EXPECT_EQ(vt::mux_poll(m, out), 0u);
                        EXPECT_EQ(std::string(out.begin() + long(f.magic_at),
                                              out.begin() + long(f.magic_at + 4)),
                                  f.magic);
                    }
                    vorla_muxer_close(m);
                    return got;
                };
                rows.push_back({"muxer", state_name(s), c.name, run, want, f.name});
            }
        }
    }
    for (const MuxContractCall& c : kMuxCalls) {
        rows.push_back({"muxer", "null", c.name, [&c] {
                            bool touched = false;
                            uint32_t got = c.run(nullptr, touched);
                            EXPECT_FALSE(touched);
                            return got;
                        },
                        1});
    }
    rows.push_back({"muxer", "null", "close", [] {
                        vorla_muxer_close(nullptr);
                        return 0u;
                    },
                    0});
    return rows;
}
