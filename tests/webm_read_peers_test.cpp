// The WebM demuxer against independent tools on files they write at test
// time: timestamps, keyframes, durations and frame sizes against mkvinfo,
// payload hashes and keyframes against ffprobe, stream parameters and codec
// configurations against ffprobe's streams.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "support/fixture_cache.h"
#include "support/mkvinfo.h"
#include "support/webm_demux.h"
#include "support/webm_peers.h"

using namespace vorla;
using vt::Bytes;

namespace {

// Shell argument fragments for ffmpeg, each starting with a space so they can be concatenated;
// kSine ends with sample_rate= and every caller appends the rate.
constexpr const char* kVideo = " -f lavfi -i testsrc=size=64x48:rate=10:duration=1";
constexpr const char* kSine = " -f lavfi -i sine=frequency=440:duration=1:sample_rate=";
constexpr const char* kVp9 = " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 50k";
constexpr const char* kOpus = " -c:a libopus -b:a 24k -ac 2";

// Files that the cases share, made once per test process when first asked for.
class WebmPeers : public ::testing::Test {
protected:
    // One temporary directory serves the whole suite, so source files made for one case are reused
    // by the next; TearDownTestSuite releases it.
    static void SetUpTestSuite() { dir_ = std::make_unique<vt::TempDir>(); }
    static void TearDownTestSuite() { dir_.reset(); }
    static std::string path(const std::string& name) { return dir_->path(name); }
    static std::string ffmpeg() { return vt::require_tool("ffmpeg") + " -v error -y"; }
    // Inputs for mkvmerge: VP9+Opus WebM, Vorbis and constant-bitrate Opus
    // in Ogg (the latter gets fixed-size lacing), AAC in MP4.
    static std::string source(const std::string& name) {
        // A non-empty file already at the path counts as made, so each source is encoded at most
        // once per process.
        std::string out = path(name);
        if (!vt::read_file(out).empty()) return out;
        std::string args;
        if (name == "vp9opus.webm") args = std::string(kVideo) + kSine + "48000" + kVp9 + kOpus;
        else if (name == "vorbis.ogg") args = std::string(kSine) + "44100 -c:a libvorbis -q:a 1";
        else if (name == "aac.m4a") args = std::string(kSine) + "44100 -c:a aac -b:a 32k";
        else if (name == "cbr.ogg") args = std::string(kSine) + "48000 -c:a libopus -vbr off -b:a 32k";
        // The output path is single-quoted for the shell command.
        return vt::make_fixture(ffmpeg() + args + " '" + out + "'", out);
    }
    static std::unique_ptr<vt::TempDir> dir_;
};

std::unique_ptr<vt::TempDir> WebmPeers::dir_;

struct PeerCase {
    const char* name;
    bool mkvmerge;      // else ffmpeg
    std::string args;   // ffmpeg inputs and codecs, or mkvmerge options
    bool pipe = false;  // ffmpeg: unseekable output (unknown-size Segment, no Cues)
    // Timestamp scale handed to the peer check; only mkvmerge_fine_timestamps changes it, to
    // 100000, matching its --timestamp-scale option.
    uint64_t scale = 1000000;
};

// Names each instantiated case after its PeerCase name, and PrintTo shows that name in gtest
// messages instead of the struct's raw bytes.
std::string case_name(const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; }
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class WebmPeerFiles : public WebmPeers, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(WebmPeerFiles, AgreeWithMkvinfoAndFfprobe) {
    const PeerCase& c = GetParam();
    std::string out = path(std::string(c.name) + ".mkv");
    if (c.mkvmerge) {
        std::string inputs;
        std::vector<std::string> files;
        // Every mkvmerge case merges all four sources into one file, and the source paths are
        // passed to make_fixture along with the output.
        for (const char* f : {"vp9opus.webm", "vorbis.ogg", "aac.m4a", "cbr.ogg"}) {
            files.push_back(source(f));
            inputs += " '" + files.back() + "'";
        }
        // mkvmerge answers 1 for warnings.
        vt::make_fixture(vt::require_tool("mkvmerge") + " -q -o '" + out + "' " + c.args + inputs + " || [ $? -eq 1 ]",
                         out, files);
    } else {
        // With pipe set, ffmpeg writes to standard output, which the shell redirects into the
        // file, so the muxer cannot seek back.
        vt::make_fixture(ffmpeg() + c.args + (c.pipe ? " -f webm pipe:1 > '" + out + "'" : " -f webm '" + out + "'"),
                         out);
    }
    vt::check_webm_against_peers(out, c.scale);
}

// Shared by the plain, many-clusters and live cases; the last two add cluster limits and pipe
// output.
const std::string kVp9Opus = std::string(kVideo) + kSine + "48000" + kVp9 + kOpus;

INSTANTIATE_TEST_SUITE_P(
    Files, WebmPeerFiles,
    ::testing::Values(
        PeerCase{"ffmpeg_vp9_opus", false, kVp9Opus},
        PeerCase{"ffmpeg_vp8_vorbis", false,
                 std::string(kVideo) + kSine + "44100 -c:v libvpx -deadline realtime -cpu-used 8"
                 " -b:v 50k -c:a libvorbis -q:a 1"},
        PeerCase{"ffmpeg_av1", false,
                 " -f lavfi -i testsrc=size=64x48:rate=10:duration=0.5 -c:v libaom-av1 -usage realtime"
                 " -cpu-used 8 -b:v 50k"},
        PeerCase{"ffmpeg_many_clusters", false,
                 kVp9Opus + " -cluster_time_limit 100 -cluster_size_limit 1500", true},
        PeerCase{"ffmpeg_live", false, kVp9Opus + " -live 1 -cluster_time_limit 200", true},
        PeerCase{"mkvmerge_laced", true, ""},
        PeerCase{"mkvmerge_no_lacing", true, "--disable-lacing"},
        PeerCase{"mkvmerge_fine_timestamps", true, "--timestamp-scale 100000", false, 100000},
        PeerCase{"mkvmerge_short_clusters", true, "--cluster-length 3"},
        PeerCase{"mkvmerge_block_groups", true, "--engage no_simpleblocks"}),
    case_name);

// Cluster sizes patched to the unknown-size pattern of the same length: the
// packets stay the same.
TEST_F(WebmPeers, UnknownSizeClusters) {
    std::string file = path("clusters.webm");
    std::string vp9opus = source("vp9opus.webm");
    // Stream copy of the shared VP9+Opus source, with clusters cut every 100, to get the several
    // Clusters the assertion below needs.
    vt::make_fixture(ffmpeg() + " -i '" + vp9opus + "' -c copy -cluster_time_limit 100 '" + file + "'", file, {vp9opus});
    Bytes input = vt::read_file(file);
    std::vector<size_t> clusters = vt::mkvinfo_cluster_positions(file);
    ASSERT_GT(clusters.size(), 3u);
    Bytes patched = input;
    for (size_t at : clusters) {
        ASSERT_LT(at + 5, patched.size());
        // Each reported position must start with the four-byte Cluster ID, and the size field
        // begins right after it.
        ASSERT_EQ(vt::hex(&patched[at], 4), "1f43b675");
        uint8_t first = patched[at + 4];
        ASSERT_NE(first, 0);
        // clz counts over 32 bits, 24 of them above the byte, so clz minus 23 is the vint length:
        // 0x08 gives clz 28 and length 5.
        int length = __builtin_clz(uint32_t(first)) - 23;
        // The first byte keeps its marker with all lower bits set and the rest become 0xFF, e.g.
        // length 2 gives 7F FF; the length does not change, so no later byte moves.
        patched[at + 4] = uint8_t(0xFF >> (length - 1));
        for (int k = 1; k < length; ++k) patched[at + 4 + size_t(k)] = 0xFF;
    }
    vt::WebmDemuxed known = vt::check_webm_against_peers(file, 1000000);
    // The patched file is demuxed under every chunking and compared packet by packet with the
    // packets already checked against the peers.
    vt::WebmDemuxed unknown = vt::demux_webm_all_chunkings(patched);
    ASSERT_EQ(unknown.packets.size(), known.packets.size());
    for (size_t i = 0; i < known.packets.size(); ++i)
        ASSERT_TRUE(unknown.packets[i] == known.packets[i]) << i << ": " << vt::describe(unknown.packets[i]);
}

}  // namespace
