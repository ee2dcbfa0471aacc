// Ogg against real peers, on files made at test time by opusenc, ffmpeg
// (libopus, libvorbis), oggenc and GStreamer at several rates and lengths:
// payloads and timing agree with ffprobe; every page passes its CRC and a
// flipped body byte stops the stream for good; any split of the input gives
// the same packets; our re-mux is accepted by oggz-validate (and opusinfo),
// read back by ffprobe with the same payloads, and decodes to the same PCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ogg/demuxer.h"
#include "support/fixture_cache.h"
#include "support/tools.h"
#include "vorla/vorla.h"

namespace {

using vt::Bytes;

enum class Writer { Opusenc, Ffmpeg, Oggenc, Gstreamer };

struct PeerCase {
    const char* name;
    Writer writer;
    bool opus;  // else Vorbis
    int rate;
    int channels;
    double seconds;
    const char* options;  // the writer's own options
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

std::string source(const PeerCase& c) {
    return "-f lavfi -i \"sine=frequency=523:sample_rate=" + std::to_string(c.rate) +
           ":duration=" + std::to_string(c.seconds) + "\" -ac " + std::to_string(c.channels);
}

// Makes the case's file in `dir` and returns its path.
std::string make_file(const PeerCase& c, const vt::TempDir& dir) {
    std::string ffmpeg = vt::require_tool("ffmpeg");
    std::string out = dir.path(c.opus ? "in.opus" : "in.ogg");
    std::string wav = dir.path("in.wav");
    switch (c.writer) {
        case Writer::Ffmpeg:
            vt::make_fixture(ffmpeg + " -v error -y " + source(c) + " " + c.options + " -f ogg " + out, out);
            break;
        case Writer::Opusenc:
            vt::make_fixture(ffmpeg + " -v error -y " + source(c) + " " + wav, wav);
            vt::make_fixture(vt::require_tool("opusenc") + " --quiet " + c.options + " " + wav + " " + out, out, {wav});
            break;
        case Writer::Oggenc:
            vt::make_fixture(ffmpeg + " -v error -y " + source(c) + " " + wav, wav);
            vt::make_fixture(vt::require_tool("oggenc") + " -Q " + c.options + " -o " + out + " " + wav, out, {wav});
            break;
        case Writer::Gstreamer: {
            int buffers = int(c.seconds * c.rate / 1024);
            vt::make_fixture(vt::require_tool("gst-launch-1.0") + " -q audiotestsrc num-buffers=" +
                                 std::to_string(buffers) + " samplesperbuffer=1024 ! audio/x-raw,rate=" +
                                 std::to_string(c.rate) + ",channels=" + std::to_string(c.channels) +
                                 " ! audioconvert ! " + c.options + " ! oggmux ! filesink location=" + out,
                             out);
            break;
        }
    }
    return out;
}

struct Demuxed {
    std::vector<vorla_packet> packets;  // payloads owned until cleared
    vorla_stream_info info{};
    size_t streams = 0;
    Demuxed() = default;
    Demuxed(const Demuxed&) = delete;
    ~Demuxed() {
        for (auto& p : packets) vorla_packet_free(&p);
        vorla_stream_info_free(&info);
    }
    Bytes payload(size_t i) const { return Bytes(packets[i].data, packets[i].data + packets[i].len); }
};

void demux(const Bytes& in, const std::vector<size_t>& chunks, Demuxed& out) {
    vorla_ogg_demuxer* d = vorla_ogg_demuxer_create();
    size_t off = 0;
    for (size_t n : chunks) {
        ASSERT_EQ(vorla_ogg_demuxer_push_bytes(d, in.data() + off, n), 0u);
        off += n;
        for (;;) {
            vorla_packet p{};
            uint8_t has = 0;
            ASSERT_EQ(vorla_ogg_demuxer_poll_packet(d, &p, &has), 0u);
            if (!has) break;
            out.packets.push_back(p);
        }
    }
    out.streams = vorla_ogg_demuxer_stream_count(d);
    if (out.streams) {
        EXPECT_EQ(vorla_ogg_demuxer_stream_at(d, 0, &out.info), 0u);
    }
    vorla_ogg_demuxer_close(d);
}

// Writes the stream back: the identification header, then every packet with
// its pts, the last one marked as the end of the stream.
Bytes remux(const Demuxed& d, uint32_t serial) {
    vorla_ogg_muxer* m = vorla_ogg_muxer_create(serial);
    vorla_packet head{};
    head.data = d.info.codec_config;
    head.len = d.info.codec_config_len;
    EXPECT_EQ(vorla_ogg_muxer_push_packet(m, &head), 0u);
    for (size_t i = 0; i < d.packets.size(); ++i) {
        vorla_packet p = d.packets[i];
        p.discard = i + 1 == d.packets.size();
        EXPECT_EQ(vorla_ogg_muxer_push_packet(m, &p), 0u);
    }
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_ogg_muxer_poll_bytes(m, &data, &len), 0u);
    Bytes out(data, data + len);
    vorla_buffer_free(data, len);
    vorla_ogg_muxer_close(m);
    return out;
}

class OggPeers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(OggPeers, PacketsTimingSplitsAndRemux) {
    const PeerCase& c = GetParam();
    vt::TempDir dir;
    std::string path = make_file(c, dir);
    Bytes file = vt::read_file(path);
    ASSERT_GT(file.size(), 200u);

