// The export frame through the real exports: argument-check order,
// (pointer, length) inputs, free functions, poisoning, versions.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/fault_hook.h"
#include "support/handle_contract.h"
#include "vorla/vorla.h"

namespace {

// Builds an ADTS byte stream: pushes `frames` packets of `payload` bytes, all 0x21, into a 44100
// Hz stereo muxer, polls all of its output in one call and returns a copy; the polled buffer is
// released with its pointer and length before the muxer closes.
std::vector<uint8_t> adts_stream(int frames, size_t payload = 10) {
    vorla_adts_muxer* m = vorla_adts_muxer_create(44100, 2);
    std::vector<uint8_t> data(payload, 0x21);
    for (int i = 0; i < frames; ++i) {
        vorla_packet p{};
        p.data = data.data();
        p.len = data.size();
        EXPECT_EQ(vorla_adts_muxer_push_packet(m, &p), 0u);
    }
    uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_adts_muxer_poll_bytes(m, &out, &len), 0u);
    std::vector<uint8_t> bytes(out, out + len);
    vorla_buffer_free(out, len);
    vorla_adts_muxer_close(m);
    return bytes;
}

// Pins the ABI version of each export family (container, pipeline, device), so a change to any of
// them fails here.
TEST(Frame, Versions) {
    EXPECT_EQ(vorla_container_ffi_abi_version(), 7u);
    EXPECT_EQ(vorla_pipeline_ffi_abi_version(), 6u);
    EXPECT_EQ(vorla_device_ffi_abi_version(), 1u);
}

// A null pointer with length 0 is an empty input and answers 0; a null pointer with a non-zero
// length answers 1, and so does a null handle. Polling the still-empty demuxer answers 0, and the
// flag seeded with 7 shows that the poll wrote 0 into it.
TEST(Frame, ByteInputPairs) {
    vorla_adts_demuxer* d = vorla_adts_demuxer_create();
    EXPECT_EQ(vorla_adts_demuxer_push_bytes(d, nullptr, 0), 0u);
    EXPECT_EQ(vorla_adts_demuxer_push_bytes(d, nullptr, 5), 1u);
    EXPECT_EQ(vorla_adts_demuxer_push_bytes(nullptr, nullptr, 5), 1u);
    vorla_packet p{};
    uint8_t has = 7;
    EXPECT_EQ(vorla_adts_demuxer_poll_packet(d, &p, &has), 0u);
    EXPECT_EQ(has, 0);
    vorla_adts_demuxer_close(d);
}

// The stream holds two frames. After the first packet is taken, a fault in stream_count makes it
// answer 0, yet the next count answers 1 and the second packet still comes out, so the fault did
// not poison the handle.
TEST(Frame, FaultInCountQueryDoesNotPoison) {
    auto bytes = adts_stream(2);
    vorla_adts_demuxer* d = vorla_adts_demuxer_create();
    ASSERT_EQ(vorla_adts_demuxer_push_bytes(d, bytes.data(), bytes.size()), 0u);
    vorla_packet p{};
    uint8_t has = 0;
    ASSERT_EQ(vorla_adts_demuxer_poll_packet(d, &p, &has), 0u);
    vorla_packet_free(&p);
    // The injected fault hits only the next export call, so the repeated stream_count runs
    // normally.
    vt::inject_fault();
    EXPECT_EQ(vorla_adts_demuxer_stream_count(d), 0u);
    EXPECT_EQ(vorla_adts_demuxer_stream_count(d), 1u);
    ASSERT_EQ(vorla_adts_demuxer_poll_packet(d, &p, &has), 0u);
    EXPECT_EQ(has, 1);
    vorla_packet_free(&p);
    vorla_adts_demuxer_close(d);
}

TEST(Frame, FaultIsReportedOnStderr) {
    // The thread is named so the report can be checked for that name. Without a fault this push
    // answers 0 (an empty input), so the 7 comes from the fault alone.
    pthread_setname_np(pthread_self(), "frame-test");
    vorla_adts_demuxer* d = vorla_adts_demuxer_create();
    ::testing::internal::CaptureStderr();
    vt::inject_fault();
    EXPECT_EQ(vorla_adts_demuxer_push_bytes(d, nullptr, 0), 7u);
    std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("'frame-test'"), std::string::npos) << report;
    EXPECT_NE(report.find("guard.h:"), std::string::npos) << report;
    EXPECT_NE(report.find("injected fault"), std::string::npos) << report;
    // The whole report is one line: the captured text holds exactly one newline.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    vorla_adts_demuxer_close(d);
}

