// The generic demuxer's exports: variant choice, argument checks in their
// order, the key exports, stream queries around the movie box.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fault_hook.h"
#include "support/generic_demux.h"
#include "support/mp4_boxes.h"
#include "vorla/vorla.h"

namespace {

using vt::be32;
using vt::box;
using vt::Bytes;
using vt::cat;
using vt::full_box;

// A movie box with one H.264 track of one 3-byte sample at file offset 0.
Bytes small_movie() {
    Bytes stbl = vt::simple_stbl(vt::visual_entry("avc1", 16, 8, box("avcC", {1, 2})), {3}, 10, 0);
    return box("moov", vt::trak(1, 90000, "vide", stbl));
}

TEST(Mp4DemuxerApi, VariantChoice) {
    const Bytes movie = small_movie();
    struct Case {
        uint32_t format;
        bool mp4;
    } cases[] = {{0, true}, {1, false}, {2, true}, {0xFFFFFFFF, true}};
    const uint8_t key[16] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        vorla_demuxer* d = vorla_demuxer_create_for_format(c.format);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(vorla_demuxer_push_bytes(d, movie.data(), movie.size()), 0u);
        EXPECT_EQ(vorla_demuxer_stream_count(d), c.mp4 ? 1u : 0u);
        EXPECT_EQ(vorla_demuxer_set_decryption_key(d, key, 16), c.mp4 ? 0u : 2u);
        EXPECT_EQ(vorla_demuxer_clear_decryption_key(d), c.mp4 ? 0u : 2u);
        vorla_demuxer_close(d);
    }
    vorla_demuxer* d = vorla_demuxer_create();
    EXPECT_EQ(vorla_demuxer_push_bytes(d, movie.data(), movie.size()), 0u);
    EXPECT_EQ(vorla_demuxer_stream_count(d), 1u);
    vorla_demuxer_close(d);
}

