// WebM writing checked by independent tools: packets of real ffmpeg WebM
// files are muxed again and read back with mkvinfo, ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/fixture_cache.h"
#include "support/output_take.h"
#include "support/mkvinfo.h"
#include "support/mux_client.h"
#include "support/webm_demux.h"
#include "support/tools.h"
#include "webm/muxer.h"

using namespace vorla;

namespace {

struct Source {
    const char* name;
    const char* video_codec;  // ffmpeg encoder arguments
    const char* audio_codec;
    const char* video_name;   // ffprobe codec_name
    const char* audio_name;
    int sample_rate;
    int channels;
};

const Source kSources[] = {
    {"vp9_opus", "libvpx-vp9 -deadline realtime -cpu-used 8", "libopus -b:a 32k", "vp9", "opus",
     48000, 2},
    {"vp8_vorbis", "libvpx -deadline realtime -cpu-used 8", "libvorbis", "vp8", "vorbis", 44100,
     1},
};

std::string make_source(const vt::TempDir& dir, const Source& s) {
    std::string path = dir.path(std::string(s.name) + ".webm");
    return vt::make_fixture(vt::require_tool("ffmpeg") +
                                " -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=0.4"
                                " -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(s.sample_rate) +
                                ":duration=0.4 -c:v " + s.video_codec + " -g 5 -c:a " + s.audio_codec +
                                " -ac " + std::to_string(s.channels) + " '" + path + "'",
                            path);
}

// Maps an ffprobe codec_name to a CodecId by linear search. An unknown name records a non-fatal
// failure and returns Unassigned, so the run continues and later comparisons show the mismatch.
CodecId codec_of(const std::string& name) {
    static constexpr std::pair<const char*, CodecId> kNames[] = {
        {"vp8", CodecId::Vp8}, {"vp9", CodecId::Vp9}, {"av1", CodecId::Av1},
        {"opus", CodecId::Opus}, {"vorbis", CodecId::Vorbis}, {"aac", CodecId::Aac}};
    for (auto [n, c] : kNames)
        if (name == n) return c;
    ADD_FAILURE() << "no codec for " << name;
    return CodecId::Unassigned;
}

// The source's streams as our stream descriptions: track id = index + 1.
std::vector<StreamInfo> streams_of(const std::string& path) {
    auto probed = vt::ffprobe_streams(path);
    auto extradata = vt::ffprobe_extradata(path);
    // The two probes must line up index for index, because extradata[i] becomes stream i's codec
    // configuration.
    EXPECT_EQ(probed.size(), extradata.size());
    std::vector<StreamInfo> streams;
    for (size_t i = 0; i < probed.size(); ++i) {
        auto& s = probed[i];
        CodecId codec = codec_of(s["codec_name"]);
        SharedBytes config = SharedBytes::copy(extradata[i]);
        uint32_t id = uint32_t(i + 1);
        // Every stream gets a 1/1000 time base, and the packet pts from the same file are used
        // unchanged. expect_same_webm relies on this when it compares mkvinfo's nanoseconds with
        // pts × 1000000.
        if (s["codec_type"] == "video")
            streams.push_back(StreamInfo::video(codec, id, {1, 1000}, std::stoul(s["width"]),
                                                std::stoul(s["height"]), config));
        else
            streams.push_back(StreamInfo::audio(codec, uint16_t(std::stoul(s["channels"])), id,
                                                std::stoul(s["sample_rate"]), {1, 1000}, config));
    }
    return streams;
}

// dts is set equal to pts, and the round trip expects that pair back from the demuxer. The track
// id follows the stream index + 1 rule of streams_of.
Packet packet_of(const vt::ProbePacket& d) {
    Packet p;
    p.payload = SharedBytes::copy(d.data);
    p.pts = p.dts = d.pts;
    p.track_id = uint32_t(d.stream_index + 1);
    p.keyframe = d.keyframe;
    return p;
}

// Muxes the packets, polling after every push.
vt::Bytes mux(const std::vector<StreamInfo>& streams, const std::vector<Packet>& packets) {
    // The muxer needs this order: create, add every track, then begin, which consumes the payload
    // and returns the one that takes packets.
    WebmPayload p = webm_muxer_create();
    // These calls return false on success, as the checks here treat them.
    for (const StreamInfo& s : streams) EXPECT_FALSE(webm_muxer_add_track(p, s));
    p = webm_muxer_begin(std::move(p));
    vt::Bytes out;
    for (const Packet& packet : packets) {
        EXPECT_FALSE(webm_muxer_push_packet(p, packet));
        // Output is drained after each push, so the result is the concatenation of incremental
        // chunks rather than one final write.
        vt::take_output(webm_muxer_output(p), out);
    }
    // flush emits whatever is still pending, and the last take collects it.
    webm_muxer_flush(p);
    vt::take_output(webm_muxer_output(p), out);
    return out;
}

// The same through the generic muxer handle, polling after every push.
vt::Bytes mux_through_handle(const std::vector<StreamInfo>& streams,
                             const std::vector<Packet>& packets) {
    // Copies each StreamInfo into the handle's plain track record. Of the time base, only the
    // denominator is carried.
    std::vector<vt::MuxTrack> tracks;
    for (const StreamInfo& s : streams) {
        vt::MuxTrack t;
        t.video = s.is_video();
        t.track_id = s.track_id;
        t.codec = uint32_t(s.codec);
        t.time_base_den = s.time_base.den;
        t.width = s.width;
        t.height = s.height;
        t.sample_rate = s.sample_rate;
        t.channels = s.channels;
        t.config.assign(s.codec_config.data(), s.codec_config.data() + s.codec_config.size());
        tracks.push_back(std::move(t));
    }
    std::vector<vt::MuxPacket> in;
    for (const Packet& p : packets) {
        vt::MuxPacket c;
        c.track_id = p.track_id;
        c.pts = p.pts;
        c.dts = p.dts;
        c.keyframe = p.keyframe;
        c.data.assign(p.payload.data(), p.payload.data() + p.payload.size());
        in.push_back(std::move(c));
    }
    // The whole file comes back as one byte vector, which the first test compares byte for byte
    // with mux's output.
    return vt::mux_file(tracks, in, 30, 1);
}

std::vector<Packet> packets_of(const std::string& source) {
    std::vector<Packet> packets;
    // Packets keep the order ffprobe reports them in.
    for (const vt::ProbePacket& d : vt::ffprobe_packet_data(source)) packets.push_back(packet_of(d));
    return packets;
}

// Our demuxer reads back what was muxed: the same packets (pts as dts, no
// duration), and the same streams and configurations in the WebM time base.
void expect_round_trip(const std::vector<StreamInfo>& streams, const std::vector<Packet>& packets) {
    vt::Bytes muxed = mux(streams, packets);
    vt::WebmDemuxed back = vt::demux_webm(muxed, {muxed.size()});
    EXPECT_FALSE(back.failed);
    // ASSERT ends this helper on a count mismatch, so the indexed loop never reads past
    // back.streams.
    ASSERT_EQ(back.streams.size(), streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        const StreamInfo& a = back.streams[i];
        const StreamInfo& b = streams[i];
        EXPECT_EQ(a.kind, b.kind) << i;
        EXPECT_EQ(a.codec, b.codec) << i;
        EXPECT_EQ(a.track_id, b.track_id) << i;
        // {1000000, 1000000000} is 1000000/1000000000 = 1/1000 s, the same millisecond unit the
        // streams were given, expressed in nanoseconds.
        EXPECT_EQ(a.time_base, (TimeBase{1000000, 1000000000})) << i;
        EXPECT_EQ(a.width, b.width) << i;
        EXPECT_EQ(a.height, b.height) << i;
        EXPECT_EQ(a.sample_rate, b.sample_rate) << i;
        EXPECT_EQ(a.channels, b.channels) << i;
        EXPECT_EQ(a.codec_config, b.codec_config) << i;
    }
    ASSERT_EQ(back.packets.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        const vt::FlatPacket& a = back.packets[i];
        const Packet& b = packets[i];
        EXPECT_EQ(a.track_id, b.track_id) << i;
        EXPECT_EQ(a.pts, b.pts) << i;
        EXPECT_EQ(a.dts, b.pts) << i;
        // Nothing here sets a packet duration, so the demuxer must report 0.
        EXPECT_EQ(a.duration, 0u) << i;
        EXPECT_EQ(a.keyframe, b.keyframe) << i;
        EXPECT_EQ(a.payload, vt::Bytes(b.payload.data(), b.payload.data() + b.payload.size()))
            << i;
    }
}

}  // namespace

