// What our muxer writes, our MP4 demuxer reads back: the pushed packets (in
// their MP4 form) and the track descriptions, however the file is split.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/generic_demux.h"
#include "support/mux_client.h"
#include "support/fixture_cache.h"
#include "support/tools.h"

using vt::Bytes;
using vt::MuxPacket;
using vt::MuxTrack;
using vt::unhex;

namespace {

struct Expected {
    int64_t pts, dts;
    bool key;
    Bytes data;
};

TEST(Mp4WriteRoundTrip, PacketsAndStreamsComeBack) {
    const Bytes opus_head = unhex("4f707573486561640102380180bb000000" "0000");
    std::vector<MuxTrack> tracks = {
        {true, 3, VORLA_CODEC_H264, 90000, 320, 240, 0, 0, {}},
        // The init segment goes out with the first (H.264) packet: the AAC
        // configuration cannot come from its ADTS headers here.
        {false, 7, VORLA_CODEC_AAC, 48000, 0, 0, 48000, 1, unhex("1188")},
        {false, 1, VORLA_CODEC_OPUS, 48000, 0, 0, 48000, 2, opus_head},
        {true, 0, VORLA_CODEC_PRORES_HQ, 24000, 64, 32, 0, 0, {}},
    };
    std::vector<MuxPacket> in;
    std::map<uint32_t, std::vector<Expected>> want;
    // H.264 in Annex B with parameter sets on the keyframes; pts ahead of dts.
    for (int i = 0; i < 9; ++i) {
        bool key = i % 4 == 0;
        Bytes au = key ? unhex("00000001 6742c01eda 000001 68ce3c80 00000001 6588") : unhex("000001 419a");
        au.push_back(uint8_t(i));
        Bytes lp = key ? unhex("00000005 6742c01eda 00000004 68ce3c80 00000003 6588") : unhex("00000003 419a");
        lp.push_back(uint8_t(i));
        in.push_back({3, i * 3000 + 6000, i * 3000, 3000, key, au});
        want[3].push_back({i * 3000 + 6000, i * 3000, key, lp});
    }
    // AAC in ADTS (48 kHz mono, LC): the headers go.
    for (int i = 0; i < 5; ++i) {
        Bytes payload = {0x21, uint8_t(i), 0x33};
        Bytes frame = unhex("fff14c40015ffc");
        frame.insert(frame.end(), payload.begin(), payload.end());
        in.push_back({7, i * 1024, i * 1024, 1024, true, frame});
        want[7].push_back({i * 1024, i * 1024, true, payload});
    }
    for (int i = 0; i < 3; ++i) {
        Bytes p = {0xFC, uint8_t(i)};
        in.push_back({1, i * 960, i * 960, 960, true, p});
        want[1].push_back({i * 960, i * 960, true, p});
    }
    for (int i = 0; i < 3; ++i) {
        Bytes p(40, uint8_t(0x50 + i));
        in.push_back({0, i * 1001, i * 1001, 1001, true, p});
        want[0].push_back({i * 1001, i * 1001, true, p});
    }
    Bytes file = vt::mux_file(tracks, in, 4);

    for (const auto& chunking : vt::chunkings()) {
        vt::DemuxResult d = vt::demux(file, chunking.sizes(file.size()));
        ASSERT_EQ(d.streams.size(), tracks.size()) << chunking.name;
        for (size_t i = 0; i < tracks.size(); ++i) {
            const auto& s = d.streams[i];
            EXPECT_EQ(s.track_id, tracks[i].track_id) << chunking.name;
            EXPECT_EQ(s.codec, tracks[i].codec) << chunking.name;
            EXPECT_EQ(s.tb_den, tracks[i].time_base_den) << chunking.name;
            EXPECT_EQ(s.is_video, tracks[i].video) << chunking.name;
            if (s.is_video) {
                EXPECT_EQ(s.width, tracks[i].width);
                EXPECT_EQ(s.height, tracks[i].height);
            }
        }
        EXPECT_EQ(vt::hex(d.streams[0].config), "0142c01effe100056742c01eda01000468ce3c80");
        EXPECT_EQ(vt::hex(d.streams[1].config), "1188");
        EXPECT_EQ(d.streams[2].config, opus_head);
        EXPECT_TRUE(d.streams[3].config.empty());

        std::map<uint32_t, std::vector<vt::DemuxPacket>> got;
        for (const auto& p : d.packets) got[p.track_id].push_back(p);
        for (const auto& [track, expected] : want) {
            ASSERT_EQ(got[track].size(), expected.size()) << chunking.name << " track " << track;
            for (size_t i = 0; i < expected.size(); ++i) {
                const auto& p = got[track][i];
                EXPECT_EQ(p.pts, expected[i].pts) << chunking.name << " track " << track << " #" << i;
                EXPECT_EQ(p.dts, expected[i].dts) << chunking.name << " track " << track << " #" << i;
                EXPECT_EQ(p.keyframe, expected[i].key) << chunking.name << " track " << track << " #" << i;
                EXPECT_EQ(p.data, expected[i].data) << chunking.name << " track " << track << " #" << i;
                EXPECT_FALSE(p.discard);
            }
        }
    }
}

// A remux: our demuxer's packets of a low-bitrate H.264 + AAC file (many
// samples whose first NAL unit is 256..511 bytes and so begin with 00 00 01)
// go back into our muxer and land in mdat unchanged.
TEST(Mp4WriteRoundTrip, RemuxOfOurDemuxerOutputIsByteExact) {
    vt::TempDir dir;
    std::string src = dir.path("src.mp4"), ours = dir.path("ours.mp4");
    vt::ffmpeg_make("-f lavfi -i testsrc=size=128x72:rate=25 -f lavfi -i sine=sample_rate=44100",
                    "-t 1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 60k -bf 2 -c:a aac -b:a 32k", src);
    vt::DemuxResult d = vt::demux(vt::read_file(src));
    ASSERT_EQ(d.streams.size(), 2u);
    size_t look_like_annexb = 0;
    for (const auto& p : d.packets)
        if (p.track_id == d.streams[0].track_id && p.data.size() > 3 && p.data[0] == 0 && p.data[1] == 0 &&
            p.data[2] == 1)
            ++look_like_annexb;
    ASSERT_GT(look_like_annexb, 0u);

    std::vector<MuxTrack> tracks;
    for (const auto& s : d.streams)
        tracks.push_back({bool(s.is_video), s.track_id, s.codec, s.tb_den, s.width, s.height, 44100, 2, s.config});
    // Fragmented output starts at dts 0; the source's edit list shifts it.
    std::map<uint32_t, int64_t> first;
    for (const auto& p : d.packets)
        if (!first.count(p.track_id)) first[p.track_id] = p.dts;
    std::vector<MuxPacket> in;
    for (const auto& p : d.packets) {
        int64_t shift = first[p.track_id];
        in.push_back({p.track_id, p.pts - shift, p.dts - shift, p.duration, p.keyframe, p.data});
    }
    vt::write_file(ours, vt::mux_file(tracks, in));

    // ffprobe finds the pushed payloads in our file, and each of them is one
    // of the source's samples as ffprobe sees them there.
    std::map<uint32_t, int> stream_of;
    for (size_t i = 0; i < d.streams.size(); ++i) stream_of[d.streams[i].track_id] = int(i);
    std::map<int, std::vector<std::string>> pushed, theirs, mine;
    for (const auto& p : in) pushed[stream_of[p.track_id]].push_back(vt::md5_hex(p.data));
    for (const auto& p : vt::ffprobe_packets(src)) theirs[p.stream_index].push_back(p.hash);
    for (const auto& p : vt::ffprobe_packets(ours)) mine[p.stream_index].push_back(p.hash);
    EXPECT_EQ(mine, pushed);
    for (const auto& [stream, hashes] : pushed)
        for (const auto& h : hashes)
            EXPECT_NE(std::find(theirs[stream].begin(), theirs[stream].end(), h), theirs[stream].end());
    EXPECT_EQ(mine[0], theirs[0]);  // every video sample, byte for byte
    std::string err;
    vt::fixture_run(vt::require_tool("ffmpeg") + " -v error -i '" + ours + "' -f null -", {ours}, nullptr, &err);
    EXPECT_EQ(err, "");

    // And our demuxer reads our file as it read the source.
    vt::DemuxResult again = vt::demux(vt::read_file(ours));
    ASSERT_EQ(again.packets.size(), in.size());
    std::map<uint32_t, std::vector<Bytes>> x, y;
    for (const auto& p : in) x[p.track_id].push_back(p.data);
    for (const auto& p : again.packets) y[p.track_id].push_back(p.data);
    EXPECT_EQ(x, y);
}

}  // namespace
