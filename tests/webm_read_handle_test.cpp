// The generic demuxer's WebM variant through the C interface.
#include <gtest/gtest.h>

#include "support/ebml_build.h"
#include "support/generic_demux.h"
#include "support/webm_demux.h"
#include "vorla/vorla.h"
#include "webm/ebml_ids.h"

using namespace vorla::ebml_id;
using namespace vt::ebml;
using vt::Bytes;
using vt::unhex;

namespace {

Bytes opus_head() { return unhex("4f707573486561640102380180bb0000000000"); }

Bytes two_track_stream() {
    Bytes audio = el(kAudio, cat({el_f64(kSamplingFrequency, 48000.0), el_uint(kChannels, 2)}));
    Bytes video = el(kVideo, cat({el_uint(kPixelWidth, 64), el_uint(kPixelHeight, 48)}));
    return cat({stream_head({cat({track(1, 1, "V_VP9"), video}), cat({track(2, 2, "A_OPUS", opus_head()), audio})}),
                el(kCluster, cat({el_uint(kTimecode, 40),
                                  el(kSimpleBlock, block_data(1, 0, 0x80, unhex("0102"))),
                                  el(kSimpleBlock, block_data(2, 3, 0x84, unhex("01 0304 0506")))}))});
}

// What the handle hands out is what the demuxer below it produces, pushed
// whole or in random pieces.
TEST(WebmHandle, SameAsTheDemuxerBelow) {
    Bytes input = two_track_stream();
    vt::DemuxResult below = vt::as_generic(vt::demux_webm(input, {input.size()}));
    ASSERT_EQ(below.packets.size(), 3u);
    ASSERT_EQ(below.streams.size(), 2u);
    for (const vt::Chunking& c : vt::chunkings())
        EXPECT_TRUE(vt::demux(input, c.sizes(input.size()), 1) == below) << c.name;

    const vt::DemuxStream& a = below.streams[1];
    EXPECT_FALSE(a.is_video);
    EXPECT_EQ(a.sample_rate, 48000u);
    EXPECT_EQ(a.channels, 2u);
    EXPECT_EQ(a.width, 0u);
    EXPECT_EQ(a.config, opus_head());
    const vt::DemuxStream& v = below.streams[0];
    EXPECT_TRUE(v.is_video);
    EXPECT_EQ(v.sample_rate, 0u);
    EXPECT_EQ(v.channels, 0u);
    EXPECT_TRUE(v.config.empty());
    EXPECT_EQ(below.packets[1].data, unhex("0304"));
    EXPECT_EQ(below.packets[2].pts, 43);
}

// The stream list follows the track list after every push: a stream
// appears with the push that ends its TrackEntry, before Tracks ends.
TEST(WebmHandle, StreamListRebuiltEveryPush) {
    Bytes first = el(kTrackEntry, track(1, 2, "A_OPUS"));
    Bytes second = el(kTrackEntry, track(2, 2, "A_VORBIS"));
    Bytes head = cat({id_bytes(kSegment), unknown_size(), id_bytes(kTracks), size_vint(first.size() + second.size())});
    Bytes input = cat({head, first, second});
    vorla_demuxer* d = vorla_demuxer_create_for_format(1);
    ASSERT_NE(d, nullptr);
    vorla_stream_info s{};
    for (size_t i = 0; i < input.size(); ++i) {
        ASSERT_EQ(vorla_demuxer_push_bytes(d, &input[i], 1), 0u);
        size_t want = i + 1 < head.size() + first.size() ? 0 : i + 1 < input.size() ? 1 : 2;
        ASSERT_EQ(vorla_demuxer_stream_count(d), want) << "after byte " << i;
    }
    EXPECT_EQ(vorla_demuxer_stream_at(d, 2, &s), 1u);
    ASSERT_EQ(vorla_demuxer_stream_at(d, 1, &s), 0u);
    EXPECT_EQ(s.codec, uint32_t(VORLA_CODEC_VORBIS));
    EXPECT_EQ(s.time_base.time_base_num, 1000000u);
    EXPECT_EQ(s.time_base.time_base_den, 1000000000u);
    EXPECT_EQ(s.codec_config, nullptr);
    EXPECT_EQ(s.codec_config_len, 0u);
    vorla_stream_info_free(&s);
    vorla_demuxer_close(d);
}

// Keys, argument checks and poisoning are rows of the shared contract table
// (tests/mp4_demuxer_api_test.cpp, format "webm"). Malformed input is no
// error: the push answers 0 and yields nothing.
TEST(WebmHandle, MalformedInputYieldsNothing) {
    vorla_demuxer* d = vorla_demuxer_create_for_format(1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(vorla_demuxer_push_bytes(d, unhex("00ffff").data(), 3), 0u);
    vorla_packet p{};
    uint8_t has = 9;
    EXPECT_EQ(vorla_demuxer_poll_packet(d, &p, &has), 0u);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(vorla_demuxer_stream_count(d), 0u);
    vorla_demuxer_close(d);
}

}  // namespace