// Every independent reader accepts `ours` and finds the source's streams and
// packets in it. ffmpeg's Matroska reader gives a block whose absolute time is
// negative no pts of its own (it fills one in), so such times are checked in
// mkvinfo's listing of the blocks only.
void expect_same_webm(const std::string& source, const std::string& ours) {
    std::string err;
    std::string info;
    // mkvinfo -v lists every element and block. It must exit 0, and the next check rejects any
    // "Error" or "error" in its listing by matching "rror".
    int rc = vt::fixture_run(vt::require_tool("mkvinfo") + " -v '" + ours + "'", {ours}, &info, &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;

    auto want_streams = vt::ffprobe_streams(source);
    auto got_streams = vt::ffprobe_streams(ours);
    ASSERT_EQ(got_streams.size(), want_streams.size());
    // Fields are compared as ffprobe's strings. extradata_size catches codec private data that was
    // lost or resized.
    for (size_t i = 0; i < want_streams.size(); ++i)
        for (const char* key : {"codec_type", "codec_name", "width", "height", "sample_rate",
                                "channels", "extradata_size"})
            EXPECT_EQ(got_streams[i][key], want_streams[i][key]) << "stream " << i << " " << key;

    auto want = vt::ffprobe_packets(source);
    auto got = vt::ffprobe_packets(ours);
    // mkvinfo_frames gives each block's track, keyframe flag and absolute timestamp in
    // nanoseconds.
    auto frames = vt::mkvinfo_frames(ours);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(frames.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].stream_index, want[i].stream_index) << i;
        EXPECT_EQ(frames[i].track, uint64_t(want[i].stream_index + 1)) << i;
        EXPECT_EQ(frames[i].keyframe, want[i].keyframe) << i;
        // Milliseconds to nanoseconds: pts 40 must list as 40000000. A pts of -5 is checked only
        // here, as -5000000.
        EXPECT_EQ(frames[i].timestamp_ns, want[i].pts * 1000000) << i;
        if (want[i].pts >= 0) {
            EXPECT_EQ(got[i].pts, want[i].pts) << i;
        }
        EXPECT_EQ(got[i].size, want[i].size) << i;
        // The hash compares payload bytes without this test holding the data.
        EXPECT_EQ(got[i].hash, want[i].hash) << i;
        EXPECT_EQ(got[i].keyframe, want[i].keyframe) << i;
    }

    std::string decode_err;
    // Decoding everything to the null muxer must exit 0 and leave stderr empty under -v error, so
    // any decoder complaint fails the test.
    EXPECT_EQ(vt::fixture_run(vt::require_tool("ffmpeg") + " -v error -i '" + ours + "' -f null -", {ours}, nullptr,
                              &decode_err),
              0);
    EXPECT_EQ(decode_err, "");
}

