#include "support/webm_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/mkvinfo.h"

namespace vt {

using namespace vorla;

WebmDemuxed check_webm_against_peers(const std::string& file, uint64_t scale, bool ffprobe_keys) {
    Bytes input = read_file(file);
    EXPECT_FALSE(input.empty()) << file;
    WebmDemuxed ours = demux_webm_all_chunkings(input);
    EXPECT_FALSE(ours.failed);
    // The generic handle hands out exactly the same.
    EXPECT_TRUE(demux(input, {}, 1) == as_generic(ours));

    // mkvinfo: every frame of every block, in file order.
    std::vector<MkvFrame> frames = mkvinfo_frames(file);
    EXPECT_EQ(ours.packets.size(), frames.size());
    for (size_t i = 0; i < std::min(ours.packets.size(), frames.size()); ++i) {
        const FlatPacket& p = ours.packets[i];
        const MkvFrame& f = frames[i];
        SCOPED_TRACE("packet " + std::to_string(i) + ": " + describe(p));
        EXPECT_EQ(p.track_id, f.track);
        EXPECT_EQ(p.pts * int64_t(scale), f.timestamp_ns);
        EXPECT_EQ(p.dts, p.pts);
        EXPECT_EQ(p.keyframe, f.keyframe);
        EXPECT_EQ(int64_t(p.duration) * int64_t(scale), f.has_duration ? f.duration_ns : 0);
        EXPECT_EQ(p.payload.size(), f.size);
        if (::testing::Test::HasFailure()) break;
    }

    // ffprobe: per stream, the payload hashes and key flags in order. The
    // tools number tracks 1, 2, ... in stream order. ffmpeg reports the
    // block's key flag for VP8 and VP9 only: it marks every packet of an
    // audio codec key and takes AV1's from the frame headers, whatever the
    // block says (mkvinfo has compared the stored flags above).
    auto stored_key_flags = [&](int index) {
        return size_t(index) < ours.streams.size() &&
               (ours.streams[size_t(index)].codec == CodecId::Vp8 || ours.streams[size_t(index)].codec == CodecId::Vp9);
    };
    std::map<uint32_t, std::vector<const FlatPacket*>> by_track;
    for (const FlatPacket& p : ours.packets) by_track[p.track_id].push_back(&p);
    std::map<int, std::vector<ProbePacket>> probe;
    for (const ProbePacket& p : ffprobe_packets(file)) probe[p.stream_index].push_back(p);
    EXPECT_EQ(by_track.size(), probe.size());
    for (auto& [index, packets] : probe) {
        const auto& mine = by_track[uint32_t(index + 1)];
        EXPECT_EQ(mine.size(), packets.size()) << "stream " << index;
        for (size_t i = 0; i < std::min(mine.size(), packets.size()); ++i) {
            EXPECT_EQ(md5_hex(mine[i]->payload), packets[i].hash) << "stream " << index << " packet " << i;
            if (ffprobe_keys && stored_key_flags(index)) {
                EXPECT_EQ(mine[i]->keyframe, packets[i].keyframe) << "stream " << index << " packet " << i;
            }
            if (::testing::Test::HasFailure()) break;
        }
    }

    // ffprobe's streams: kind, codec, geometry or rate and channels, and the
    // codec configuration bytes.
    auto streams = ffprobe_streams(file);
    auto extradata = ffprobe_extradata(file);
    auto privates = mkvinfo_codec_private(file);
    EXPECT_EQ(ours.streams.size(), streams.size());
    EXPECT_EQ(extradata.size(), streams.size());
    const std::map<std::string, CodecId> codecs = {{"vp8", CodecId::Vp8},   {"vp9", CodecId::Vp9},
                                                   {"av1", CodecId::Av1},   {"opus", CodecId::Opus},
                                                   {"vorbis", CodecId::Vorbis}, {"aac", CodecId::Aac}};
    for (size_t i = 0; i < std::min({ours.streams.size(), streams.size(), extradata.size()}); ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const StreamInfo& s = ours.streams[i];
        auto& kv = streams[i];
        EXPECT_EQ(s.track_id, i + 1);
        EXPECT_EQ(s.codec, codecs.at(kv["codec_name"]));
        EXPECT_EQ(s.time_base, (TimeBase{scale, 1000000000}));
        if (kv["codec_type"] == "video") {
            EXPECT_EQ(s.kind, MediaKind::Video);
            EXPECT_EQ(std::to_string(s.width), kv["width"]);
            EXPECT_EQ(std::to_string(s.height), kv["height"]);
        } else {
            EXPECT_EQ(s.kind, MediaKind::Audio);
            EXPECT_EQ(std::to_string(s.sample_rate), kv["sample_rate"]);
            EXPECT_EQ(std::to_string(s.channels), kv["channels"]);
        }
        // ffprobe drops some CodecPrivates (VP9's feature list) and makes up
        // others (AV1's from the first frame when the track has none); where
        // the track has one and ffprobe keeps it, it must be ours too.
        if (!extradata[i].empty() && i < privates.size() && !privates[i].empty()) {
            EXPECT_EQ(hex(s.codec_config.data(), s.codec_config.size()), hex(extradata[i]));
        }
    }
    // mkvinfo: every track's CodecPrivate, audio tracks included.
    EXPECT_EQ(privates.size(), ours.streams.size());
    for (size_t i = 0; i < std::min(privates.size(), ours.streams.size()); ++i)
        EXPECT_EQ(hex(ours.streams[i].codec_config.data(), ours.streams[i].codec_config.size()),
                  hex(privates[i])) << "stream " << i;
    return ours;
}

}  // namespace vt