// An injected fault inside create makes it return null instead of a handle; the next create, with
// no fault pending, returns a handle again.
TEST(Frame, FaultInConstructorGivesNull) {
    vt::inject_fault();
    EXPECT_EQ(vorla_adts_demuxer_create(), nullptr);
    vt::inject_fault();
    EXPECT_EQ(vorla_adts_muxer_create(48000, 2), nullptr);
    vorla_adts_demuxer* d = vorla_adts_demuxer_create();
    EXPECT_NE(d, nullptr);
    vorla_adts_demuxer_close(d);
}

TEST(Frame, FreeFunctionsClearAndTolerateRepeats) {
    // Every free and close function must accept a null pointer; the test only requires these calls
    // to return.
    vorla_packet_free(nullptr);
    vorla_stream_info_free(nullptr);
    vorla_buffer_free(nullptr, 0);
    vorla_buffer_free(nullptr, 4);
    vorla_audio_frame_free(nullptr);
    vorla_adts_demuxer_close(nullptr);
    vorla_adts_muxer_close(nullptr);
    vorla_mp3_demuxer_close(nullptr);
    vorla_ogg_muxer_close(nullptr);

    auto bytes = adts_stream(1, 0);  // one frame with an empty payload
    vorla_adts_demuxer* d = vorla_adts_demuxer_create();
    vorla_adts_demuxer_push_bytes(d, bytes.data(), bytes.size());
    vorla_packet p;
    // Filled with 0xCD so that the null data and zero length checked below can only have been
    // written by the poll.
    memset(&p, 0xCD, sizeof p);
    uint8_t has = 0;
    ASSERT_EQ(vorla_adts_demuxer_poll_packet(d, &p, &has), 0u);
    ASSERT_EQ(has, 1);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.len, 0u);
    vorla_packet_free(&p);

    vorla_stream_info s;
    // The ADTS stream info has a null codec config, zero config length and zero width and height;
    // freeing the same struct twice must be accepted.
    ASSERT_EQ(vorla_adts_demuxer_stream_at(d, 0, &s), 0u);
    EXPECT_EQ(s.codec_config, nullptr);
    EXPECT_EQ(s.codec_config_len, 0u);
    EXPECT_EQ(s.width, 0u);
    EXPECT_EQ(s.height, 0u);
    vorla_stream_info_free(&s);
    vorla_stream_info_free(&s);
    vorla_adts_demuxer_close(d);

    // Every frame-free name is one function that clears data and len.
    void (*frees[])(vorla_frame*) = {vorla_audio_frame_free,         vorla_camera_frame_free,
                                     vorla_decoded_audio_frame_free, vorla_decoded_video_frame_free,
                                     vorla_desktop_audio_frame_free, vorla_desktop_frame_free};
    for (auto f : frees) {
        // Each free gets a fresh 8-byte malloc'd buffer, must leave data null and len 0, and must
        // accept a second call on the cleared frame.
        vorla_frame fr{};
        fr.data = static_cast<uint8_t*>(malloc(8));
        fr.len = 8;
        f(&fr);
        EXPECT_EQ(fr.data, nullptr);
        EXPECT_EQ(fr.len, 0u);
        f(&fr);
    }
    // The pipeline family's buffer free and vorla_buffer_free share one address: one function
    // exported under two names.
    EXPECT_EQ(reinterpret_cast<void*>(&vorla_pipeline_ffi_buffer_free),
              reinterpret_cast<void*>(&vorla_buffer_free));
}

}  // namespace