// The sources are made once for the suite: encoding is the slow part.
class WebmWritePeer : public ::testing::Test {
protected:
    // One encoded source with its probed streams and packets, built in SetUpTestSuite and only
    // read by the tests.
    struct Fixture {
        const Source* source;
        std::string path;
        std::vector<StreamInfo> streams;
        std::vector<Packet> packets;
    };
    static void SetUpTestSuite() {
        // dir_ is heap-allocated so it outlives every test in the suite. TearDownTestSuite deletes
        // it after the fixtures that name paths inside it are cleared.
        dir_ = new vt::TempDir();
        for (const Source& s : kSources) {
            std::string path = make_source(*dir_, s);
            // &s points into the static kSources array, so the pointer stays valid for the whole
            // run.
            fixtures_.push_back({&s, path, streams_of(path), packets_of(path)});
        }
    }
    static void TearDownTestSuite() {
        fixtures_.clear();
        delete dir_;
        dir_ = nullptr;
    }
    static inline vt::TempDir* dir_ = nullptr;
    static inline std::vector<Fixture> fixtures_;
};

TEST_F(WebmWritePeer, RemuxedFfmpegFilesReadBackPacketForPacket) {
    // If setup produced fewer fixtures than sources, the test stops here instead of silently
    // checking less.
    ASSERT_EQ(fixtures_.size(), std::size(kSources));
    for (const Fixture& f : fixtures_) {
        SCOPED_TRACE(f.source->name);
        // The codec checks assume ffmpeg wrote video as stream 0 and audio as stream 1.
        ASSERT_EQ(f.streams.size(), 2u);
        EXPECT_EQ(f.streams[0].codec, codec_of(f.source->video_name));
        EXPECT_EQ(f.streams[1].codec, codec_of(f.source->audio_name));
        std::string ours = dir_->path(std::string(f.source->name) + ".ours.webm");
        vt::Bytes muxed = mux(f.streams, f.packets);
        // Both entry points must produce identical bytes for the same tracks and packets.
        EXPECT_TRUE(muxed == mux_through_handle(f.streams, f.packets))
            << "the handle writes what the writer writes";
        // The external tools read files, so the muxed bytes are written to disk first.
        vt::write_file(ours, muxed);
        expect_same_webm(f.path, ours);
    }
}

