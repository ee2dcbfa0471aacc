// The Ogg handles through the C interface: what the demuxer describes and
// when, the muxer's pages, refusals and shared flush/close, the round trip
// between the two, and the muxer's rows of the call x state table (the
// demuxer's come from its descriptor, tests/stream_reader_test.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/fault_hook.h"
#include "support/handle_contract.h"
#include "support/stream_reader.h"
#include "support/tools.h"
#include "vorla/vorla.h"

namespace {

using vt::Bytes;

// An identification header pushed as a first packet. The demuxer test expects it back byte for
// byte as codec_config.
const Bytes kOpusHead = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0};

// Sets track_id and duration to nonzero values so the muxer is seen to ignore them. Only pts,
// discard and the bytes reach the page. Returns the muxer's status, 0 on success.
uint32_t push(vorla_ogg_muxer* m, const Bytes& payload, int64_t pts, bool discard = false) {
    vorla_packet p{};
    p.pts = pts;
    p.discard = discard;
    p.track_id = 3;  // ignored
    p.duration = 5;  // ignored
    p.data = const_cast<uint8_t*>(payload.data());
    p.len = payload.size();
    return vorla_ogg_muxer_push_packet(m, &p);
}

// Seeds data with a non-null pointer and len with 99 so a call that leaves them untouched is
// caught. An empty poll must hand back a null pointer. The buffer is copied out, then released
// through vorla_buffer_free.
Bytes poll_bytes(vorla_ogg_muxer* m) {
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    size_t len = 99;
    EXPECT_EQ(vorla_ogg_muxer_poll_bytes(m, &data, &len), 0u);
    Bytes out(data, data + len);
    if (len == 0) {
        EXPECT_EQ(data, nullptr);
    }
    vorla_buffer_free(data, len);
    return out;
}

// One demuxed packet reduced to the fields these tests compare.
struct Out {
    Bytes payload;
    int64_t pts;
    int64_t duration;
};

// Pushes `in` whole into `d` and polls it dry.
std::vector<Out> demux(vorla_ogg_demuxer* d, const Bytes& in) {
    // Also requires exactly one audio track. An empty `in` still polls, which is what makes a
    // demuxer identify a header it was already pushed.
    vt::DemuxResult r;
    vt::feed(vt::ogg_reader(), d, in, r);
    EXPECT_TRUE(r.status.ok()) << r.status;
    vt::expect_one_audio_track(r);
    std::vector<Out> out;
    for (const auto& p : r.packets) out.push_back({p.data, p.pts, p.duration});
    return out;
}

// A 10-byte packet makes one 38-byte page: the 27-byte header, one lacing byte (page[27] = 10) and
// the 10 payload bytes. page[26] is the segment count.
TEST(OggMuxerHandle, OnePagePerPacket) {
    vorla_ogg_muxer* m = vorla_ogg_muxer_create(0x1234);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(poll_bytes(m).empty());
    ASSERT_EQ(push(m, Bytes(10, 0xAB), 0), 0u);
    Bytes page = poll_bytes(m);
    ASSERT_EQ(page.size(), 38u);
    EXPECT_EQ(vt::hex(page.data(), 26).substr(0, 12), "4f6767530002");
    EXPECT_EQ(vt::hex(page.data() + 14, 8), "3412000000000000");  // serial, sequence 0
    EXPECT_EQ(page[26], 1);
    EXPECT_EQ(page[27], 10);
    EXPECT_TRUE(poll_bytes(m).empty());

    // Refused: nothing written, sequence unchanged; flush changes nothing.
    EXPECT_EQ(push(m, Bytes(65025, 1), 0), 5u);
    EXPECT_TRUE(poll_bytes(m).empty());
    EXPECT_EQ(vorla_ogg_muxer_flush(m), 0u);
    EXPECT_TRUE(poll_bytes(m).empty());
    // 65024 fits exactly: 254 lacing values of 255, then one of 254.
    ASSERT_EQ(push(m, Bytes(65024, 2), 7), 0u);
    ASSERT_EQ(push(m, {}, 8, true), 0u);
    Bytes two = poll_bytes(m);
    // Two pages: 27 + 255 + 65024 for the large packet, then 27 + 1 for the empty one, whose
    // single lacing byte is 0.
    ASSERT_EQ(two.size(), 27 + 255 + 65024 + 28u);
    EXPECT_EQ(two[18], 1);  // sequence 1 after the refusal
    // Header type 0 here, but 0x04 on the page of the packet pushed with discard set.
    EXPECT_EQ(two[5], 0x00);
    const uint8_t* last = two.data() + 27 + 255 + 65024;
    EXPECT_EQ(last[5], 0x04);
    EXPECT_EQ(last[18], 2);
    // A null handle gets status 1 from flush. Close accepts null and does nothing.
    EXPECT_EQ(vorla_ogg_muxer_flush(nullptr), 1u);
    vorla_ogg_muxer_close(m);
    vorla_ogg_muxer_close(nullptr);
}

