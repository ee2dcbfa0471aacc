// Files written by our muxer, read back by independent tools: ffprobe and
// ffmpeg must accept and decode them silently and see exactly the packets
// that were pushed; mkvmerge and mediainfo must agree on codecs and sizes.
#include <gtest/gtest.h>

#include <map>

#include "support/fixture_cache.h"
#include "support/mux_client.h"
#include "support/tools.h"

using vt::Bytes;
using vt::MuxPacket;
using vt::MuxTrack;

namespace {

struct Source {
    MuxTrack track;
    std::vector<MuxPacket> packets;
    std::vector<std::string> hashes;  // expected payload MD5 per packet, as the file must hold it; none: unchecked
};

uint32_t time_base_den(const std::string& path, int stream) {
    auto streams = vt::ffprobe_streams(path);
    std::string tb = streams.at(size_t(stream))["time_base"];
    return uint32_t(std::stoul(tb.substr(tb.find('/') + 1)));
}

// Packets of one stream of a file ffmpeg wrote, timestamps moved so that the
// first dts is 0. Raw streams without timestamps get `step` ticks apart.
Source source(const std::string& path, MuxTrack track, int64_t step = 0) {
    Source s;
    int64_t first = INT64_MAX;
    auto packets = vt::ffprobe_packet_data(path);
    for (const auto& p : packets) {
        int64_t i = int64_t(s.packets.size());
        MuxPacket m;
        m.track_id = track.track_id;
        m.dts = step ? i * step : p.has_dts ? p.dts : p.pts;
        m.pts = step ? i * step : p.has_pts ? p.pts : m.dts;
        m.duration = step ? step : p.duration;
        m.keyframe = p.keyframe;
        m.data = p.data;
        first = std::min(first, m.dts);
        s.hashes.push_back(vt::md5_hex(p.data));
        s.packets.push_back(std::move(m));
    }
    for (auto& m : s.packets) m.dts -= first, m.pts -= first;
    s.track = std::move(track);
    return s;
}

// ffmpeg's own MP4 muxer's copy of the stream in `in`.
std::string ffmpeg_mp4(const std::string& in, const vt::TempDir& dir) {
    std::string out = dir.path("ffmpeg-" + std::to_string(std::hash<std::string>()(in)) + ".mp4");
    return vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -i '" + in + "' -c copy '" + out + "'", out, {in});
}

// The payload hashes ffmpeg's own MP4 muxer writes for the same stream.
std::vector<std::string> ffmpeg_mp4_hashes(const std::string& in, const vt::TempDir& dir) {
    std::vector<std::string> hashes;
    for (const auto& p : vt::ffprobe_packets(ffmpeg_mp4(in, dir))) hashes.push_back(p.hash);
    return hashes;
}

// Interleaves the sources by dts (in seconds), writes them through the C
// interface and checks the file with ffprobe and ffmpeg.
Bytes write_and_check(const std::vector<Source>& sources, const std::string& path, uint64_t batch = 30) {
    std::vector<MuxTrack> tracks;
    std::vector<std::pair<double, MuxPacket>> order;
    for (const auto& s : sources) {
        tracks.push_back(s.track);
        for (const auto& p : s.packets) order.push_back({double(p.dts) / s.track.time_base_den, p});
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<MuxPacket> packets;
    for (auto& o : order) packets.push_back(std::move(o.second));
    Bytes file = vt::mux_file(tracks, packets, batch);
    vt::write_file(path, file);

    std::string probe = vt::require_tool("ffprobe"), ffmpeg = vt::require_tool("ffmpeg");
    std::string out, err;
    EXPECT_EQ(vt::fixture_run(probe + " -v error -show_format -show_streams '" + path + "'", {path}, &out, &err), 0);
    EXPECT_EQ(err, "") << "ffprobe complains about " << path;
    EXPECT_EQ(vt::fixture_run(ffmpeg + " -v error -i '" + path + "' -f null -", {path}, &out, &err), 0);
    EXPECT_EQ(err, "") << "ffmpeg cannot decode " << path << " silently";

    auto got = vt::ffprobe_packets(path);
    std::map<int, std::vector<vt::ProbePacket>> by_stream;
    for (const auto& p : got) by_stream[p.stream_index].push_back(p);
    EXPECT_EQ(by_stream.size(), sources.size());
    for (size_t s = 0; s < sources.size(); ++s) {
        const auto& want = sources[s];
        const auto& have = by_stream[int(s)];
        EXPECT_EQ(have.size(), want.packets.size()) << path << " stream " << s;
        if (have.size() != want.packets.size()) continue;
        for (size_t i = 0; i < have.size(); ++i) {
            EXPECT_EQ(have[i].dts, want.packets[i].dts) << path << " stream " << s << " packet " << i;
            EXPECT_EQ(have[i].pts, want.packets[i].pts) << path << " stream " << s << " packet " << i;
            EXPECT_EQ(have[i].keyframe, want.packets[i].keyframe) << path << " stream " << s << " packet " << i;
            if (!want.hashes.empty()) {
                EXPECT_EQ(have[i].hash, want.hashes.at(i)) << path << " stream " << s << " packet " << i;
            }
        }
    }
    return file;
}

std::string ff(const std::string& args) {
    return vt::require_tool("ffmpeg") + " -v error -y " + args;
}

std::string stream_field(const std::string& path, int stream, const std::string& key) {
    return vt::ffprobe_streams(path).at(size_t(stream))[key];
}

// H.264 from raw Annex B (AUD, two slices a picture) and AAC from ADTS:
// both converted on the way in, exactly as ffmpeg's MP4 muxer converts them.
// The init segment goes out with the first packet (video here), so the audio
// configuration is given with the track; the avcC comes from the stream.
TEST(Mp4WritePeer, H264AndAacFromRawStreams) {
    vt::TempDir dir;
    std::string h264 = dir.path("v.h264"), aac = dir.path("a.aac"), ours = dir.path("ours.mp4");
    vt::make_fixture(ff("-f lavfi -i testsrc=size=128x72:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast "
                        "-x264-params aud=1:slices=2:keyint=10 -f h264 '" + h264 + "'"), h264);
    vt::make_fixture(ff("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:a aac -b:a 64k -f adts '" + aac + "'"),
                     aac);
    MuxTrack v{true, 1, VORLA_CODEC_H264, 90000, 128, 72, 0, 0, {}};
    MuxTrack a{false, 2, VORLA_CODEC_AAC, 48000, 0, 0, 48000, 2, {}};
    Source video = source(h264, v, 3600), audio = source(aac, a, 1024);
    video.hashes = ffmpeg_mp4_hashes(h264, dir);
    audio.hashes = ffmpeg_mp4_hashes(aac, dir);
    std::string theirs = dir.path("theirs.mp4");
    vt::make_fixture(ff("-i '" + h264 + "' -i '" + aac + "' -map 0 -map 1 -c copy '" + theirs + "'"), theirs,
                     {h264, aac});
    audio.track.config = vt::ffprobe_extradata(theirs).at(1);
    write_and_check({video, audio}, ours);

    EXPECT_EQ(stream_field(ours, 0, "codec_name"), "h264");
    EXPECT_EQ(stream_field(ours, 0, "width"), "128");
    EXPECT_EQ(stream_field(ours, 1, "codec_name"), "aac");
    EXPECT_EQ(stream_field(ours, 1, "sample_rate"), "48000");
    // The avcC was built from the stream: ffmpeg's own is the same.
    EXPECT_EQ(vt::hex(vt::ffprobe_extradata(ours).at(0)), vt::hex(vt::ffprobe_extradata(theirs).at(0)));

    std::string mkv = vt::fixture_output(vt::require_tool("mkvmerge") + " -J '" + ours + "'", {ours});
    EXPECT_NE(mkv.find("\"codec\": \"AVC/H.264/MPEG-4p10\""), std::string::npos) << mkv;
    EXPECT_NE(mkv.find("\"codec\": \"AAC\""), std::string::npos) << mkv;
    EXPECT_NE(mkv.find("\"pixel_dimensions\": \"128x72\""), std::string::npos) << mkv;
    EXPECT_NE(mkv.find("\"errors\": []"), std::string::npos) << mkv;
    std::string mi = vt::fixture_output(
        vt::require_tool("mediainfo") + " --Inform='Video;%Format% %Width%x%Height% %FrameCount%' '" + ours + "'",
        {ours});
    EXPECT_EQ(mi, "AVC 128x72 25\n");
    mi = vt::fixture_output(vt::require_tool("mediainfo") + " --Inform='Audio;%Format% %SamplingRate%' '" + ours + "'",
                            {ours});
    EXPECT_EQ(mi, "AAC 48000\n");
}

// Audio only, the AudioSpecificConfig taken from the first ADTS header.
TEST(Mp4WritePeer, AudioOnly) {
    vt::TempDir dir;
    std::string aac = dir.path("a.aac"), ours = dir.path("ours.mp4");
    vt::make_fixture(ff("-f lavfi -i sine=frequency=300:sample_rate=48000 -t 0.5 -ac 1 -c:a aac -f adts '" + aac + "'"),
                     aac);
    Source audio = source(aac, {false, 0, VORLA_CODEC_AAC, 48000, 0, 0, 48000, 1, {}}, 1024);
    audio.hashes = ffmpeg_mp4_hashes(aac, dir);
    Bytes file = write_and_check({audio}, ours, 7);
    EXPECT_EQ(vt::hex(vt::ffprobe_extradata(ours).at(0)), "1188");
    EXPECT_EQ(stream_field(ours, 0, "sample_rate"), "48000");
    EXPECT_EQ(vt::hex(Bytes(file.begin(), file.begin() + 28)),
              "0000001c6674797069736f6d0000020069736f6d69736f326d703431");
    std::string mkv = vt::fixture_output(vt::require_tool("mkvmerge") + " -J '" + ours + "'", {ours});
    EXPECT_NE(mkv.find("\"codec\": \"AAC\""), std::string::npos) << mkv;
}

// Codecs whose samples pass unchanged: packets and configuration taken from
// a file ffmpeg wrote, written by us, read back identical.
TEST(Mp4WritePeer, PassThroughCodecs) {
    struct Case {
        const char* name;
        const char* encode;  // ffmpeg output options
        const char* ext;
        MuxTrack track;
        const char* codec_name;
        const char* mkv_codec;
    } cases[] = {
        {"hevc", "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=10 -tag:v hvc1", "mp4",
         {true, 0, VORLA_CODEC_HEVC, 0, 128, 72, 0, 0, {}}, "hevc", "HEVC/H.265/MPEG-H"},
        {"av1", "-c:v libaom-av1 -cpu-used 8 -g 10", "mp4", {true, 0, VORLA_CODEC_AV1, 0, 128, 72, 0, 0, {}}, "av1",
         "AV1"},
        {"vp9", "-c:v libvpx-vp9 -deadline realtime -g 10", "mp4", {true, 0, VORLA_CODEC_VP9, 0, 128, 72, 0, 0, {}},
         "vp9", "VP9"},
        {"prores", "-c:v prores_ks -profile:v 2", "mov", {true, 0, VORLA_CODEC_PRORES_422, 0, 128, 72, 0, 0, {}},
         "prores", nullptr},
        {"opus", "-c:a libopus -b:a 32k", "ogg", {false, 0, VORLA_CODEC_OPUS, 0, 0, 0, 48000, 1, {}}, "opus",
         "Opus"},
    };
    for (const auto& c : cases) {
        vt::TempDir dir;
        std::string src = dir.path(std::string("src.") + c.ext), ours = dir.path("ours.mp4");
        bool audio = !c.track.video;
        std::string input = audio ? "-f lavfi -i sine=frequency=500:sample_rate=48000 -t 0.3"
                                  : "-f lavfi -i testsrc=size=128x72:rate=25 -t 0.6 -pix_fmt yuv420p";
        vt::make_fixture(ff(input + " " + c.encode + " '" + src + "'"), src);
        MuxTrack t = c.track;
        t.time_base_den = time_base_den(src, 0);
        t.config = vt::ffprobe_extradata(src).at(0);
        Source s = source(src, t);
        ASSERT_GE(s.packets.size(), 3u) << c.name;
        write_and_check({s}, ours);
        EXPECT_EQ(stream_field(ours, 0, "codec_name"), c.codec_name) << c.name;
        if (!audio) {
            EXPECT_EQ(stream_field(ours, 0, "width"), "128") << c.name;
            EXPECT_EQ(stream_field(ours, 0, "height"), "72") << c.name;
        } else {
            EXPECT_EQ(stream_field(ours, 0, "channels"), "1") << c.name;
            EXPECT_EQ(vt::hex(vt::ffprobe_extradata(ours).at(0)).substr(16), vt::hex(t.config).substr(16)) << c.name;
        }
        if (c.track.codec == VORLA_CODEC_PRORES_422) {
            EXPECT_EQ(stream_field(ours, 0, "codec_tag_string"), "apcn");
        }
        if (c.mkv_codec) {
            std::string mkv = vt::fixture_output(vt::require_tool("mkvmerge") + " -J '" + ours + "'", {ours});
            EXPECT_NE(mkv.find(std::string("\"codec\": \"") + c.mkv_codec), std::string::npos) << c.name << mkv;
        }
    }
}

// Length-prefixed H.264 samples, as a remux delivers them, land in mdat
// byte for byte, also those whose first NAL unit is 256..511 bytes long and
// which therefore begin with 00 00 01.
TEST(Mp4WritePeer, RemuxedLengthPrefixedH264IsUnchanged) {
    vt::TempDir dir;
    std::string src = dir.path("low.mp4"), ours = dir.path("ours.mp4");
    vt::make_fixture(ff("-f lavfi -i testsrc=size=128x72:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -preset ultrafast "
                        "-b:v 60k -bf 2 '" + src + "'"), src);
    MuxTrack t{true, 0, VORLA_CODEC_H264, time_base_den(src, 0), 128, 72, 0, 0, vt::ffprobe_extradata(src).at(0)};
    Source s = source(src, t);
    size_t starting_with_start_code = 0;
    for (const auto& p : s.packets)
        if (p.data.size() > 3 && p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 1) ++starting_with_start_code;
    ASSERT_GT(starting_with_start_code, 0u) << "the fixture must hold samples that look like Annex B";
    write_and_check({s}, ours);
}

}  // namespace

namespace {

// GStreamer reads the file to the end without an error.
void gst_reads(const std::string& path, const std::string& branch) {
    std::string out, err;
    int rc = vt::fixture_run(vt::require_tool("gst-launch-1.0") + " -q filesrc location='" + path +
                                 "' ! qtdemux name=d d." + branch + " 2>&1",
                             {path}, &out, &err);
    EXPECT_EQ(rc, 0) << path << ": " << out << err;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << path << ": " << out;
}

// Frames ffmpeg decodes from the first stream of `path`, silently.
size_t decoded_frames(const std::string& path, const char* stream) {
    std::string out, err;
    EXPECT_EQ(vt::fixture_run(vt::require_tool("ffprobe") + " -v warning -count_frames -select_streams " + stream +
                                  " -show_entries stream=nb_read_frames -of csv=p=0 '" + path + "'",
                              {path}, &out, &err),
              0);
    EXPECT_EQ(err, "") << path;
    return out.empty() ? 0 : size_t(std::stoul(out));
}

// AAC tracks without a configuration, whose first packet comes after the
// init segment was written (the first video packet is a fragment of its own,
// which the init segment must precede), are labelled with their own rate and
// channel count: players set up the right decoder and play at the right
// speed.
TEST(Mp4WritePeer, AacConfigurationFromTrackRateAndChannels) {
    struct Case {
        const char* name;
        uint32_t rate, channels;
    } cases[] = {{"48 kHz mono", 48000, 1}, {"22.05 kHz stereo", 22050, 2}, {"44.1 kHz 5.1", 44100, 6}};
    vt::TempDir dir;
    std::string h264 = dir.path("v.mp4");
    vt::make_fixture(ff("-f lavfi -i testsrc=size=128x72:rate=25 -t 0.5 -pix_fmt yuv420p -c:v libx264 -preset ultrafast "
                        "-bf 0 '" + h264 + "'"), h264);
    MuxTrack vtrack{true, 1, VORLA_CODEC_H264, time_base_den(h264, 0), 128, 72, 0, 0, vt::ffprobe_extradata(h264).at(0)};
    Source video = source(h264, vtrack);
    for (const auto& c : cases) {
        std::string aac = dir.path(std::string(c.name) + ".aac"), ours = dir.path(std::string(c.name) + ".mp4");
        std::string rate = std::to_string(c.rate), channels = std::to_string(c.channels);
        vt::make_fixture(ff("-f lavfi -i sine=frequency=440:sample_rate=" + rate + " -t 0.5 -ac " + channels +
                            " -c:a aac -f adts '" + aac + "'"), aac);
        Source audio = source(aac, {false, 2, VORLA_CODEC_AAC, c.rate, 0, 0, c.rate, c.channels, {}}, 1024);
        audio.hashes = ffmpeg_mp4_hashes(aac, dir);
        for (auto& p : audio.packets) p.dts += 1, p.pts += 1;  // after the first video packet
        write_and_check({video, audio}, ours, 1);
        EXPECT_EQ(stream_field(ours, 1, "sample_rate"), rate) << c.name;
        EXPECT_EQ(stream_field(ours, 1, "channels"), channels) << c.name;
        EXPECT_EQ(stream_field(ours, 1, "profile"), "LC") << c.name;
        EXPECT_EQ(decoded_frames(ours, "a:0"), audio.packets.size()) << c.name;
        gst_reads(ours, "audio_0 ! aacparse ! avdec_aac ! fakesink");
        std::string mi = vt::fixture_output(
            vt::require_tool("mediainfo") + " --Inform='Audio;%SamplingRate%/%Channels%' '" + ours + "'", {ours});
        EXPECT_EQ(mi.substr(0, mi.find_first_of("\r\n")), rate + "/" + channels) << c.name;
    }
}

// HEVC in Annex B, from a raw x265 stream and from MPEG-TS through our own
// demuxer (with B-frames), is written with 4-byte lengths and an hvcC built
// from its parameter sets: ffprobe sees the profile and size, ffmpeg
// decodes every frame silently, GStreamer parses and decodes it.
TEST(Mp4WritePeer, HevcAnnexBConverted) {
    vt::TempDir dir;
    std::string raw = dir.path("a.hevc"), ts = dir.path("b.ts");
    std::string x265 = "-f lavfi -i testsrc=size=128x72:rate=25 -t 0.8 -pix_fmt yuv420p -c:v libx265 -preset ultrafast "
                       "-x265-params log-level=error:keyint=10";
    vt::make_fixture(ff(x265 + ":bframes=0 -f hevc '" + raw + "'"), raw);
    vt::make_fixture(ff(x265 + ":bframes=2 -f mpegts '" + ts + "'"), ts);

    MuxTrack t{true, 0, VORLA_CODEC_HEVC, 90000, 128, 72, 0, 0, {}};
    Source from_raw = source(raw, t, 3600);
    from_raw.hashes = ffmpeg_mp4_hashes(raw, dir);

    Source from_ts;
    from_ts.track = t;
    from_ts.track.track_id = 0x100;
    from_ts.packets = vt::ts_demux_for_mux(vt::read_file(ts)).packets;
    for (const auto& p : from_ts.packets) ASSERT_EQ(p.track_id, 0x100u) << "ffmpeg's first PID";
    // ffmpeg re-splits MPEG-TS access units with its parser: the check is
    // on the decoded pictures instead of the sample bytes.
    bool reordered = false;
    for (const auto& p : from_ts.packets) reordered = reordered || p.pts != p.dts;
    EXPECT_TRUE(reordered) << "the MPEG-TS fixture must hold B-frames";

    for (const Source* s : {&from_raw, &from_ts}) {
        std::string ours = dir.path("ours" + std::to_string(s->track.track_id) + ".mp4");
        ASSERT_GE(s->packets.size(), 10u);
        ASSERT_EQ(vt::hex(Bytes(s->packets[0].data.begin(), s->packets[0].data.begin() + 3)), "000000");
        write_and_check({*s}, ours);
        EXPECT_EQ(stream_field(ours, 0, "codec_name"), "hevc");
        EXPECT_EQ(stream_field(ours, 0, "profile"), "Main");
        EXPECT_EQ(stream_field(ours, 0, "width"), "128");
        EXPECT_EQ(stream_field(ours, 0, "height"), "72");
        EXPECT_EQ(stream_field(ours, 0, "pix_fmt"), "yuv420p");
        EXPECT_EQ(decoded_frames(ours, "v:0"), s->packets.size());
        gst_reads(ours, "video_0 ! h265parse ! avdec_h265 ! fakesink");
        EXPECT_EQ(vt::ffmpeg_picture_md5s(ours), vt::ffmpeg_picture_md5s(s == &from_raw ? raw : ts));
        // The record's fields are those ffmpeg's MP4 muxer writes for the same
        // stream (its arrays may add SEI), with one array per kind.
        Bytes hvcc = vt::ffprobe_extradata(ours).at(0);
        ASSERT_GE(hvcc.size(), 23u);
        EXPECT_EQ(hvcc[22], 3);
        if (s == &from_raw) {
            Bytes ffmpeg_hvcc = vt::ffprobe_extradata(ffmpeg_mp4(raw, dir)).at(0);
            ASSERT_GE(ffmpeg_hvcc.size(), 23u);
            EXPECT_EQ(vt::hex(hvcc.data(), 22), vt::hex(ffmpeg_hvcc.data(), 22));
        }
    }
}

// The hvcC built from an Annex B stream's SPS has the fields ffmpeg's MP4
// muxer writes for the same stream: profile, tier and level, chroma format,
// bit depths and temporal layers, for 8- and 10-bit 4:2:0 and 4:4:4.
TEST(Mp4WritePeer, HvcCFieldsMatchFfmpeg) {
    const char* formats[] = {"yuv420p", "yuv420p10le", "yuv444p"};
    for (const char* pix : formats) {
        vt::TempDir dir;
        std::string raw = dir.path("a.hevc"), ours = dir.path("ours.mp4");
        vt::make_fixture(ff("-f lavfi -i testsrc=size=64x48:rate=25 -t 0.2 -pix_fmt " + std::string(pix) +
                            " -c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=0 -f hevc '" + raw +
                            "'"), raw);
        std::string theirs = ffmpeg_mp4(raw, dir);
        Source s = source(raw, {true, 0, VORLA_CODEC_HEVC, 90000, 64, 48, 0, 0, {}}, 3600);
        s.hashes.clear();
        write_and_check({s}, ours);
        Bytes mine = vt::ffprobe_extradata(ours).at(0), ffmpeg = vt::ffprobe_extradata(theirs).at(0);
        ASSERT_GE(mine.size(), 23u) << pix;
        ASSERT_GE(ffmpeg.size(), 23u) << pix;
        EXPECT_EQ(vt::hex(mine.data(), 22), vt::hex(ffmpeg.data(), 22)) << pix;
        EXPECT_EQ(stream_field(ours, 0, "pix_fmt"), pix) << pix;
    }
}

}  // namespace
