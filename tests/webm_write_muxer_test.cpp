// The WebM muxer: header, track entries, cluster cuts, negative timestamps
// and polling, checked on the bytes it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/output_take.h"
#include "support/tools.h"
#include "webm/ebml_ids.h"
#include "ffi/status.h"
#include "webm/muxer.h"

using namespace vorla;

namespace {

// Byte length of kHeaderHex: its groups add up to 5+16+7+8+8+12 = 56, the whole output of a begin
// with no tracks.
constexpr size_t kHeaderSize = 56;
const char* kHeaderHex =
    "1a45dfa39f"
    "4286810142f7810142f2810442f38108"
    "4282847765626d"
    "4287810242858102"
    "185380671fffffff"
    "1549a966872ad7b1830f4240";

// Hex of a C string's text without its terminator, used to match string element bodies.
std::string hex_of(const char* text) {
    return vt::hex(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

// Every video track is 64x48 with time base 1/1000, and the config is copied into the stream's
// shared bytes.
StreamInfo video(uint32_t id, CodecId codec = CodecId::Vp9, vt::Bytes config = {}) {
    return StreamInfo::video(codec, id, {1, 1000}, 64, 48, SharedBytes::copy(config));
}

// Two-channel 48000 Hz audio with the same 1/1000 time base.
StreamInfo audio(uint32_t id, CodecId codec = CodecId::Opus, vt::Bytes config = {}) {
    return StreamInfo::audio(codec, 2, id, 48000, {1, 1000}, SharedBytes::copy(config));
}

Packet packet(uint32_t track, int64_t pts, bool key = true, vt::Bytes data = {0x11, 0x22}) {
    Packet p;
    p.payload = SharedBytes::copy(data);
    p.pts = pts;
    // Set apart from every pts used below, so a block timed from it would show up as a wrong
    // relative time.
    p.dts = 123456;  // never written
    p.track_id = track;
    p.keyframe = key;
    return p;
}

vt::Bytes poll(WebmPayload& p) {
    // out starts empty, so the count take_output reports must equal the bytes it appended.
    vt::Bytes out;
    size_t n = vt::take_output(webm_muxer_output(p), out);
    EXPECT_EQ(n, out.size());
    return out;
}

// A begun muxer with one VP9 track 1, its header already polled away.
WebmPayload one_track_writer() {
    WebmPayload p = webm_muxer_create();
    EXPECT_FALSE(webm_muxer_add_track(p, video(1)));
    p = webm_muxer_begin(std::move(p));
    // With the header dropped, later polls start at the first Cluster, which read_clusters
    // requires.
    poll(p);
    return p;
}

// Minimal independent reading of the Clusters the muxer writes.
struct Block {
    uint64_t track = 0;
    int16_t relative = 0;
    bool keyframe = false;
    vt::Bytes payload;
};
struct Cluster {
    uint64_t timecode = 0;
    std::vector<Block> blocks;
};

// The vint length is one plus the leading zero bits of the first byte; IDs keep the marker, while
// sizes and track numbers drop it, so 0x81 reads as 1 and 0x40 0x7F as 127.
uint64_t read_vint(const vt::Bytes& b, size_t& pos, bool keep_marker) {
    uint8_t first = b.at(pos);
    int n = 1;
    while (n <= 8 && !(first & (0x80 >> (n - 1)))) ++n;
    uint64_t v = keep_marker ? first : first & (0xFF >> n);
    for (int i = 1; i < n; ++i) v = v << 8 | b.at(pos + i);
    pos += n;
    return v;
}

// Reads only the layout this muxer writes: each top-level element must be a Cluster whose first
// child is a Timecode, followed only by SimpleBlocks; at() throws on any read past the buffer.
std::vector<Cluster> read_clusters(const vt::Bytes& b, size_t pos = 0) {
    std::vector<Cluster> clusters;
    while (pos < b.size()) {
        uint64_t id = read_vint(b, pos, true);
        uint64_t size = read_vint(b, pos, false);
        size_t end = pos + size;
        EXPECT_LE(end, b.size());
        if (id != ebml_id::kCluster) {
            ADD_FAILURE() << "unexpected element " << std::hex << id;
            return clusters;
        }
        Cluster c;
        EXPECT_EQ(read_vint(b, pos, true), ebml_id::kTimecode);
        size_t n = read_vint(b, pos, false);
        // The Timecode body is a big-endian value over its n bytes.
        for (size_t i = 0; i < n; ++i) c.timecode = c.timecode << 8 | b.at(pos++);
        while (pos < end) {
            EXPECT_EQ(read_vint(b, pos, true), ebml_id::kSimpleBlock);
            size_t block_end = pos + read_vint(b, pos, false);
            Block k;
            k.track = read_vint(b, pos, false);
            // The relative time is signed big-endian 16-bit; only the keyframe bit of the flags
            // byte may be set, and the payload runs to the block's end.
            k.relative = int16_t(b.at(pos) << 8 | b.at(pos + 1));
            k.keyframe = b.at(pos + 2) & 0x80;
            EXPECT_EQ(b.at(pos + 2) & 0x7F, 0);
            k.payload.assign(b.begin() + pos + 3, b.begin() + block_end);
            pos = block_end;
            c.blocks.push_back(k);
        }
        // The block sizes must add up exactly to the Cluster's size.
        EXPECT_EQ(pos, end);
        clusters.push_back(c);
    }
    return clusters;
}

}  // namespace

TEST(WebmWriteMuxer, BeginWithoutTracksWritesOnlyTheFiftySixByteHeader) {
    WebmPayload p = webm_muxer_begin(webm_muxer_create());
    vt::Bytes out = poll(p);
    EXPECT_EQ(out.size(), kHeaderSize);
    EXPECT_EQ(vt::hex(out), kHeaderHex);
    // Once the header is drained, a second poll yields nothing.
    EXPECT_TRUE(poll(p).empty());
    webm_muxer_flush(p);  // no Cluster open: an empty one is never written
    EXPECT_TRUE(poll(p).empty());
}

TEST(WebmWriteMuxer, TrackEntriesFollowTheHeader) {
    struct Case {
        const char* name;
        std::vector<StreamInfo> streams;
        std::string tracks_hex;
    };
    // A CodecID element is ID 86, then size byte 85 for the five characters of V_VP9, then the
    // text.
    const std::string vp9 = "8685" + hex_of("V_VP9");
    const std::string video_64x48 = "e086b08140ba8130";
    // In the third case the Tracks size byte bb is the marker 0x80 plus the 59 content bytes.
    const Case cases[] = {
        {"video without configuration",
         {video(1)},
         "1654ae6b97ae95d78101838101" + vp9 + video_64x48},
        {"video with configuration",
         {video(1, CodecId::Vp9, {1, 2, 3})},
         "1654ae6b9dae9bd78101838101" + vp9 + "63a283010203" + video_64x48},
        {"audio with configuration, then video",
         {audio(2, CodecId::Opus, {0x4f, 0x70}), video(127, CodecId::Vp8)},
         "1654ae6b" "bb"  // 36 + 23 bytes
         "aea2d78102838102" "8686" + hex_of("A_OPUS") + "63a2824f70"
             "e18db58840e77000000000009f8102"
             "ae95d7817f838101" "8685" + hex_of("V_VP8") + video_64x48},
    };
    for (const Case& c : cases) {
        WebmPayload p = webm_muxer_create();
        for (const StreamInfo& s : c.streams) EXPECT_FALSE(webm_muxer_add_track(p, s)) << c.name;
        // Accepted tracks are already recorded in streams before begin.
        EXPECT_EQ(p.streams.size(), c.streams.size());
        p = webm_muxer_begin(std::move(p));
        vt::Bytes out = poll(p);
        ASSERT_GT(out.size(), kHeaderSize) << c.name;
        // In every case the first 56 bytes are the fixed header, and everything after them is the
        // Tracks element.
        EXPECT_EQ(vt::hex(out).substr(0, kHeaderSize * 2), kHeaderHex) << c.name;
        EXPECT_EQ(vt::hex(out).substr(kHeaderSize * 2), c.tracks_hex) << c.name;
    }
}

TEST(WebmWriteMuxer, EveryCodecWithACodecIdIsAcceptedAndTheRestRefused) {
    struct Case {
        CodecId codec;
        const char* codec_id;  // nullptr: refused
    };
    const Case cases[] = {
        {CodecId::Av1, "V_AV1"},    {CodecId::Vp9, "V_VP9"},     {CodecId::Vp8, "V_VP8"},
        {CodecId::Aac, "A_AAC"},    {CodecId::Opus, "A_OPUS"},   {CodecId::Vorbis, "A_VORBIS"},
        {CodecId::H264, nullptr},   {CodecId::Hevc, nullptr},    {CodecId::Mp3, nullptr},
        {CodecId::Pcm, nullptr},    {CodecId::Mp4Kind6, nullptr}, {CodecId::ProRes422, nullptr},
    };
    for (const Case& c : cases) {
        WebmPayload p = webm_muxer_create();
        auto error = webm_muxer_add_track(p, video(1, c.codec));
        // A refused codec reports UnsupportedCodec with the codec's enum value, maps to status 9
        // and adds no stream.
        if (!c.codec_id) {
            ASSERT_TRUE(error) << int(c.codec);
            EXPECT_EQ(error->kind, ContainerError::Kind::UnsupportedCodec);
            EXPECT_EQ(error->value, uint64_t(c.codec));
            EXPECT_EQ(to_status(*error), 9u);
            EXPECT_TRUE(p.streams.empty());
            continue;
        }
        EXPECT_FALSE(error) << c.codec_id;
        p = webm_muxer_begin(std::move(p));
        std::string text = vt::hex(poll(p));
        // Expected CodecID element: ID byte 86, a one-byte size carrying the 0x80 marker, e.g. 85
        // for the five letters of V_AV1, then the text.
        std::string element = "86" + vt::hex({uint8_t(0x80 | strlen(c.codec_id))}) + hex_of(c.codec_id);
        EXPECT_NE(text.find(element), std::string::npos) << c.codec_id;
    }
}

TEST(WebmWriteMuxer, RefusedTracksLeaveTheMuxerUnchanged) {
    WebmPayload p = webm_muxer_create();
    // Track 7 is accepted first so the duplicate case has an ID to collide with.
    ASSERT_FALSE(webm_muxer_add_track(p, audio(7)));
    struct Case {
        const char* name;
        StreamInfo stream;
        ContainerError::Kind kind;
        uint8_t format_code;
        uint32_t status;
    };
    const Case cases[] = {
        {"track 0", video(0), ContainerError::Kind::Format,
         uint8_t(WebmMuxErrorKind::ZeroTrackNumber), 5},
        {"duplicate", video(7), ContainerError::Kind::Format,
         uint8_t(WebmMuxErrorKind::DuplicateTrack), 5},
        {"H.264", video(8, CodecId::H264), ContainerError::Kind::UnsupportedCodec, 0, 9},
    };
    for (const Case& c : cases) {
        auto error = webm_muxer_add_track(p, c.stream);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind, c.kind) << c.name;
        EXPECT_EQ(error->format_code, c.format_code) << c.name;
        EXPECT_EQ(to_status(*error), c.status) << c.name;
    }
    // After the three refusals there is still one stream and one builder track.
    EXPECT_EQ(p.streams.size(), 1u);
    EXPECT_EQ(p.builder->tracks.size(), 1u);
    p = webm_muxer_begin(std::move(p));
    // Begin swaps the builder for a writer that carries the same single track.
    EXPECT_EQ(p.writer->tracks.size(), 1u);
    // After begin there is no builder: a late track is an unknown one.
    auto late = webm_muxer_add_track(p, video(9));
    ASSERT_TRUE(late);
    // Status 10, the same status a packet on an unknown track gets.
    EXPECT_EQ(to_status(*late), 10u);
}

TEST(WebmWriteMuxer, ClusterCutsByCountRangeAndNegativeTimestamps) {
    struct Expected {
        uint64_t timecode;
        std::vector<int16_t> relatives;
    };
    struct Case {
        const char* name;
        std::vector<int64_t> pts;
        std::vector<Expected> clusters;
    };
    std::vector<int64_t> ramp33;
    std::vector<int16_t> rel32;
    for (int i = 0; i < 33; ++i) ramp33.push_back(i);
    for (int i = 0; i < 32; ++i) rel32.push_back(int16_t(i));
    // Relative time is pts minus the Cluster timecode and must fit int16; a new Cluster opens
    // after 32 blocks or when it would not fit: 32868-100 = 32768 opens one, 7232-40000 = -32768
    // still fits, 7231-40000 does not.
    const Case cases[] = {
        {"32 blocks fill a cluster, the 33rd opens the next", ramp33, {{0, rel32}, {32, {0}}}},
        {"32767 after the timecode stays", {100, 32867}, {{100, {0, 32767}}}},
        {"32768 after the timecode opens a new cluster", {100, 32868}, {{100, {0}}, {32868, {0}}}},
        {"32768 back still fits", {40000, 7232}, {{40000, {0, -32768}}}},
        {"further back opens a smaller timecode", {40000, 7231}, {{40000, {0}}, {7231, {0}}}},
        {"negative first block keeps its own time", {-5, 3}, {{0, {-5, 3}}}},
        {"lowest expressible timestamp", {-32768}, {{0, {-32768}}}},
        {"negative after a late cluster", {40000, -100}, {{40000, {0}}, {0, {-100}}}},
        {"largest timestamps", {INT64_MAX, -100, INT64_MAX - 1},
         {{uint64_t(INT64_MAX), {0}}, {0, {-100}}, {uint64_t(INT64_MAX - 1), {0}}}},
    };
    // A negative first pts gets timecode 0 and a negative relative time; -100 after 40000 is too
    // far back and opens a Cluster at 0, and INT64_MAX-1 after that is far ahead and opens
    // another.
    for (const Case& c : cases) {
        WebmPayload p = one_track_writer();
        for (int64_t pts : c.pts) EXPECT_FALSE(webm_muxer_push_packet(p, packet(1, pts))) << c.name;
        webm_muxer_flush(p);
        // Flush closes the last open Cluster, so one poll holds all of them.
        auto clusters = read_clusters(poll(p));
        ASSERT_EQ(clusters.size(), c.clusters.size()) << c.name;
        for (size_t i = 0; i < clusters.size(); ++i) {
            EXPECT_EQ(clusters[i].timecode, c.clusters[i].timecode) << c.name << " #" << i;
            std::vector<int16_t> relatives;
            for (const Block& b : clusters[i].blocks) relatives.push_back(b.relative);
            EXPECT_EQ(relatives, c.clusters[i].relatives) << c.name << " #" << i;
        }
    }
}

TEST(WebmWriteMuxer, TimestampBelowTheBlockRangeIsRefusedAndWritesNothing) {
    WebmPayload p = one_track_writer();
    ASSERT_FALSE(webm_muxer_push_packet(p, packet(1, 10)));
    // Below -32768 not even a Cluster at timecode 0 could express the block, so the push is
    // refused as a Format error with status 5.
    for (int64_t pts : {int64_t(-32769), INT64_MIN}) {
        auto error = webm_muxer_push_packet(p, packet(1, pts));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, ContainerError::Kind::Format);
        EXPECT_EQ(error->format_code, uint8_t(WebmMuxErrorKind::TimestampOutOfRange));
        EXPECT_EQ(to_status(*error), 5u);
    }
    // The open cluster was neither closed nor extended.
    EXPECT_TRUE(poll(p).empty());
    // 11 joins the Cluster at 10, which ends with two blocks and none from the refused pushes.
    ASSERT_FALSE(webm_muxer_push_packet(p, packet(1, 11)));
    webm_muxer_flush(p);
    auto clusters = read_clusters(poll(p));
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].timecode, 10u);
    EXPECT_EQ(clusters[0].blocks.size(), 2u);
}

