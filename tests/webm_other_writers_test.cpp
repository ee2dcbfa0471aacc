// The WebM demuxer on files from writers other than ffmpeg, made at test
// time: GStreamer's webmmux and matroskamux (CodecIDs and DocType ending in
// a NUL, BlockGroups under Matroska version 1, unknown sizes when
// streamable, other timestamp scales and cluster lengths), and mkvmerge
// rewriting them. Each is read whole, byte by byte and in random chunks and
// checked against mkvinfo and ffprobe. Tracks that mkvmerge compresses give
// no stream while the tracks beside them read as usual.
#include <gtest/gtest.h>

#include <memory>

#include "support/fixture_cache.h"
#include "support/tools.h"
#include "support/webm_demux.h"
#include "support/webm_peers.h"

using namespace vorla;

namespace {

constexpr const char* kVideo = "videotestsrc num-buffers=10 ! video/x-raw,width=64,height=48,framerate=10/1";
constexpr const char* kVp8 = "vp8enc deadline=1";
constexpr const char* kVp9 = "vp9enc deadline=1 cpu-used=8";
constexpr const char* kAv1 = "av1enc cpu-used=8 usage-profile=realtime ! av1parse";
constexpr const char* kOpus = "audioconvert ! opusenc";
constexpr const char* kVorbis = "audioconvert ! vorbisenc";
constexpr const char* kAac = "audioconvert ! avenc_aac";

struct GstCase {
    const char* name;
    const char* mux;    // the muxer element with its properties
    const char* video;  // encoder chain, or "" for no video
    const char* audio;  // encoder chain, or "" for no audio
    int rate = 48000;
    uint64_t scale = 1000000;
    bool ffprobe_keys = true;  // false: the muxer marks every BlockGroup key
};

std::string gst_name(const ::testing::TestParamInfo<GstCase>& info) { return info.param.name; }
void PrintTo(const GstCase& c, std::ostream* os) { *os << c.name; }

// Files that the cases share, made once per test process.
class WebmOtherWriters : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = std::make_unique<vt::TempDir>(); }
    static void TearDownTestSuite() { dir_.reset(); }
    static std::string path(const std::string& name) { return dir_->path(name); }

    // A file written by GStreamer's muxer from test sources.
    static std::string gst_file(const GstCase& c) {
        std::string out = path(std::string(c.name) + ".mkv");
        if (!vt::read_file(out).empty()) return out;
        std::string cmd = vt::require_tool("gst-launch-1.0") + " -q " + c.mux + " name=m ! filesink location='" + out + "'";
        if (*c.video) cmd += std::string(" ") + kVideo + " ! " + c.video + " ! m.";
        if (*c.audio)
            cmd += " audiotestsrc num-buffers=20 ! audio/x-raw,rate=" + std::to_string(c.rate) +
                   ",channels=2 ! " + c.audio + " ! m.";
        return vt::make_fixture(cmd, out);
    }
    // mkvmerge's rewrite of `input` with `options`.
    static std::string mkvmerge(const std::string& input, const std::string& options, const std::string& name) {
        std::string out = path(name);
        // mkvmerge answers 1 for warnings.
        return vt::make_fixture(
            vt::require_tool("mkvmerge") + " -q -o '" + out + "' " + options + " '" + input + "' || [ $? -eq 1 ]", out,
            {input});
    }
    static std::unique_ptr<vt::TempDir> dir_;
};

std::unique_ptr<vt::TempDir> WebmOtherWriters::dir_;

const GstCase kWebmVp8Opus{"webmmux_vp8_opus", "webmmux", kVp8, kOpus};
const GstCase kWebmVp9Vorbis{"webmmux_vp9_vorbis", "webmmux", kVp9, kVorbis, 44100};

class GstreamerFiles : public WebmOtherWriters, public ::testing::WithParamInterface<GstCase> {};

