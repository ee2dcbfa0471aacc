// Tracks whose sample entry names no codec of the library, in files ffmpeg
// makes at test time: AC-3, ALAC, FLAC and big-endian PCM audio, Vorbis and
// DTS in `mp4a` entries, a `tx3g` subtitle and a `tmcd` timecode track,
// progressive and fragmented, each beside H.264 video. They give no stream
// and no packet; the other tracks keep their track ids and read as ffprobe
// reads them. QuickTime's `.mp3` entry reads as MP3.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/generic_demux.h"
#include "support/tools.h"

namespace {

using vt::Bytes;

struct Case {
    const char* name;
    const char* tag;     // the sample entry of the track the case is about
    const char* ext;     // the container ffmpeg writes: mp4 or mov
    const char* inputs;  // SUB stands for the subtitle file
    const char* args;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr const char* kAv = "-f lavfi -i testsrc=size=64x64:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000";
// The audio first, so that the video's track_ID is 2.
#define AUDIO_FIRST " -t 0.5 -map 1:a -map 0:v -c:v libx264 -preset ultrafast -g 5 "

const Case kCases[] = {
    {"ac3", "ac-3", "mp4", kAv, AUDIO_FIRST "-c:a ac3"},
    {"alac", "alac", "mp4", kAv, AUDIO_FIRST "-c:a alac"},
    {"flac", "fLaC", "mp4", kAv, AUDIO_FIRST "-c:a flac -strict experimental"},
    {"pcm_twos_mov", "twos", "mov", kAv, AUDIO_FIRST "-c:a pcm_s16be"},
    {"alac_fragmented", "alac", "mp4", kAv, AUDIO_FIRST "-c:a alac -movflags frag_keyframe+empty_moov"},
    {"mp3_mov", ".mp3", "mov", kAv, AUDIO_FIRST "-c:a libmp3lame -b:a 64k"},
    // `mp4a` entries whose esds names Vorbis (0xDD) and DTS (0xA9).
    {"vorbis_mp4a", "mp4a", "mp4", kAv, AUDIO_FIRST "-c:a libvorbis -strict experimental"},
    {"dts_mp4a", "mp4a", "mp4", kAv, AUDIO_FIRST "-c:a dca -strict experimental"},
    {"vorbis_mp4a_fragmented", "mp4a", "mp4", kAv,
     AUDIO_FIRST "-c:a libvorbis -strict experimental -movflags frag_keyframe+empty_moov"},
    {"mov_text_subtitle", "tx3g", "mp4", "-f lavfi -i testsrc=size=64x64:rate=25 -i SUB",
     "-t 1 -c:v libx264 -preset ultrafast -g 5 -c:s mov_text"},
    {"tmcd_timecode_mov", "tmcd", "mov", "-f lavfi -i testsrc=size=64x64:rate=25",
     "-t 0.5 -c:v libx264 -preset ultrafast -g 5 -timecode 00:00:10:00"},
    {"tmcd_timecode_mp4", "tmcd", "mp4", "-f lavfi -i testsrc=size=64x64:rate=25",
     "-t 0.5 -c:v libx264 -preset ultrafast -g 5 -timecode 00:00:10:00"},
};

// The codecs the library reads, by ffprobe's name.
const std::map<std::string, uint32_t> kOurs = {{"h264", 0}, {"aac", 4}, {"mp3", 6}};

class Mp4PassedOverTracks : public ::testing::TestWithParam<Case> {};

TEST_P(Mp4PassedOverTracks, OtherTracksReadAsFfprobeReadsThem) {
    const Case& c = GetParam();
    vt::TempDir dir;
    const std::string sub = dir.path("sub.srt");
    const std::string srt =
        "1\n00:00:00,000 --> 00:00:00,500\nhello\n\n2\n00:00:00,500 --> 00:00:01,000\nworld\n";
    vt::write_file(sub, Bytes(srt.begin(), srt.end()));
    std::string inputs = c.inputs;
    std::vector<std::string> files;
    if (auto at = inputs.find("SUB"); at != std::string::npos) {
        inputs.replace(at, 3, "'" + sub + "'");
        files.push_back(sub);
    }
    const std::string path = dir.path(std::string(c.name) + "." + c.ext);
    vt::ffmpeg_make(inputs, c.args, path, files);
    const Bytes file = vt::read_file(path);

    const auto probe_streams = vt::ffprobe_streams(path);
    const auto probe = vt::ffprobe_packets(path);
    const vt::DemuxResult ours = vt::demux(file);
    // ffprobe's streams of our codecs, in order, with their track ids.
    std::vector<size_t> kept;
    std::set<std::string> tags;
    for (size_t i = 0; i < probe_streams.size(); ++i) {
        if (kOurs.count(probe_streams[i].at("codec_name"))) kept.push_back(i);
        tags.insert(probe_streams[i].at("codec_tag_string"));
    }
    ASSERT_TRUE(tags.count(c.tag)) << "the file has no " << c.tag << " track";
    ASSERT_EQ(ours.streams.size(), kept.size());
    for (size_t k = 0; k < kept.size(); ++k) {
        SCOPED_TRACE("stream " + std::to_string(k));
        const auto& p = probe_streams[kept[k]];
        const vt::DemuxStream& s = ours.streams[k];
        EXPECT_EQ(s.codec, kOurs.at(p.at("codec_name")));
        EXPECT_EQ(s.track_id, std::stoul(p.at("id"), nullptr, 16) - 1);
        if (!s.is_video) {
            EXPECT_EQ(std::to_string(s.sample_rate), p.at("sample_rate"));
        }
        std::vector<vt::ProbePacket> want;
        for (const auto& q : probe)
            if (q.stream_index == int(kept[k])) want.push_back(q);
        vt::expect_track_matches(want, ours, s.track_id);
    }
    // No packet of the tracks without a stream.
    for (const auto& q : ours.packets) {
        bool known = false;
        for (const auto& s : ours.streams) known |= s.track_id == q.track_id;
        EXPECT_TRUE(known) << "packet of track " << q.track_id;
    }
    for (const auto& chunking : vt::chunkings()) {
        SCOPED_TRACE(chunking.name);
        EXPECT_EQ(vt::demux(file, chunking.sizes(file.size())), ours);
    }
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, Mp4PassedOverTracks, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