TEST(WebmWriteMuxer, BlocksCarryTrackKeyFlagAndPayload) {
    WebmPayload p = webm_muxer_create();
    // Track 127 is the largest one-byte vint track number; blocks from the two tracks share one
    // Cluster in push order.
    ASSERT_FALSE(webm_muxer_add_track(p, video(127)));
    ASSERT_FALSE(webm_muxer_add_track(p, audio(1)));
    p = webm_muxer_begin(std::move(p));
    poll(p);
    ASSERT_FALSE(webm_muxer_push_packet(p, packet(127, 0, true, {1, 2, 3})));
    // An empty, non-key payload is still written as a block.
    ASSERT_FALSE(webm_muxer_push_packet(p, packet(1, 5, false, {})));
    ASSERT_FALSE(webm_muxer_push_packet(p, packet(127, 9, false, {4})));
    // Keyframes do not start clusters.
    ASSERT_FALSE(webm_muxer_push_packet(p, packet(127, 40, true, {5})));
    // Track 3 was never added, so the push gets UnknownTrack with status 10 and writes no block,
    // leaving four.
    auto unknown = webm_muxer_push_packet(p, packet(3, 41));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->kind, ContainerError::Kind::UnknownTrack);
    EXPECT_EQ(to_status(*unknown), 10u);
    webm_muxer_flush(p);
    auto clusters = read_clusters(poll(p));
    ASSERT_EQ(clusters.size(), 1u);
    const auto& b = clusters[0].blocks;
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0].track, 127u);
    EXPECT_TRUE(b[0].keyframe);
    EXPECT_EQ(b[0].payload, (vt::Bytes{1, 2, 3}));
    EXPECT_EQ(b[1].track, 1u);
    EXPECT_FALSE(b[1].keyframe);
    EXPECT_TRUE(b[1].payload.empty());
    EXPECT_EQ(b[2].relative, 9);
    EXPECT_EQ(b[3].relative, 40);
    EXPECT_TRUE(b[3].keyframe);
}