TEST_F(WebmWritePeer, RoundTripThroughOurDemuxer) {
    ASSERT_EQ(fixtures_.size(), std::size(kSources));
    for (const Fixture& f : fixtures_) {
        SCOPED_TRACE(f.source->name);
        expect_round_trip(f.streams, f.packets);
    }
    // Cluster cuts by count and by range, negative times, a two-byte track
    // number, empty payloads and a configured video track.
    std::vector<StreamInfo> streams = {
        StreamInfo::video(CodecId::Av1, 127, {1, 1000}, 320, 240,
                          SharedBytes::copy(vt::Bytes{0x81, 0x00, 0x0c, 0x00})),
        StreamInfo::audio(CodecId::Aac, 6, 3, 44100, {1, 1000},
                          SharedBytes::copy(vt::Bytes{0x12, 0x10}))};
    std::vector<Packet> packets;
    // Each payload is filled with the packet's index truncated to a byte, so neighbouring payloads
    // differ. len 0 gives an empty payload.
    auto add = [&](uint32_t track, int64_t pts, bool key, size_t len) {
        Packet p;
        p.payload = SharedBytes::copy(vt::Bytes(len, uint8_t(packets.size())));
        p.pts = p.dts = pts;
        p.track_id = track;
        p.keyframe = key;
        packets.push_back(p);
    };
    // A Matroska block stores its time as a signed 16-bit offset from its cluster. -32768 is that
    // range's low end, and the later pts 400 + 32767 and 400 + 32768 straddle its high end by one.
    add(3, -32768, true, 3);
    add(127, -5, true, 0);
    // Odd i goes to track 3 and even i to track 127, with pts 0 to 390 and lengths 0 to 39.
    // Keyframes fall at multiples of 7. For example, i = 7 gives track 3, pts 70, a keyframe, 7
    // bytes.
    for (int i = 0; i < 40; ++i) add(i % 2 ? 3 : 127, i * 10, i % 7 == 0, size_t(i));
    add(127, 400 + 32767, false, 5);
    add(3, 400 + 32768, true, 200);
    // pts 10 follows pts 33168. The round trip expects this backward time to come back unchanged
    // and in the same packet order.
    add(127, 10, true, 1);
    expect_round_trip(streams, packets);
}