TEST(OggDemuxerHandle, StreamAppearsOnceTheHeaderIsPolledThrough) {
    vorla_ogg_muxer* m = vorla_ogg_muxer_create(1);
    ASSERT_EQ(push(m, kOpusHead, 0), 0u);
    Bytes head_page = poll_bytes(m);
    vorla_ogg_demuxer* d = vorla_ogg_demuxer_create();
    ASSERT_NE(d, nullptr);
    vorla_stream_info info{};
    EXPECT_EQ(vorla_ogg_demuxer_stream_count(d), 0u);
    // Before any stream is identified, stream_at refuses index 0 with 1.
    EXPECT_EQ(vorla_ogg_demuxer_stream_at(d, 0, &info), 1u);
    ASSERT_EQ(vorla_ogg_demuxer_push_bytes(d, head_page.data(), head_page.size()), 0u);
    EXPECT_EQ(vorla_ogg_demuxer_stream_count(d), 0u);  // identified at poll, not push
    // The poll yields no packets, since the page holds only the header, but it is what identifies
    // the stream.
    EXPECT_TRUE(demux(d, {}).empty());
    ASSERT_EQ(vorla_ogg_demuxer_stream_count(d), 1u);
    EXPECT_EQ(vorla_ogg_demuxer_stream_at(d, 1, &info), 1u);
    ASSERT_EQ(vorla_ogg_demuxer_stream_at(d, 0, &info), 0u);
    EXPECT_EQ(info.codec, uint32_t(VORLA_CODEC_OPUS));
    EXPECT_EQ(info.track_id, 0u);
    EXPECT_EQ(info.is_video, 0);
    EXPECT_EQ(info.sample_rate, 48000u);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.width, 0u);
    EXPECT_EQ(info.time_base.time_base_num, 1u);
    EXPECT_EQ(info.time_base.time_base_den, 48000u);
    ASSERT_EQ(info.codec_config_len, kOpusHead.size());
    EXPECT_EQ(Bytes(info.codec_config, info.codec_config + info.codec_config_len), kOpusHead);
    // Freeing releases codec_config and sets the pointer back to null.
    vorla_stream_info_free(&info);
    EXPECT_EQ(info.codec_config, nullptr);
    vorla_ogg_demuxer_close(d);
    vorla_ogg_muxer_close(m);
    vorla_ogg_demuxer_close(nullptr);
}

TEST(OggHandles, MuxerOutputReadsBackWithTheSamePayloadsAndPts) {
    vorla_ogg_muxer* m = vorla_ogg_muxer_create(77);
    Bytes tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};
    // Includes an empty packet at the same pts as the one before it. Only the last entry is pushed
    // with discard set.
    std::vector<std::pair<Bytes, int64_t>> sent = {
        {tags, 0}, {{1 << 3, 1, 2}, 960}, {{}, 960}, {{1 << 3, 9}, 1920}, {Bytes(700, 8), 2880}};
    // Gives the 700-byte packet the same first byte as the other audio payloads.
    sent.back().first[0] = 1 << 3;
    ASSERT_EQ(push(m, kOpusHead, 0), 0u);
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(push(m, sent[i].first, sent[i].second, i + 1 == sent.size()), 0u);
    Bytes file = poll_bytes(m);
    vorla_ogg_muxer_close(m);
    vorla_ogg_demuxer* d = vorla_ogg_demuxer_create();
    auto got = demux(d, file);
    // kOpusHead is not in `sent`, so the counts match only because the identification header is
    // not handed out as a packet.
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].payload, sent[i].first) << i;
        EXPECT_EQ(got[i].pts, sent[i].second) << i;
    }
    EXPECT_EQ(got[2].duration, 0);  // an empty packet lasts nothing
    EXPECT_EQ(got[3].duration, 960);
    vorla_ogg_demuxer_close(d);
}