TEST(WebmWriteMuxer, PollsHandOutClosedClustersOnlyAndSurviveTheBufferReset) {
    WebmPayload p = webm_muxer_create();
    ASSERT_FALSE(webm_muxer_add_track(p, video(1)));
    auto early = webm_muxer_push_packet(p, packet(1, 0));  // before begin: no writer
    ASSERT_TRUE(early);
    EXPECT_EQ(early->kind, ContainerError::Kind::UnknownTrack);
    vt::Bytes nothing;
    // Nothing is queued before begin.
    EXPECT_EQ(vt::take_output(webm_muxer_output(p), nothing), 0u);
    p = webm_muxer_begin(std::move(p));

    vt::Bytes stream = poll(p);
    size_t header = stream.size();
    // The block at 0 sits in the open Cluster; the loop's first push at pts 1 joins it, giving
    // that Cluster two blocks and timecode 0.
    ASSERT_FALSE(webm_muxer_push_packet(p, packet(1, 0)));
    EXPECT_TRUE(poll(p).empty()) << "the open cluster stays inside the muxer";

    // Twenty flushed clusters of 9000-byte blocks, each polled away whole;
    // the buffer keeps no more than twice the largest unit it held.
    vt::Bytes big(9000);
    size_t largest = header;
    for (int i = 0; i < 20; ++i) {
        for (auto& x : big) x = uint8_t(i);
        // From i = 1 on, each pts 100*i+1 starts a fresh Cluster because flush closed the previous
        // one, so the timecodes are 101, 201 and so on.
        ASSERT_FALSE(webm_muxer_push_packet(p, packet(1, 100 * i + 1, true, big)));
        webm_muxer_flush(p);
        vt::Bytes chunk = poll(p);
        EXPECT_FALSE(chunk.empty());
        EXPECT_TRUE(poll(p).empty());
        stream.insert(stream.end(), chunk.begin(), chunk.end());
        largest = std::max(largest, chunk.size());
        // After a full poll the output holds nothing, and its capacity stays within twice the
        // largest chunk handed out so far.
        EXPECT_TRUE(p.writer->output.empty());
        EXPECT_LE(p.writer->output.bytes().capacity(), 2 * largest);
    }
    // Parsing starts just past the header, so only Clusters are read.
    auto clusters = read_clusters(stream, header);
    ASSERT_EQ(clusters.size(), 20u);
    EXPECT_EQ(clusters[0].blocks.size(), 2u);  // the block pushed before the loop
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(clusters[i].blocks.back().payload, vt::Bytes(9000, uint8_t(i)));
        EXPECT_EQ(clusters[i].timecode, i == 0 ? 0u : uint64_t(100 * i + 1));
    }
}