TEST(Mp4DemuxerApi, KeyArguments) {
    vorla_demuxer* mp4 = vorla_demuxer_create();
    vorla_demuxer* webm = vorla_demuxer_create_for_format(1);
    vorla_demuxer* poisoned = vorla_demuxer_create();
    vt::inject_fault();
    EXPECT_EQ(vorla_demuxer_push_bytes(poisoned, nullptr, 0), 7u);
    const uint8_t key[17] = {1, 2, 3};
    struct Case {
        const char* name;
        uint32_t got, want;
    } cases[] = {
        {"15 bytes", vorla_demuxer_set_decryption_key(mp4, key, 15), 1},
        {"16 bytes", vorla_demuxer_set_decryption_key(mp4, key, 16), 0},
        {"16 bytes again replaces", vorla_demuxer_set_decryption_key(mp4, key, 16), 0},
        {"17 bytes", vorla_demuxer_set_decryption_key(mp4, key, 17), 1},
        {"NULL key", vorla_demuxer_set_decryption_key(mp4, nullptr, 16), 1},
        {"NULL handle", vorla_demuxer_set_decryption_key(nullptr, key, 3), 1},
        {"WebM, good key", vorla_demuxer_set_decryption_key(webm, key, 16), 2},
        {"WebM, bad key length", vorla_demuxer_set_decryption_key(webm, key, 3), 1},
        {"poisoned, bad key length", vorla_demuxer_set_decryption_key(poisoned, key, 3), 8},
        {"poisoned, NULL key", vorla_demuxer_set_decryption_key(poisoned, nullptr, 16), 8},
        {"clear", vorla_demuxer_clear_decryption_key(mp4), 0},
        {"clear NULL", vorla_demuxer_clear_decryption_key(nullptr), 1},
        {"clear poisoned", vorla_demuxer_clear_decryption_key(poisoned), 8},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    vorla_demuxer* fresh = vorla_demuxer_create();
    EXPECT_EQ(vorla_demuxer_clear_decryption_key(fresh), 0u) << "never had a key";
    for (auto* d : {mp4, webm, poisoned, fresh}) vorla_demuxer_close(d);
}

TEST(Mp4DemuxerApi, StreamsAppearWithTheMovieBox) {
    const Bytes movie = small_movie();
    vorla_demuxer* d = vorla_demuxer_create();
    vorla_stream_info s{};
    EXPECT_EQ(vorla_demuxer_push_bytes(d, movie.data(), movie.size() - 1), 0u);
    EXPECT_EQ(vorla_demuxer_stream_count(d), 0u);
    EXPECT_EQ(vorla_demuxer_stream_at(d, 0, &s), 1u);
    EXPECT_EQ(vorla_demuxer_push_bytes(d, movie.data() + movie.size() - 1, 1), 0u);
    ASSERT_EQ(vorla_demuxer_stream_count(d), 1u);
    EXPECT_EQ(vorla_demuxer_stream_at(d, 1, &s), 1u) << "position equal to the count";
    EXPECT_EQ(vorla_demuxer_stream_at(d, 0, nullptr), 1u);
    ASSERT_EQ(vorla_demuxer_stream_at(d, 0, &s), 0u);
    EXPECT_EQ(s.codec, 0u);
    EXPECT_EQ(s.is_video, 1);
    EXPECT_EQ(s.width, 16u);
    EXPECT_EQ(s.height, 8u);
    EXPECT_EQ(s.time_base.time_base_num, 1u);
    EXPECT_EQ(s.time_base.time_base_den, 90000u);
    ASSERT_EQ(s.codec_config_len, 2u);
    EXPECT_EQ(s.codec_config[1], 2);
    vorla_stream_info_free(&s);

    // The sample at file offset 0 lies in bytes already pushed.
    vorla_packet p{};
    uint8_t has = 0;
    ASSERT_EQ(vorla_demuxer_poll_packet(d, &p, &has), 0u);
    ASSERT_EQ(has, 1);
    EXPECT_EQ(p.len, 3u);
    EXPECT_EQ(p.duration, 10);
    EXPECT_EQ(p.keyframe, 1);
    vorla_packet_free(&p);
    EXPECT_EQ(vorla_demuxer_poll_packet(d, &p, &has), 0u);
    EXPECT_EQ(has, 0);
    vorla_demuxer_close(d);
}

TEST(Mp4DemuxerApi, CheckOrderAndPoisoning) {
    vorla_demuxer* d = vorla_demuxer_create();
    vorla_packet p{};
    uint8_t has = 0;
    vorla_stream_info s{};
    EXPECT_EQ(vorla_demuxer_push_bytes(nullptr, nullptr, 5), 1u);
    EXPECT_EQ(vorla_demuxer_push_bytes(d, nullptr, 5), 1u);
    EXPECT_EQ(vorla_demuxer_push_bytes(d, nullptr, 0), 0u);
    EXPECT_EQ(vorla_demuxer_poll_packet(d, nullptr, &has), 1u);
    EXPECT_EQ(vorla_demuxer_poll_packet(d, &p, nullptr), 1u);
    EXPECT_EQ(vorla_demuxer_stream_count(nullptr), 0u);

    const Bytes movie = small_movie();
    ASSERT_EQ(vorla_demuxer_push_bytes(d, movie.data(), movie.size()), 0u);
    vt::inject_fault();
    EXPECT_EQ(vorla_demuxer_poll_packet(d, &p, &has), 7u);
    EXPECT_EQ(vorla_demuxer_poll_packet(d, &p, &has), 8u);
    EXPECT_EQ(vorla_demuxer_push_bytes(d, nullptr, 5), 8u) << "poisoned before the byte check";
    EXPECT_EQ(vorla_demuxer_stream_at(d, 99, &s), 8u) << "poisoned before the position check";
    EXPECT_EQ(vorla_demuxer_stream_count(d), 0u);
    vorla_demuxer_close(d);
    vorla_demuxer_close(nullptr);
}

// Format 1 reads WebM through the same handle: packets as ffprobe sees them.
TEST(Mp4DemuxerApi, WebmVariantReadsWebm) {
    vt::TempDir dir;
    std::string path = dir.path("v.webm");
    vt::ffmpeg_make("-f lavfi -i testsrc=size=64x64:rate=25 -f lavfi -i sine=sample_rate=48000",
                    "-t 0.3 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 50k -c:a libopus -b:a 24k", path);
    vt::Bytes file = vt::read_file(path);
    vt::DemuxResult ours = vt::demux(file, {}, 1);
    auto probe = vt::ffprobe_packets(path);
    ASSERT_EQ(ours.streams.size(), 2u);
    ASSERT_EQ(ours.packets.size(), probe.size());
    std::vector<std::string> ours_hashes, probe_hashes;
    for (const auto& p : ours.packets) ours_hashes.push_back(vt::md5_hex(p.data));
    for (const auto& p : probe) probe_hashes.push_back(p.hash);
    std::sort(ours_hashes.begin(), ours_hashes.end());
    std::sort(probe_hashes.begin(), probe_hashes.end());
    EXPECT_EQ(ours_hashes, probe_hashes);

    vorla_demuxer* d = vorla_demuxer_create_for_format(1);
    const uint8_t key[16] = {};
    EXPECT_EQ(vorla_demuxer_push_bytes(d, file.data(), file.size()), 0u);
    EXPECT_EQ(vorla_demuxer_stream_count(d), 2u);
    EXPECT_EQ(vorla_demuxer_set_decryption_key(d, key, 16), 2u);
    EXPECT_EQ(vorla_demuxer_clear_decryption_key(d), 2u);
    vorla_demuxer_close(d);
}

}  // namespace
