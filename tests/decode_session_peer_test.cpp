// Video decode sessions through the C interface on files ffmpeg makes at
// test time (libx264, libx265, libvpx-vp9, libaom-av1, prores_ks in MP4 or
// WebM) and GStreamer makes (vp9enc, WebM by mkvmerge), read by our generic
// demuxer. Every decoded picture is compared
// with ffmpeg's own decode of the same file (`-pix_fmt nv12 -f rawvideo`):
// byte for byte for the 8-bit codecs, by PSNR for ProRes. Also: Annex B
// without configuration, an edit list starting inside a GOP, the session's
// threaded platform mode, and the road MP4 -> decode -> encode -> ffprobe.
#include <gtest/gtest.h>

#include <algorithm>

#include "bitstream/nal.h"
#include "platform/test_seams.h"
#include "support/fixture_cache.h"
#include "support/generic_demux.h"
#include "support/video_frames.h"
#include "vorla/vorla.h"

namespace {

struct Picture {
    int64_t pts = 0;
    int64_t duration = 0;
    uint32_t width = 0, height = 0;
    vt::Bytes bytes;
};

// Decodes every packet of `track` of `demuxed` from packet `first` on,
// polling after each push and after the flush. WebM carries no VP9
// configuration: the session starts at the first key frame; pushes before
// it answer `early_status`.
std::vector<Picture> decode_track(const vt::DemuxResult& demuxed, const vt::DemuxStream& track, size_t first = 0,
                                  uint32_t early_status = 0) {
    const vt::Bytes& config = track.config;
    vorla_auto_video_decode_config cfg;
    vorla_auto_video_decode_config_new(&cfg, track.codec, track.width, track.height, track.tb_num, track.tb_den,
                                       config.empty() ? nullptr : config.data(), config.size());
    vorla_decode_session* s = nullptr;
    EXPECT_EQ(vorla_decode_session_open(&cfg, &s), 0u);
    std::vector<Picture> out;
    if (!s) return out;
    auto poll_all = [&] {
        for (;;) {
            vorla_frame f{};
            uint8_t has = 0;
            EXPECT_EQ(vorla_decode_session_poll_frame(s, &f, &has), 0u);
            if (!has) return;
            out.push_back({f.pts, f.duration, f.sample_rate, f.channels, vt::Bytes(f.data, f.data + f.len)});
            EXPECT_EQ(f.format, 0u);
            vorla_decoded_video_frame_free(&f);
        }
    };
    size_t index = 0;
    bool started = false;
    for (const auto& p : demuxed.packets) {
        if (p.track_id != track.track_id || index++ < first) continue;
        vorla_packet in{p.track_id, p.pts, p.dts, p.duration, uint8_t(p.keyframe), uint8_t(p.discard),
                        const_cast<uint8_t*>(p.data.data()), p.data.size()};
        started = started || p.keyframe;
        EXPECT_EQ(vorla_decode_session_push_packet(s, &in), started ? 0u : early_status) << p.pts;
        poll_all();
    }
    EXPECT_EQ(vorla_decode_session_flush(s), 0u);
    poll_all();
    vorla_decode_session_close(s);
    return out;
}

std::vector<Picture> decode_file(const std::string& path) {
    bool webm = path.size() > 5 && path.substr(path.size() - 5) == ".webm";
    vt::DemuxResult demuxed = vt::demux(vt::read_file(path), {}, webm ? 1 : 0);
    EXPECT_FALSE(demuxed.streams.empty());
    if (demuxed.streams.empty()) return {};
    return decode_track(demuxed, demuxed.streams[0]);
}

// ffmpeg's NV12 picture i (rows of 2 * ceil(w / 2) chroma bytes, ceil(h / 2)
// rows) in our packed layout (rows of w bytes, h / 2 rows).
vt::Bytes packed_reference(const vt::Bytes& all, size_t i, uint32_t w, uint32_t h) {
    size_t cw = 2 * ((w + 1) / 2), ch = (h + 1) / 2;
    size_t frame = size_t(w) * h + cw * ch;
    vt::Bytes out;
    if ((i + 1) * frame > all.size()) return out;
    const uint8_t* f = all.data() + i * frame;
    out.assign(f, f + size_t(w) * h);
    for (size_t r = 0; r < h / 2; ++r) out.insert(out.end(), f + size_t(w) * h + r * cw, f + size_t(w) * h + r * cw + w);
    return out;
}

size_t reference_frames(const vt::Bytes& all, uint32_t w, uint32_t h) {
    size_t frame = size_t(w) * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    return all.size() / frame;
}

// Our pictures against ffmpeg's decode of the same file.
void expect_matches_ffmpeg(const std::string& path, const std::vector<Picture>& ours, uint32_t w, uint32_t h,
                           double min_psnr) {
    vt::Bytes reference = vt::ffmpeg_decode_nv12(path);
    ASSERT_EQ(ours.size(), reference_frames(reference, w, h));
    for (size_t i = 0; i < ours.size(); ++i) {
        ASSERT_EQ(ours[i].width, w);
        ASSERT_EQ(ours[i].height, h);
        ASSERT_EQ(ours[i].bytes.size(), size_t(w) * (h + h / 2)) << i;
        vt::Bytes expected = packed_reference(reference, i, w, h);
        bool exact = min_psnr == 0;
        EXPECT_TRUE(!exact || ours[i].bytes == expected) << "picture " << i << " pts " << ours[i].pts;
        EXPECT_TRUE(exact || vt::psnr(ours[i].bytes, expected) >= min_psnr) << i;
        if (i > 0) {
            EXPECT_LT(ours[i - 1].pts, ours[i].pts) << "presentation order at " << i;
        }
    }
}

struct PeerCase {
    const char* name;
    uint32_t width, height;
    const char* args;  // ffmpeg encoder arguments
    const char* ext;
    double min_psnr;   // 0: byte-identical
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

const PeerCase kPeerCases[] = {
    {"h264_high_bframes", 160, 96, "-c:v libx264 -profile:v high -bf 3 -g 12 -pix_fmt yuv420p", "mp4", 0},
    {"hevc_bframes", 160, 96, "-c:v libx265 -x265-params log-level=none:bframes=3:keyint=12 -pix_fmt yuv420p -tag:v hvc1",
     "mp4", 0},
    {"h264_full_range", 128, 72, "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -color_range pc", "mp4", 0},
    {"vp9", 160, 96, "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 10 -pix_fmt yuv420p", "webm", 0},
    {"vp9_odd_size", 157, 93, "-vf scale=157:93 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv420p", "webm", 0},
    {"vp9_mp4", 96, 64, "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv420p", "mp4", 0},
    {"av1", 128, 72, "-c:v libaom-av1 -cpu-used 8 -usage realtime -g 10 -pix_fmt yuv420p", "mp4", 0},
    {"av1_webm", 96, 64, "-c:v libaom-av1 -cpu-used 8 -usage realtime -pix_fmt yuv420p", "webm", 0},
    {"prores_422", 160, 96, "-c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le", "mov", 40},
};

class DecodeSessionPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(DecodeSessionPeer, PicturesMatchFfmpegDecode) {
    const PeerCase& c = GetParam();
    vt::TempDir dir;
    std::string path = dir.path(std::string("in.") + c.ext);
    vt::ffmpeg_make("-f lavfi -i testsrc2=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                        ":rate=30",
                    std::string("-frames:v 24 ") + c.args, path);
    std::vector<Picture> ours = decode_file(path);
    EXPECT_EQ(ours.size(), 24u);
    expect_matches_ffmpeg(path, ours, c.width, c.height, c.min_psnr);
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecodeSessionPeer, ::testing::ValuesIn(kPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// GStreamer's NV12 of a VP9 WebM file (libvpx decoding), for a second
// reader beside ffmpeg's own decoder.
vt::Bytes gstreamer_decode_nv12(const std::string& path) {
    std::string out = path + ".nv12";
    vt::make_fixture(vt::require_tool("gst-launch-1.0") + " -q filesrc location='" + path +
                         "' ! matroskademux ! vp9dec ! videoconvert ! video/x-raw,format=NV12 ! filesink location='" +
                         out + "'",
                     out, {path});
    return vt::read_file(out);
}

enum class Vp9Writer { Ffmpeg, Gstreamer, GstreamerThenMkvmerge };

struct Vp9WebmCase {
    const char* name;
    Vp9Writer writer;
    uint32_t width, height;
    const char* args;  // ffmpeg encoder arguments, or the GStreamer vp9enc properties
    bool gstreamer_reader;
};

void PrintTo(const Vp9WebmCase& c, std::ostream* os) { *os << c.name; }

const Vp9WebmCase kVp9WebmCases[] = {
    {"ffmpeg_libvpx", Vp9Writer::Ffmpeg, 160, 96, "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 10 -pix_fmt yuv420p", true},
    {"ffmpeg_libvpx_altref", Vp9Writer::Ffmpeg, 160, 96, "-c:v libvpx-vp9 -deadline good -cpu-used 8 -auto-alt-ref 1 -lag-in-frames 8 -pix_fmt yuv420p",
     true},
    {"ffmpeg_libvpx_full_range_bt709", Vp9Writer::Ffmpeg, 128, 72,
     "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv420p -colorspace bt709 -color_range pc", false},
    {"ffmpeg_libvpx_profile2_10bit", Vp9Writer::Ffmpeg, 128, 72,
     "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -profile:v 2 -pix_fmt yuv420p10le", false},
    {"gstreamer_webmmux", Vp9Writer::Gstreamer, 160, 96, "deadline=1 cpu-used=8 keyframe-max-dist=10", true},
    {"gstreamer_vp9enc_mkvmerge", Vp9Writer::GstreamerThenMkvmerge, 160, 96, "deadline=1 cpu-used=8", true},
};

// VP9 in WebM has no configuration: our WebM demuxer (through the C
// interface) hands the packets out bare and the session builds its vpcC
// from the first key frame. Pictures byte-identical to ffmpeg's decode, and
// to GStreamer's (libvpx) for the 8-bit 4:2:0 files.
class DecodeSessionVp9Webm : public ::testing::TestWithParam<Vp9WebmCase> {};

TEST_P(DecodeSessionVp9Webm, PicturesMatchFfmpegAndGstreamer) {
    const Vp9WebmCase& c = GetParam();
    vt::TempDir dir;
    std::string path = dir.path("in.webm");
    if (c.writer != Vp9Writer::Ffmpeg) {
        // GStreamer's encoder and muxer; mkvmerge rewrites that file.
        bool remux = c.writer == Vp9Writer::GstreamerThenMkvmerge;
        std::string gst = remux ? dir.path("gst.webm") : path;
        vt::make_fixture(vt::require_tool("gst-launch-1.0") + " -q videotestsrc num-buffers=24 pattern=ball ! " +
                             "video/x-raw,format=I420,width=" + std::to_string(c.width) +
                             ",height=" + std::to_string(c.height) + ",framerate=30/1 ! vp9enc " + c.args +
                             " ! webmmux ! filesink location='" + gst + "'",
                         gst);
        if (remux) vt::make_fixture(vt::require_tool("mkvmerge") + " -q -o '" + path + "' --webm '" + gst + "'", path, {gst});
    } else {
        vt::ffmpeg_make("-f lavfi -i testsrc2=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                            ":rate=30",
                        std::string("-frames:v 24 ") + c.args, path);
    }
    vt::DemuxResult demuxed = vt::demux(vt::read_file(path), {}, 1);
    ASSERT_EQ(demuxed.streams.size(), 1u);
    ASSERT_EQ(demuxed.streams[0].codec, uint32_t(VORLA_CODEC_VP9));
    // ffmpeg and GStreamer write no CodecPrivate; mkvmerge writes Matroska's
    // feature list (not a vpcC), which the session sets aside as well.
    if (c.writer != Vp9Writer::GstreamerThenMkvmerge) {
        EXPECT_TRUE(demuxed.streams[0].config.empty());
    }
    std::vector<Picture> ours = decode_track(demuxed, demuxed.streams[0]);
    EXPECT_EQ(ours.size(), 24u);
    expect_matches_ffmpeg(path, ours, c.width, c.height, 0);
    if (c.gstreamer_reader) {
        vt::Bytes theirs = gstreamer_decode_nv12(path);
        ASSERT_EQ(reference_frames(theirs, c.width, c.height), ours.size());
        for (size_t i = 0; i < ours.size(); ++i)
            EXPECT_TRUE(ours[i].bytes == packed_reference(theirs, i, c.width, c.height)) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, DecodeSessionVp9Webm, ::testing::ValuesIn(kVp9WebmCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A VP9 stream picked up inside a GOP: every packet before the next key
// frame is refused as undecodable input (5) and the pictures from the key
// frame on are exactly ffmpeg's.
TEST(DecodeSessionVp9Webm, StreamStartingInsideAGopWaitsForTheKeyFrame) {
    vt::TempDir dir;
    std::string path = dir.path("in.webm");
    vt::ffmpeg_make("-f lavfi -i testsrc2=size=96x64:rate=30",
                    "-frames:v 30 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 10 -keyint_min 10 -pix_fmt yuv420p",
                    path);
    vt::DemuxResult demuxed = vt::demux(vt::read_file(path), {}, 1);
    ASSERT_EQ(demuxed.streams.size(), 1u);
    ASSERT_EQ(demuxed.packets.size(), 30u);
    size_t first = 3, key = first;
    while (key < demuxed.packets.size() && !demuxed.packets[key].keyframe) ++key;
    ASSERT_GT(key, first);
    ASSERT_LT(key, demuxed.packets.size());
    std::vector<Picture> ours = decode_track(demuxed, demuxed.streams[0], first, 5);
    ASSERT_EQ(ours.size(), demuxed.packets.size() - key);
    vt::Bytes reference = vt::ffmpeg_decode_nv12(path);
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].pts, demuxed.packets[key + i].pts);
        EXPECT_TRUE(ours[i].bytes == packed_reference(reference, key + i, 96, 64)) << "picture " << key + i;
    }
}

// An MP4 cut with -ss and -c copy starts its edit list inside a GOP: the
// key frame and references before the cut come as discarded packets. They
// must be decoded (not skipped) and must not be presented.
TEST(DecodeSessionCut, EditListInsideGopPresentsEveryPictureWhole) {
    vt::TempDir dir;
    std::string full = dir.path("full.mp4"), cut = dir.path("cut.mp4");
    vt::ffmpeg_make("-f lavfi -i testsrc2=size=160x96:rate=30",
                    "-frames:v 60 -c:v libx264 -bf 2 -g 30 -keyint_min 30 -sc_threshold 0 -pix_fmt yuv420p", full);
    vt::ffmpeg_make("-ss 0.4 -i " + full, "-c copy", cut, {full});
    vt::DemuxResult demuxed = vt::demux(vt::read_file(cut));
    ASSERT_FALSE(demuxed.streams.empty());
    size_t discarded = size_t(std::count_if(demuxed.packets.begin(), demuxed.packets.end(),
                                            [](const auto& p) { return p.discard; }));
    ASSERT_GT(discarded, 0u) << "the cut must start inside a GOP";
    std::vector<Picture> ours = decode_track(demuxed, demuxed.streams[0]);
    EXPECT_EQ(ours.size(), demuxed.packets.size() - discarded);
    expect_matches_ffmpeg(cut, ours, 160, 96, 0);
}

// Raw H.264 (as an MPEG-TS or a camera hands it over) split into access
// units at its delimiters, pushed as Annex B into a session opened without
// a configuration.
TEST(DecodeSessionAnnexB, WithoutConfigurationStartsAtParameterSets) {
    vt::TempDir dir;
    std::string raw = dir.path("in.h264");
    vt::ffmpeg_make("-f lavfi -i testsrc2=size=128x72:rate=30",
                    "-frames:v 20 -c:v libx264 -bf 0 -g 10 -x264-params aud=1 -pix_fmt yuv420p -f h264", raw);
    vt::Bytes stream = vt::read_file(raw);
    std::vector<size_t> starts;
    size_t pos = 0;
    while (auto sc = vorla::find_start_code(stream, pos)) {
        size_t nal = sc->pos + sc->len;
        if (nal < stream.size() && (stream[nal] & 31) == 9) starts.push_back(sc->pos);
        pos = nal;
    }
    ASSERT_EQ(starts.size(), 20u);
    starts.push_back(stream.size());
    vorla_auto_video_decode_config cfg;
    vorla_auto_video_decode_config_new(&cfg, VORLA_CODEC_H264, 0, 0, 1, 30, nullptr, 0);
    vorla_decode_session* s = nullptr;
    ASSERT_EQ(vorla_decode_session_open(&cfg, &s), 0u);
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        vorla_packet p{0, int64_t(i), int64_t(i), 1, uint8_t(i % 10 == 0), 0, stream.data() + starts[i],
                       starts[i + 1] - starts[i]};
        EXPECT_EQ(vorla_decode_session_push_packet(s, &p), 0u) << i;
    }
    ASSERT_EQ(vorla_decode_session_flush(s), 0u);
    std::vector<Picture> ours;
    for (;;) {
        vorla_frame f{};
        uint8_t has = 0;
        ASSERT_EQ(vorla_decode_session_poll_frame(s, &f, &has), 0u);
        if (!has) break;
        ours.push_back({f.pts, f.duration, f.sample_rate, f.channels, vt::Bytes(f.data, f.data + f.len)});
        vorla_decoded_video_frame_free(&f);
    }
    vorla_decode_session_close(s);
    ASSERT_EQ(ours.size(), 20u);
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i].pts, int64_t(i));
    expect_matches_ffmpeg(raw, ours, 128, 72, 0);
}

// The platform's threaded mode: callbacks from the session's worker thread
// while the caller pushes and polls. The run under ThreadSanitizer selects
// these tests by their suite name.
TEST(DecodeSessionThreaded, WorkerThreadCallbacksGiveTheSamePictures) {
    vt::TempDir dir;
    std::string path = dir.path("in.mp4");
    vt::ffmpeg_make("-f lavfi -i testsrc2=size=160x96:rate=30",
                    "-frames:v 30 -c:v libx264 -bf 3 -g 10 -pix_fmt yuv420p", path);
    std::vector<Picture> direct = decode_file(path);
    vorla::platform::testing::set_worker_thread(true);
    std::vector<Picture> threaded = decode_file(path);
    vorla::platform::testing::set_worker_thread(false);
    ASSERT_EQ(direct.size(), 30u);
    ASSERT_EQ(threaded.size(), direct.size());
    for (size_t i = 0; i < direct.size(); ++i) {
        EXPECT_EQ(threaded[i].pts, direct[i].pts);
        EXPECT_TRUE(threaded[i].bytes == direct[i].bytes) << i;
    }
}

// MP4 read by our demuxer, decoded by our session, re-encoded by our encode
// session; ffprobe reads the result.
TEST(DecodeSessionRoad, DemuxDecodeEncodeReadByFfprobe) {
    vt::TempDir dir;
    std::string in = dir.path("in.mp4"), out = dir.path("out.mp4");
    vt::ffmpeg_make("-f lavfi -i testsrc2=size=160x96:rate=30",
                    "-frames:v 20 -c:v libx264 -bf 2 -pix_fmt yuv420p -video_track_timescale 30", in);
    std::vector<Picture> pictures = decode_file(in);
    ASSERT_EQ(pictures.size(), 20u);
    vorla_auto_video_encode_config cfg;
    vorla_auto_video_encode_config_h264(&cfg, 160, 96, 1, 30);
    cfg.keyframe_interval = 10;
    vorla_auto_encoder* encoder = nullptr;
    ASSERT_EQ(vorla_auto_encoder_open(&cfg, &encoder), 0u);
    vorla_encode_session* session = nullptr;
    ASSERT_EQ(vorla_encode_session_open(encoder, &session), 0u);
    for (const Picture& p : pictures) {
        vorla_video_frame f{};
        f.pts = p.pts;
        f.duration = 1;
        f.width = p.width;
        f.height = p.height;
        f.data = p.bytes.data();
        f.len = p.bytes.size();
        ASSERT_EQ(vorla_encode_session_write_frame(session, &f), 0u);
    }
    uint8_t* data = nullptr;
    size_t len = 0;
    ASSERT_EQ(vorla_encode_session_finish(session, &data, &len), 0u);
    vt::write_file(out, vt::Bytes(data, data + len));
    vorla_buffer_free(data, len);
    auto streams = vt::ffprobe_streams(out);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    EXPECT_EQ(streams[0]["width"], "160");
    EXPECT_EQ(streams[0]["height"], "96");
    auto packets = vt::ffprobe_packets(out);
    EXPECT_EQ(packets.size(), 20u);
    // The re-encoded pictures still look like the source.
    vt::Bytes source = vt::ffmpeg_decode_nv12(in), again = vt::ffmpeg_decode_nv12(out);
    EXPECT_GE(vt::psnr(source, again), 30.0);
}

}  // namespace