// ---- the call x state table ----

vorla_ogg_muxer* poisoned_muxer() {
    // With a fault injected, a zeroed packet push fails with 7. The handle is then returned in
    // that poisoned state, and later calls on it answer 8.
    vorla_ogg_muxer* h = vorla_ogg_muxer_create(1);
    vt::inject_fault();
    vorla_packet p{};
    EXPECT_EQ(vorla_ogg_muxer_push_packet(h, &p), 7u);
    return h;
}

// Builds a handle in its state, makes the call, closes the handle.
void close_handle(vorla_ogg_muxer* h) { vorla_ogg_muxer_close(h); }

template <class Make, class Call>
uint32_t on_handle(Make make, Call call) {
    auto* h = make();
    // The status is taken before the close, so every table row leaves no handle open.
    uint32_t s = call(h);
    close_handle(h);
    return s;
}

vorla_ogg_muxer* fresh_muxer() { return vorla_ogg_muxer_create(1); }

// Fails the test if poll_bytes wrote a length, which a poisoned handle must not do.
uint32_t poll_bytes_untouched(vorla_ogg_muxer* h) {
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    size_t len = 99;
    uint32_t s = vorla_ogg_muxer_poll_bytes(h, &data, &len);
    EXPECT_EQ(len, 99u);
    return s;
}

}  // namespace

// Each row gives the handle, its state, the call and the expected status. A null handle answers 1,
// a fresh one's flush 0 and an oversized push 5. On a poisoned handle a null packet still gets 1
// rather than 8, so the argument check comes before the poison check. Close answers nothing,
// recorded as 0.
VORLA_HANDLE_CONTRACT(ogg_muxer) {
    const char* H = "ogg_muxer";
    return {
        {H, "null", "push", [] { vorla_packet p{}; return vorla_ogg_muxer_push_packet(nullptr, &p); }, 1},
        {H, "null", "poll_bytes", [] { uint8_t* d; size_t n; return vorla_ogg_muxer_poll_bytes(nullptr, &d, &n); }, 1},
        {H, "null", "flush", [] { return vorla_ogg_muxer_flush(nullptr); }, 1},
        {H, "null", "close", [] { vorla_ogg_muxer_close(nullptr); return 0u; }, 0},
        {H, "fresh", "push_null_packet", [] { return on_handle(fresh_muxer, [](auto* h) { return vorla_ogg_muxer_push_packet(h, nullptr); }); }, 1},
        {H, "fresh", "push_null_nonzero", [] { return on_handle(fresh_muxer, [](auto* h) { vorla_packet p{}; p.len = 3; uint32_t s = vorla_ogg_muxer_push_packet(h, &p); EXPECT_TRUE(poll_bytes(h).empty()); return s; }); }, 1},
        {H, "fresh", "push_too_large", [] { return on_handle(fresh_muxer, [](auto* h) { return push(h, Bytes(65025), 0); }); }, 5},
        {H, "fresh", "poll_bytes_null_len", [] { return on_handle(fresh_muxer, [](auto* h) { uint8_t* d; return vorla_ogg_muxer_poll_bytes(h, &d, nullptr); }); }, 1},
        {H, "fresh", "poll_bytes_null_data", [] { return on_handle(fresh_muxer, [](auto* h) { size_t n; return vorla_ogg_muxer_poll_bytes(h, nullptr, &n); }); }, 1},
        {H, "fresh", "flush", [] { return on_handle(fresh_muxer, [](auto* h) { return vorla_ogg_muxer_flush(h); }); }, 0},
        {H, "poisoned", "push_null_packet", [] { return on_handle(poisoned_muxer, [](auto* h) { return vorla_ogg_muxer_push_packet(h, nullptr); }); }, 1},
        {H, "poisoned", "push_null_nonzero", [] { return on_handle(poisoned_muxer, [](auto* h) { vorla_packet p{}; p.len = 3; return vorla_ogg_muxer_push_packet(h, &p); }); }, 8},
        {H, "poisoned", "poll_bytes", [] { return on_handle(poisoned_muxer, [](auto* h) { return poll_bytes_untouched(h); }); }, 8},
        {H, "poisoned", "flush", [] { return on_handle(poisoned_muxer, [](auto* h) { return vorla_ogg_muxer_flush(h); }); }, 8},
        {H, "poisoned", "close", [] { vorla_ogg_muxer_close(poisoned_muxer()); return 0u; }, 0},
    };
}