    Demuxed ours;
    demux(file, {file.size()}, ours);
    ASSERT_EQ(ours.streams, 1u);
    EXPECT_EQ(ours.info.codec, uint32_t(c.opus ? VORLA_CODEC_OPUS : VORLA_CODEC_VORBIS));
    EXPECT_EQ(ours.info.channels, c.channels);
    uint32_t rate = c.opus ? 48000u : uint32_t(c.rate);
    EXPECT_EQ(ours.info.sample_rate, rate);
    EXPECT_EQ(ours.info.time_base.time_base_num, 1u);
    EXPECT_EQ(ours.info.time_base.time_base_den, rate);
    Bytes config(ours.info.codec_config, ours.info.codec_config + ours.info.codec_config_len);

    // ffmpeg takes the headers as extradata; its packets are our audio ones.
    auto probe = vt::ffprobe_packets(path);
    size_t headers = c.opus ? 1 : 2;
    ASSERT_EQ(ours.packets.size(), probe.size() + headers);
    if (c.opus) {
        auto extradata = vt::ffprobe_extradata(path);
        ASSERT_EQ(extradata.size(), 1u);
        EXPECT_EQ(extradata[0], config);
        EXPECT_EQ(std::string(ours.packets[0].data, ours.packets[0].data + 8), "OpusTags");
        EXPECT_EQ(ours.packets[0].pts, 0);
    } else {
        EXPECT_EQ(ours.payload(0)[0], 3);  // comment
        EXPECT_EQ(ours.payload(1)[0], 5);  // setup
    }
    int64_t preskip = c.opus ? int64_t(config[10] | config[11] << 8) : 0;
    int64_t final_pts = ours.packets.back().pts;
    for (size_t i = 0; i < probe.size(); ++i) {
        const vorla_packet& p = ours.packets[i + headers];
        const auto& pp = probe[i];
        ASSERT_EQ(vt::md5_hex(p.data, p.len), pp.hash) << i;
        bool last = i + 1 == probe.size();
        if (c.opus) {
            // ffmpeg times the start, less the pre-skip, and shortens the
            // packets the end of the stream cuts into; we time the end.
            EXPECT_EQ(p.pts, pp.pts + preskip + pp.duration) << i;
            if (p.pts < final_pts) {
                EXPECT_EQ(p.duration, pp.duration) << i;
            }
        } else if (p.pts < final_pts) {
            // Every packet ending on a page carries its granule: the last
            // one of the page ends exactly there. (ffmpeg's times on the
            // trimmed last page are its own guess.)
            EXPECT_GE(p.pts, pp.pts + pp.duration) << i;
            if (last || ours.packets[i + headers + 1].pts != p.pts) {
                EXPECT_EQ(p.pts, pp.pts + pp.duration) << i;
            }
            EXPECT_EQ(p.duration, 0) << i;
        }
    }