namespace {

// Returns a demuxer poisoned by a fault during push_bytes, which answers 7; the caller owns the
// handle and must close it.
vorla_adts_demuxer* poisoned_demuxer() {
    vorla_adts_demuxer* d = vorla_adts_demuxer_create();
    vt::inject_fault();
    EXPECT_EQ(vorla_adts_demuxer_push_bytes(d, nullptr, 0), 7u);
    return d;
}

// Same for a muxer: the fault strikes while an empty packet is pushed, which answers 7 and poisons
// the handle.
vorla_adts_muxer* poisoned_muxer() {
    vorla_adts_muxer* m = vorla_adts_muxer_create(48000, 2);
    vt::inject_fault();
    vorla_packet p{};
    EXPECT_EQ(vorla_adts_muxer_push_packet(m, &p), 7u);
    return m;
}

// Runs `call` on a poisoned demuxer with seeded out-pointers and checks
// that it wrote none of them.
uint32_t on_poisoned_demuxer(uint32_t (*call)(vorla_adts_demuxer*, vorla_packet*, uint8_t*, vorla_stream_info*)) {
    vorla_adts_demuxer* d = poisoned_demuxer();
    vorla_packet out;
    // Both out structs are filled with 0xAB and the flag is set to 9, so any write through them
    // would change the checked track ids or the flag.
    memset(&out, 0xAB, sizeof out);
    vorla_stream_info info;
    memset(&info, 0xAB, sizeof info);
    uint8_t has = 9;
    uint32_t st = call(d, &out, &has, &info);
    EXPECT_EQ(has, 9);
    EXPECT_EQ(out.track_id, 0xABABABABu);
    EXPECT_EQ(info.track_id, 0xABABABABu);
    vorla_adts_demuxer_close(d);
    return st;
}

uint32_t on_poisoned_muxer(uint32_t (*call)(vorla_adts_muxer*, uint8_t**, size_t*)) {
    vorla_adts_muxer* m = poisoned_muxer();
    // A non-null sentinel address that is compared but never dereferenced, with length 77; both
    // must be unchanged after the call.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
    size_t len = 77;
    uint32_t st = call(m, &bytes, &len);
    EXPECT_EQ(bytes, reinterpret_cast<uint8_t*>(1));
    EXPECT_EQ(len, 77u);
    vorla_adts_muxer_close(m);
    return st;
}

}  // namespace

// The check order on a poisoned handle: pointers first, then the poisoned
// flag, then argument contents; nothing is written through out-pointers.
// The second export names run the same bodies. (The demuxer's own rows come
// from its descriptor, tests/stream_reader_test.cpp.)
VORLA_HANDLE_CONTRACT(adts_check_order) {
    using D = vorla_adts_demuxer*;
    using M = vorla_adts_muxer*;
    using P = vorla_packet*;
    using I = vorla_stream_info*;
    // Each row gives handle, state, call name, a runner and the status it must answer: 8 is the
    // poisoned status and 1 answers a null pointer.
    return {
        {"adts_demuxer", "poisoned", "mp3_name_stream_at", [] {
             return on_poisoned_demuxer([](D d, P, uint8_t*, I i) {
                 // The mp3 export name called on an ADTS handle answers the poisoned status 8 and
                 // leaves info untouched.
                 return vorla_mp3_demuxer_stream_at(reinterpret_cast<vorla_mp3_demuxer*>(d), 0, i);
             });
         }, 8},
        {"adts_demuxer", "poisoned", "mp3_name_stream_count", [] {
             return on_poisoned_demuxer([](D d, P, uint8_t*, I) {
                 // stream_count has no status to return, so on a poisoned handle it answers 0
                 // streams.
                 return uint32_t(vorla_mp3_demuxer_stream_count(reinterpret_cast<vorla_mp3_demuxer*>(d)));
             });
         }, 0},
        {"adts_muxer", "poisoned", "push_null_packet",
         [] { return on_poisoned_muxer([](M m, uint8_t**, size_t*) { return vorla_adts_muxer_push_packet(m, nullptr); }); }, 1},
        {"adts_muxer", "poisoned", "push_null_nonzero", [] {
             return on_poisoned_muxer([](M m, uint8_t**, size_t*) {
                 // A null packet pointer answers 1 because pointers are checked first, but null
                 // data with length 3 answers 8: the poisoned flag is checked before argument
                 // contents.
                 vorla_packet bad{};
                 bad.len = 3;
                 return vorla_adts_muxer_push_packet(m, &bad);
             });
         }, 8},
        {"adts_muxer", "poisoned", "poll",
         [] { return on_poisoned_muxer([](M m, uint8_t** b, size_t* n) { return vorla_adts_muxer_poll_bytes(m, b, n); }); }, 8},
        {"adts_muxer", "poisoned", "poll_null_len",
         [] { return on_poisoned_muxer([](M m, uint8_t** b, size_t*) { return vorla_adts_muxer_poll_bytes(m, b, nullptr); }); }, 1},
        {"adts_muxer", "poisoned", "flush",
         [] { return on_poisoned_muxer([](M m, uint8_t**, size_t*) { return vorla_adts_muxer_flush(m); }); }, 8},
        {"adts_muxer", "poisoned", "ogg_name_flush", [] {
             return on_poisoned_muxer([](M m, uint8_t**, size_t*) {
                 return vorla_ogg_muxer_flush(reinterpret_cast<vorla_ogg_muxer*>(m));
             });
         }, 8},
        {"adts_muxer", "null", "flush", [] { return vorla_adts_muxer_flush(nullptr); }, 1},
    };
}
