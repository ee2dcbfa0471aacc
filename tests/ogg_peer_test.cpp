// Ogg against real peers, on files made at test time by opusenc, ffmpeg
// (libopus, libvorbis), oggenc and GStreamer at several rates and lengths:
// payloads and timing agree with ffprobe; every page passes its CRC and a
// flipped body byte stops the stream for good; any split of the input gives
// the same packets; our re-mux is accepted by oggz-validate (and opusinfo),
// read back by ffprobe with the same payloads, and decodes to the same PCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ogg/demuxer.h"
#include "support/gst_buffers.h"
#include "support/stream_reader.h"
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
    std::vector<vt::DemuxPacket> packets;
    vt::DemuxStream info;
    size_t streams = 0;
    const Bytes& payload(size_t i) const { return packets[i].data; }
};

void demux(const Bytes& in, const std::vector<size_t>& chunks, Demuxed& out) {
    vt::DemuxResult r = vt::drain(vt::ogg_reader(), in, chunks);
    ASSERT_TRUE(r.status.ok()) << r.status;
    out.packets = std::move(r.packets);
    out.streams = r.streams.size();
    if (out.streams) out.info = r.streams[0];
}

// Writes the stream back: the identification header, then every packet with
// its pts, the last one marked as the end of the stream.
Bytes remux(const Demuxed& d, uint32_t serial) {
    vorla_ogg_muxer* m = vorla_ogg_muxer_create(serial);
    vorla_packet head{};
    head.data = const_cast<uint8_t*>(d.info.config.data());
    head.len = d.info.config.size();
    EXPECT_EQ(vorla_ogg_muxer_push_packet(m, &head), 0u);
    for (size_t i = 0; i < d.packets.size(); ++i) {
        const vt::DemuxPacket& q = d.packets[i];
        vorla_packet p{};
        p.track_id = q.track_id;
        p.pts = q.pts;
        p.dts = q.dts;
        p.duration = q.duration;
        p.keyframe = q.keyframe;
        p.data = const_cast<uint8_t*>(q.data.data());
        p.len = q.data.size();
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

// Our packets from `first` on against ffprobe's packets of one link, whose
// positions ours move by `offset`: the same payloads and times.
void expect_link(const Demuxed& ours, size_t first, const std::vector<vt::ProbePacket>& probe,
                 bool opus, int64_t preskip, int64_t offset) {
    ASSERT_LE(first + probe.size(), ours.packets.size());
    ASSERT_FALSE(probe.empty());
    int64_t final_pts = ours.packets[first + probe.size() - 1].pts;
    for (size_t i = 0; i < probe.size(); ++i) {
        const vt::DemuxPacket& p = ours.packets[first + i];
        const auto& pp = probe[i];
        ASSERT_EQ(vt::md5_hex(p.data), pp.hash) << i;
        bool last = i + 1 == probe.size();
        if (opus) {
            // ffmpeg times the start, less the pre-skip, and shortens the
            // packets the end of the stream cuts into; we time the end.
            EXPECT_EQ(p.pts, offset + pp.pts + preskip + pp.duration) << i;
            if (p.pts < final_pts) {
                EXPECT_EQ(p.duration, pp.duration) << i;
            }
        } else if (p.pts < final_pts) {
            // Every packet ending on a page carries its granule: the last
            // one of the page ends exactly there. (ffmpeg's times on the
            // trimmed last page are its own guess.)
            EXPECT_GE(p.pts, offset + pp.pts + pp.duration) << i;
            if (last || ours.packets[first + i + 1].pts != p.pts) {
                EXPECT_EQ(p.pts, offset + pp.pts + pp.duration) << i;
            }
            EXPECT_EQ(p.duration, 0) << i;
        }
    }
}

// Every split of the input gives the packets of the whole push.
void expect_every_chunking(const Bytes& file, const Demuxed& ours) {
    for (const auto& chunking : vt::chunkings()) {
        Demuxed again;
        demux(file, chunking.sizes(file.size()), again);
        ASSERT_EQ(again.packets.size(), ours.packets.size()) << chunking.name;
        ASSERT_EQ(again.streams, ours.streams) << chunking.name;
        for (size_t i = 0; i < ours.packets.size(); ++i) {
            ASSERT_EQ(again.payload(i), ours.payload(i)) << chunking.name << " " << i;
            ASSERT_EQ(again.packets[i].pts, ours.packets[i].pts) << chunking.name << " " << i;
            ASSERT_EQ(again.packets[i].duration, ours.packets[i].duration) << chunking.name;
        }
    }
}

int64_t opus_preskip(const Bytes& head) { return int64_t(head[10] | head[11] << 8); }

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
    EXPECT_EQ(ours.info.tb_num, 1u);
    EXPECT_EQ(ours.info.tb_den, rate);
    const Bytes& config = ours.info.config;

    // ffmpeg takes the headers as extradata; its packets are our audio ones.
    auto probe = vt::ffprobe_packets(path);
    size_t headers = c.opus ? 1 : 2;
    ASSERT_EQ(ours.packets.size(), probe.size() + headers);
    if (c.opus) {
        auto extradata = vt::ffprobe_extradata(path);
        ASSERT_EQ(extradata.size(), 1u);
        EXPECT_EQ(extradata[0], config);
        EXPECT_EQ(std::string(ours.packets[0].data.begin(), ours.packets[0].data.begin() + 8), "OpusTags");
        EXPECT_EQ(ours.packets[0].pts, 0);
    } else {
        EXPECT_EQ(ours.payload(0)[0], 3);  // comment
        EXPECT_EQ(ours.payload(1)[0], 5);  // setup
    }
    expect_link(ours, headers, probe, c.opus, c.opus ? opus_preskip(config) : 0, 0);
    expect_every_chunking(file, ours);

    Bytes mine = remux(ours, 0x5EED);
    std::string mine_path = dir.path(c.opus ? "ours.opus" : "ours.ogg");
    vt::write_file(mine_path, mine);
    std::string out, err;
    EXPECT_EQ(vt::fixture_run(vt::require_tool("oggz-validate") + " " + mine_path, {mine_path}, &out, &err), 0)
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
        std::string info = vt::fixture_output(vt::require_tool("opusinfo") + " " + mine_path + " 2>&1", {mine_path});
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

// Files with other logical streams beside the audio (Theora video first or
// after it, a second audio stream), from ffmpeg and GStreamer: our packets
// are ffprobe's packets of the first audio stream and GStreamer oggdemux's
// buffers of that stream, and nothing of the others comes out.
struct MultiCase {
    const char* name;
    Writer writer;  // Ffmpeg or Gstreamer
    bool opus;      // else Vorbis
    int rate;
    int channels;
    // ffmpeg: the -map options over input 0 (video), 1 and 2 (two tones);
    // GStreamer: the audio encoder.
    const char* layout;
};

void PrintTo(const MultiCase& c, std::ostream* os) { *os << c.name; }

std::string make_multi(const MultiCase& c, const vt::TempDir& dir) {
    std::string out = dir.path("multi.ogg");
    std::string rate = std::to_string(c.rate), channels = std::to_string(c.channels);
    if (c.writer == Writer::Ffmpeg) {
        vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -y -f lavfi -i testsrc=size=64x48:rate=10:"
                         "duration=1.5 -f lavfi -i \"sine=frequency=523:sample_rate=" + rate +
                         ":duration=1.5\" -f lavfi -i \"sine=frequency=880:sample_rate=" + rate +
                         ":duration=1.2\" " + c.layout + " -ac " + channels + " -c:v libtheora -c:a " +
                         (c.opus ? "libopus" : "libvorbis") + " " + out,
                         out);
    } else {
        vt::make_fixture(vt::require_tool("gst-launch-1.0") + " -q oggmux name=m ! filesink location=" + out +
                             " videotestsrc num-buffers=15 ! video/x-raw,width=64,height=48,framerate=10/1 ! "
                             "theoraenc ! queue ! m. audiotestsrc num-buffers=" +
                             std::to_string(int(1.5 * c.rate / 1024)) + " samplesperbuffer=1024 ! audio/x-raw,rate=" +
                             rate + ",channels=" + channels + " ! audioconvert ! " + c.layout + " ! queue ! m.",
                         out);
    }
    return out;
}

class OggOtherStreams : public ::testing::TestWithParam<MultiCase> {};

TEST_P(OggOtherStreams, AudioPacketsAloneMatchTwoReaders) {
    const MultiCase& c = GetParam();
    vt::TempDir dir;
    std::string path = make_multi(c, dir);
    Bytes file = vt::read_file(path);
    Demuxed ours;
    demux(file, {file.size()}, ours);
    ASSERT_EQ(ours.streams, 1u);
    EXPECT_EQ(ours.info.codec, uint32_t(c.opus ? VORLA_CODEC_OPUS : VORLA_CODEC_VORBIS));
    EXPECT_EQ(ours.info.channels, c.channels);
    EXPECT_EQ(ours.info.sample_rate, c.opus ? 48000u : uint32_t(c.rate));
    const Bytes& config = ours.info.config;

    auto streams = vt::ffprobe_streams(path);
    ASSERT_GE(streams.size(), 2u);
    int audio = -1;
    for (size_t i = 0; i < streams.size() && audio < 0; ++i)
        if (streams[i]["codec_type"] == "audio") audio = int(i);
    ASSERT_GE(audio, 0);
    std::vector<vt::ProbePacket> probe;
    for (auto& pp : vt::ffprobe_packets(path))
        if (pp.stream_index == audio) probe.push_back(pp);
    const size_t headers = c.opus ? 1 : 2;
    ASSERT_EQ(ours.packets.size(), probe.size() + headers);
    if (c.opus) {
        EXPECT_EQ(vt::ffprobe_extradata(path)[size_t(audio)], config);
    }
    const int64_t preskip = c.opus ? opus_preskip(config) : 0;
    expect_link(ours, headers, probe, c.opus, preskip, 0);

    // GStreamer hands out the identification header too, and times an Opus
    // packet at its start less the pre-skip (the first one cut to 0).
    auto gst = vt::gst_buffers("filesrc location=" + path + " ! oggdemux ! " +
                                   (c.opus ? "audio/x-opus" : "audio/x-vorbis"), dir);
    ASSERT_EQ(gst.size(), ours.packets.size() + 1);
    EXPECT_EQ(gst[0].data, config);
    const int64_t final_pts = ours.packets.back().pts;
    for (size_t i = 0; i < ours.packets.size(); ++i) {
        ASSERT_EQ(gst[i + 1].data, ours.payload(i)) << i;
        const vt::DemuxPacket& p = ours.packets[i];
        if (c.opus && i > headers && p.pts < final_pts) {
            int64_t ns = (p.pts - p.duration - preskip) * 1000000000 / 48000;
            EXPECT_LE(std::abs(ns - gst[i + 1].pts_ns), 1) << i;
        }
    }
    expect_every_chunking(file, ours);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OggOtherStreams,
    ::testing::Values(
        MultiCase{"ffmpeg_opus_then_theora", Writer::Ffmpeg, true, 48000, 2, "-map 1 -map 0"},
        MultiCase{"ffmpeg_theora_then_opus", Writer::Ffmpeg, true, 48000, 1, "-map 0 -map 1"},
        MultiCase{"ffmpeg_theora_then_vorbis", Writer::Ffmpeg, false, 44100, 2, "-map 0 -map 1"},
        MultiCase{"ffmpeg_two_opus_and_theora", Writer::Ffmpeg, true, 48000, 2, "-map 1 -map 2 -map 0"},
        MultiCase{"ffmpeg_theora_two_vorbis", Writer::Ffmpeg, false, 22050, 1, "-map 0 -map 1 -map 2"},
        MultiCase{"gst_theora_opus", Writer::Gstreamer, true, 48000, 2, "opusenc"},
        MultiCase{"gst_theora_vorbis", Writer::Gstreamer, false, 32000, 2, "vorbisenc"}),
    [](const auto& info) { return std::string(info.param.name); });

// Chained files: one link after another (`cat`), as internet radio and the
// encoders' chains write them. When the second link's stream decodes like
// the first's it goes on: its header packets are not handed out, its
// payloads are ffprobe's packets of that link (and of the concatenation,
// less the headers ffmpeg hands out there), and its times go on from where
// the first link's last packet ended. When it differs (channels, rate, a
// Vorbis setup of another quality), the stream ends with the first link.
struct ChainCase {
    const char* name;
    PeerCase first;
    PeerCase second;
    bool same_file;  // the second link is the first again, serial and all
    bool continues;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

bool is_header_packet(const Bytes& p) {
    auto starts = [&](std::string_view magic) {
        return p.size() >= magic.size() && std::equal(magic.begin(), magic.end(), p.begin());
    };
    return starts("OpusHead") || starts("OpusTags") || starts("\x01vorbis") ||
           starts("\x03vorbis") || starts("\x05vorbis");
}

class OggChains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(OggChains, SecondLinkGoesOnOrEndsTheStream) {
    const ChainCase& c = GetParam();
    const bool opus = c.first.opus;
    vt::TempDir da, db;
    std::string a = make_file(c.first, da);
    std::string b = c.same_file ? a : make_file(c.second, db);
    Bytes file = vt::read_file(a), second = vt::read_file(b);
    file.insert(file.end(), second.begin(), second.end());
    std::string chain = da.path("chain.ogg");
    vt::write_file(chain, file);

    Demuxed ours;
    demux(file, {file.size()}, ours);
    ASSERT_EQ(ours.streams, 1u);
    const Bytes& config = ours.info.config;
    if (opus) {
        EXPECT_EQ(vt::ffprobe_extradata(a)[0], config);
    }
    auto pa = vt::ffprobe_packets(a), pb = vt::ffprobe_packets(b);
    const size_t headers = opus ? 1 : 2;
    ASSERT_GE(ours.packets.size(), headers + pa.size());
    expect_link(ours, headers, pa, opus, opus ? opus_preskip(config) : 0, 0);
    expect_every_chunking(file, ours);
    if (!c.continues) {
        EXPECT_EQ(ours.packets.size(), headers + pa.size());
        // What came after the first link was dropped, not held.
        vorla::OggDemuxer d;
        vorla::ogg_demuxer_push_bytes(d, file);
        while (vorla::ogg_demuxer_poll_packet(d)) {
        }
        vorla::ogg_demuxer_push_bytes(d, file);
        EXPECT_FALSE(vorla::ogg_demuxer_poll_packet(d));
        EXPECT_EQ(d.reader.input.size(), 0u);
        return;
    }

    ASSERT_EQ(ours.packets.size(), headers + pa.size() + pb.size());
    const vt::DemuxPacket& end_a = ours.packets[headers + pa.size() - 1];
    const vt::DemuxPacket& start_b = ours.packets[headers + pa.size()];
    int64_t preskip_b = opus ? opus_preskip(vt::ffprobe_extradata(b)[0]) : 0;
    expect_link(ours, headers + pa.size(), pb, opus, preskip_b, end_a.pts);
    if (opus) {
        EXPECT_EQ(start_b.pts - start_b.duration, end_a.pts);
    }
    EXPECT_GT(start_b.pts, end_a.pts);

    std::vector<vt::ProbePacket> whole;
    for (auto& pp : vt::ffprobe_packet_data(chain))
        if (!is_header_packet(pp.data)) whole.push_back(std::move(pp));
    ASSERT_EQ(whole.size(), pa.size() + pb.size());
    for (size_t i = 0; i < whole.size(); ++i)
        ASSERT_EQ(whole[i].data, ours.payload(headers + i)) << i;
}

constexpr PeerCase kOpus1s{"a", Writer::Opusenc, true, 48000, 2, 1, ""};
constexpr PeerCase kVorbis1s{"a", Writer::Oggenc, false, 44100, 2, 1, "-q 3"};

INSTANTIATE_TEST_SUITE_P(
    Files, OggChains,
    ::testing::Values(
        ChainCase{"opusenc_same", kOpus1s, {"b", Writer::Opusenc, true, 48000, 2, 0.7, ""}, false, true},
        ChainCase{"opusenc_same_file_twice", kOpus1s, kOpus1s, true, true},
        ChainCase{"opusenc_input_rate_differs", kOpus1s,
                  {"b", Writer::Opusenc, true, 44100, 2, 0.7, ""}, false, true},
        ChainCase{"opusenc_channels_differ", kOpus1s,
                  {"b", Writer::Opusenc, true, 48000, 1, 0.7, ""}, false, false},
        ChainCase{"ffmpeg_opus_same",
                  {"a", Writer::Ffmpeg, true, 48000, 1, 1.3, "-c:a libopus"},
                  {"b", Writer::Ffmpeg, true, 48000, 1, 0.9, "-c:a libopus"}, false, true},
        ChainCase{"gst_opus_same", {"a", Writer::Gstreamer, true, 48000, 2, 1.2, "opusenc"},
                  {"b", Writer::Gstreamer, true, 48000, 2, 0.8, "opusenc"}, false, true},
        ChainCase{"oggenc_same", kVorbis1s, {"b", Writer::Oggenc, false, 44100, 2, 0.8, "-q 3"}, false,
                  true},
        ChainCase{"oggenc_rate_differs", kVorbis1s,
                  {"b", Writer::Oggenc, false, 22050, 2, 0.8, "-q 3"}, false, false},
        ChainCase{"oggenc_channels_differ", kVorbis1s,
                  {"b", Writer::Oggenc, false, 44100, 1, 0.8, "-q 3"}, false, false},
        ChainCase{"oggenc_setup_differs", kVorbis1s,
                  {"b", Writer::Oggenc, false, 44100, 2, 0.8, "-q 7"}, false, false},
        ChainCase{"ffmpeg_vorbis_same",
                  {"a", Writer::Ffmpeg, false, 32000, 2, 1.1, "-c:a libvorbis"},
                  {"b", Writer::Ffmpeg, false, 32000, 2, 0.6, "-c:a libvorbis"}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