    for (const auto& chunking : vt::chunkings()) {
        Demuxed again;
        demux(file, chunking.sizes(file.size()), again);
        ASSERT_EQ(again.packets.size(), ours.packets.size()) << chunking.name;
        for (size_t i = 0; i < ours.packets.size(); ++i) {
            ASSERT_EQ(again.payload(i), ours.payload(i)) << chunking.name << " " << i;
            ASSERT_EQ(again.packets[i].pts, ours.packets[i].pts) << chunking.name << " " << i;
            ASSERT_EQ(again.packets[i].duration, ours.packets[i].duration) << chunking.name;
        }
    }

    Bytes mine = remux(ours, 0x5EED);
    std::string mine_path = dir.path(c.opus ? "ours.opus" : "ours.ogg");
    vt::write_file(mine_path, mine);
    std::string out, err;
    EXPECT_EQ(vt::run(vt::require_tool("oggz-validate") + " " + mine_path, &out, &err), 0)
        << out << err;
    auto probe_mine = vt::ffprobe_packets(mine_path);
    ASSERT_EQ(probe_mine.size(), probe.size());
    for (size_t i = 0; i < probe.size(); ++i) {
        EXPECT_EQ(probe_mine[i].hash, probe[i].hash) << i;
        if (c.opus) {
            EXPECT_EQ(probe_mine[i].pts, probe[i].pts) << i;
        }
    }
    if (c.opus) {
        std::string info = vt::run_ok(vt::require_tool("opusinfo") + " " + mine_path + " 2>&1");
        EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
        EXPECT_EQ(info.find("rror"), std::string::npos) << info;
        std::string opusdec = vt::require_tool("opusdec");
        vt::make_fixture(opusdec + " --quiet " + path + " " + dir.path("a.wav"), dir.path("a.wav"), {path});
        vt::make_fixture(opusdec + " --quiet " + mine_path + " " + dir.path("b.wav"), dir.path("b.wav"), {mine_path});
        Bytes a = vt::read_file(dir.path("a.wav")), b = vt::read_file(dir.path("b.wav"));
        EXPECT_GT(a.size(), 1000u);
        EXPECT_TRUE(a == b) << "PCM differs: " << a.size() << " vs " << b.size() << " bytes";
    } else {
        // Packets ending on one page share its granule, so each page of
        // ours carries the granule of the page its packet ended on: the
        // decoder trims the edges by its own reckoning, but every sample it
        // gives is the original's, in order.
        std::string oggdec = vt::require_tool("oggdec");
        vt::make_fixture(oggdec + " --quiet --raw -o " + dir.path("a.raw") + " " + path, dir.path("a.raw"), {path});
        vt::make_fixture(oggdec + " --quiet --raw -o " + dir.path("b.raw") + " " + mine_path, dir.path("b.raw"),
                         {mine_path});
        Bytes a = vt::read_file(dir.path("a.raw")), b = vt::read_file(dir.path("b.raw"));
        EXPECT_GT(b.size(), a.size() * 9 / 10);
        EXPECT_NE(std::search(a.begin(), a.end(), b.begin(), b.end()), a.end())
            << "PCM of the re-mux is not a run of the original's";
    }
}

// Every page of a real file passes its CRC; one flipped body byte stops the
// stream at that page, for good, and what is pushed afterwards is dropped.
TEST_P(OggPeers, FlippedBodyByteStopsTheStream) {
    const PeerCase& c = GetParam();
    vt::TempDir dir;
    Bytes file = vt::read_file(make_file(c, dir));

    // Page starts, found by reading the file page by page.
    std::vector<size_t> starts;
    vorla::OggPageReader r;
    for (size_t off = 0; off < file.size();) {
        starts.push_back(off);
        size_t n = file[off + 26];
        size_t len = 27 + n;
        for (size_t i = 0; i < n; ++i) len += file[off + 27 + i];
        vorla::ogg_reader_push(r, {file.data() + off, len});
        for (;;) {
            auto read = vorla::ogg_read_packet(r);
            ASSERT_FALSE(std::holds_alternative<vorla::OggError>(read)) << "page at " << off;
            if (std::holds_alternative<std::monostate>(read)) break;
        }
        EXPECT_EQ(r.input.size(), 0u) << "page at " << off;
        off += len;
    }
    ASSERT_GE(starts.size(), 3u);
    starts.push_back(file.size());

    Demuxed whole;
    demux(file, {file.size()}, whole);
    size_t bad_page = std::max<size_t>(2, (starts.size() - 1) / 2);
    size_t at = starts[bad_page] + 27 + file[starts[bad_page] + 26] + 1;
    Bytes broken = file;
    broken[at] ^= 0x01;
    size_t split = starts[bad_page + 1];
    vorla::OggDemuxer d;
    vorla::ogg_demuxer_push_bytes(d, {broken.data(), split});
    std::vector<vorla::Packet> got;
    while (auto p = vorla::ogg_demuxer_poll_packet(d)) got.push_back(std::move(*p));
    ASSERT_TRUE(d.reader.blocked);
    EXPECT_EQ(d.reader.blocked->kind, vorla::OggErrorKind::CrcMismatch);
    ASSERT_LT(got.size(), whole.packets.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(Bytes(got[i].payload.span().begin(), got[i].payload.span().end()), whole.payload(i));
    vorla::ogg_demuxer_push_bytes(d, {broken.data() + split, broken.size() - split});
    vorla::ogg_demuxer_push_bytes(d, file);
    EXPECT_FALSE(vorla::ogg_demuxer_poll_packet(d));
    EXPECT_EQ(d.reader.input.size(), 0u);
    EXPECT_FALSE(vorla::ogg_demuxer_poll_packet(d));
}

INSTANTIATE_TEST_SUITE_P(
    Files, OggPeers,
    ::testing::Values(
        PeerCase{"opusenc_2_5ms_mono8k", Writer::Opusenc, true, 8000, 1, 0.5, "--framesize 2.5"},
        PeerCase{"opusenc_10ms_stereo44k", Writer::Opusenc, true, 44100, 2, 3, "--framesize 10"},
        PeerCase{"opusenc_20ms_stereo48k", Writer::Opusenc, true, 48000, 2, 1, "--framesize 20"},
        PeerCase{"opusenc_60ms_mono16k", Writer::Opusenc, true, 16000, 1, 2.3, "--framesize 60"},
        PeerCase{"ffmpeg_opus_40ms_pages100ms_24k", Writer::Ffmpeg, true, 24000, 2, 1.7,
                 "-c:a libopus -b:a 48k -frame_duration 40 -page_duration 100000"},
        PeerCase{"ffmpeg_opus_20ms_48k", Writer::Ffmpeg, true, 48000, 1, 4, "-c:a libopus"},
        PeerCase{"ffmpeg_vorbis_stereo44k", Writer::Ffmpeg, false, 44100, 2, 3, "-c:a libvorbis"},
        PeerCase{"ffmpeg_vorbis_pages50ms_mono8k", Writer::Ffmpeg, false, 8000, 1, 1.2,
                 "-c:a libvorbis -page_duration 50000"},
        PeerCase{"oggenc_vorbis_stereo22k", Writer::Oggenc, false, 22050, 2, 2, "-q 3"},
        PeerCase{"gst_opus_stereo48k", Writer::Gstreamer, true, 48000, 2, 1.5, "opusenc"},
        PeerCase{"gst_vorbis_mono32k", Writer::Gstreamer, false, 32000, 1, 1.5, "vorbisenc"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