TEST_P(GstreamerFiles, AgreeWithMkvinfoAndFfprobe) {
    const GstCase& c = GetParam();
    std::string file = gst_file(c);
    vt::WebmDemuxed ours = vt::check_webm_against_peers(file, c.scale, c.ffprobe_keys);
    // Every track the pipeline has gives a stream, with packets.
    size_t tracks = (*c.video ? 1 : 0) + (*c.audio ? 1 : 0);
    EXPECT_EQ(ours.streams.size(), tracks);
    for (const StreamInfo& s : ours.streams) {
        size_t n = 0;
        for (const vt::FlatPacket& p : ours.packets) n += p.track_id == s.track_id;
        EXPECT_GT(n, 0u) << "track " << s.track_id;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gst, GstreamerFiles,
    ::testing::Values(kWebmVp8Opus, kWebmVp9Vorbis, GstCase{"webmmux_opus_only", "webmmux", "", kOpus},
                      GstCase{"matroskamux_vp8_vorbis", "matroskamux", kVp8, kVorbis, 44100},
                      GstCase{"matroskamux_vp8_aac", "matroskamux", kVp8, kAac},
                      GstCase{"matroskamux_av1", "matroskamux", kAv1, ""},
                      // Matroska version 1: BlockGroups instead of SimpleBlocks,
                      // with no ReferenceBlock on delta frames.
                      GstCase{"matroskamux_version1", "matroskamux version=1", kVp9, kOpus, 48000, 1000000,
                              false},
                      // Unknown-size Segment and Clusters, no Cues.
                      GstCase{"matroskamux_streamable", "matroskamux streamable=true", kVp8, kOpus},
                      GstCase{"matroskamux_fine_timestamps", "matroskamux timecodescale=100000", kVp8, kVorbis,
                              44100, 100000},
                      GstCase{"matroskamux_short_clusters",
                              "matroskamux max-cluster-duration=200000000 min-cluster-duration=100000000", kVp9,
                              kOpus}),
    gst_name);

// mkvmerge reading GStreamer's files and writing its own, with and without
// Cues, laced and not.
TEST_F(WebmOtherWriters, MkvmergeRewritesOfGstreamerFiles) {
    struct Case {
        const char* name;
        const GstCase* source;
        const char* options;
    } cases[] = {
        {"remux_vp8_opus", &kWebmVp8Opus, ""},
        {"remux_vp9_vorbis", &kWebmVp9Vorbis, ""},
        {"no_cues", &kWebmVp8Opus, "--no-cues"},
        {"no_lacing", &kWebmVp9Vorbis, "--disable-lacing"},
        {"clusters_of_200ms", &kWebmVp9Vorbis, "--cluster-length 200ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = mkvmerge(gst_file(*c.source), c.options, std::string(c.name) + ".mkv");
        vt::WebmDemuxed ours = vt::check_webm_against_peers(file, 1000000);
        EXPECT_EQ(ours.streams.size(), 2u);
    }
}

// A track mkvmerge compresses gives no stream and none of its packets; the
// other track reads exactly as in the same rewrite without compression.
TEST_F(WebmOtherWriters, CompressedTracksGiveNoStream) {
    struct Case {
        const char* name;
        const GstCase* source;
        uint32_t compressed;  // track number
    } cases[] = {
        {"zlib_video", &kWebmVp8Opus, 1},
        {"zlib_audio", &kWebmVp9Vorbis, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = gst_file(*c.source);
        std::string plain = mkvmerge(source, "", std::string(c.name) + "_plain.mkv");
        std::string packed = mkvmerge(source, "--compression " + std::to_string(c.compressed - 1) + ":zlib",
                                      std::string(c.name) + "_zlib.mkv");
        // The fixture holds what it should: ContentEncodings on that track.
        std::string info = vt::fixture_output(vt::require_tool("mkvinfo") + " '" + packed + "'", {packed});
        EXPECT_NE(info.find("Content compression"), std::string::npos);

        vt::WebmDemuxed want = vt::check_webm_against_peers(plain, 1000000);
        vt::WebmDemuxed got = vt::demux_webm_all_chunkings(vt::read_file(packed));
        EXPECT_FALSE(got.failed);
        ASSERT_EQ(want.streams.size(), 2u);
        ASSERT_EQ(got.streams.size(), 1u);
        EXPECT_NE(got.streams[0].track_id, c.compressed);
        EXPECT_EQ(got.streams[0].codec, want.streams[c.compressed == 1 ? 1 : 0].codec);
        std::vector<vt::FlatPacket> others;
        for (const vt::FlatPacket& p : want.packets)
            if (p.track_id != c.compressed) others.push_back(p);
        ASSERT_FALSE(others.empty());
        ASSERT_EQ(got.packets.size(), others.size());
        for (size_t i = 0; i < others.size(); ++i)
            ASSERT_TRUE(got.packets[i] == others[i]) << i << ": " << vt::describe(got.packets[i]);
    }
}

}  // namespace