// A Cluster is written in place behind room for its header; whether the
// caller polls after every push (the Cluster becomes the visible block) or
// only at the end (it is appended behind unread bytes), the stream is the
// same, for Cluster sizes of one to four size bytes.
TEST(WebmWriteMuxer, PollingPatternDoesNotChangeTheStream) {
    struct Case {
        const char* name;
        size_t payload;  // each block's payload; 32 blocks per Cluster
    };
    // Each case changes the payload size and with it how many bytes the Cluster size field needs.
    const Case cases[] = {{"size_1_byte", 0}, {"size_2_bytes", 100},
                          {"size_3_bytes", 4000}, {"size_4_bytes", 70000}};
    for (const Case& c : cases) {
        auto run = [&](bool poll_each) {
            WebmPayload p = webm_muxer_create();
            EXPECT_FALSE(webm_muxer_add_track(p, video(1)));
            p = webm_muxer_begin(std::move(p));
            vt::Bytes out;
            // Seventy pushes at pts 0 to 69 make Clusters of 32, 32 and 6 blocks with timecodes 0,
            // 32 and 64; the keyframes every 32 fall on the count cuts.
            for (int i = 0; i < 70; ++i) {
                vt::Bytes data(c.payload, uint8_t(i));
                EXPECT_FALSE(webm_muxer_push_packet(p, packet(1, i, i % 32 == 0, data)));
                // One run polls after every push and picks up each Cluster as it closes; the other
                // takes everything once, after flush.
                if (poll_each) vt::take_output(webm_muxer_output(p), out);
            }
            webm_muxer_flush(p);
            vt::take_output(webm_muxer_output(p), out);
            return out;
        };
        vt::Bytes each = run(true), end = run(false);
        EXPECT_EQ(each, end) << c.name;
        const uint8_t cluster_id[] = {0x1F, 0x43, 0xB6, 0x75};
        // The first Cluster ID marks where header and Tracks end, so the parse starts there.
        auto first = std::search(each.begin(), each.end(), cluster_id, cluster_id + 4);
        auto clusters = read_clusters(each, size_t(first - each.begin()));
        ASSERT_EQ(clusters.size(), 3u) << c.name;
        // The last Cluster holds pushes 64 to 69, so its last payload is filled with 69.
        EXPECT_EQ(clusters[2].blocks.size(), 6u) << c.name;
        EXPECT_EQ(clusters[1].timecode, 32u) << c.name;
        EXPECT_EQ(clusters[2].blocks.back().payload, vt::Bytes(c.payload, 69)) << c.name;
    }
}
