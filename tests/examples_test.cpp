// The road examples of examples/ make their own media; other tools read
// what they write (the remuxer on tool-made streams: remux_road_test.cpp).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/fixture_cache.h"
#include "support/tools.h"

namespace {

std::string example(const std::string& name) { return std::string(VORLA_EXAMPLES_DIR) + "/" + name; }

std::string run_example(const std::string& command) {
    std::string out, err;
    EXPECT_EQ(vt::run(command, &out, &err), 0) << command << "\n" << err;
    return out;
}

// The file holds one stream, with these fields as ffprobe reads them, and
// `packets` packets.
void expect_one_stream(const std::string& path, const std::map<std::string, std::string>& fields,
                       size_t packets) {
    auto streams = vt::ffprobe_streams(path);
    ASSERT_EQ(streams.size(), 1u) << path;
    for (const auto& [key, value] : fields) EXPECT_EQ(streams[0][key], value) << key;
    EXPECT_EQ(vt::ffprobe_packets(path).size(), packets);
}

// The remuxer's own stream: a grey H.264 picture 50 times and 94 frames of
// AAC silence, all of which ffmpeg decodes.
TEST(ExampleTsRemux, OwnStreamIsOneVideoAndOneAudioTrack) {
    vt::TempDir dir;
    std::string out = dir.path("out.mp4");
    run_example(example("ts_remux") + " '" + out + "'");
    auto streams = vt::ffprobe_streams(out);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    EXPECT_EQ(streams[0]["width"], "32");
    EXPECT_EQ(streams[1]["codec_name"], "aac");
    EXPECT_EQ(streams[1]["sample_rate"], "48000");
    EXPECT_EQ(streams[1]["channels"], "2");
    EXPECT_EQ(vt::ffprobe_packets(out).size(), 144u);
    EXPECT_EQ(vt::ffmpeg_picture_md5s(out).size(), 50u);
    std::string err;
    EXPECT_EQ(vt::run(vt::require_tool("ffmpeg") + " -v error -i '" + out + "' -map 0:a -f null -", nullptr, &err), 0);
    EXPECT_EQ(err, "");
}

// ffmpeg decodes all 60 pictures of the file; GStreamer demuxes and decodes
// it too.
TEST(ExampleEncodeH264, WritesAFileOthersDecode) {
    vt::TempDir dir;
    std::string out = dir.path("out.mp4");
    EXPECT_EQ(run_example(example("encode_h264") + " '" + out + "'").rfind("frames: 60, mp4 bytes: ", 0), 0u);
    expect_one_stream(out, {{"codec_name", "h264"}, {"width", "320"}, {"height", "240"}}, 60);
    EXPECT_EQ(vt::ffmpeg_picture_md5s(out).size(), 60u);
    vt::fixture_output(vt::require_tool("gst-launch-1.0") + " -q filesrc location='" + out +
                           "' ! qtdemux ! h264parse ! avdec_h264 ! fakesink",
                       {out});
}

// ffprobe reads two seconds of Opus; opusinfo finds the stream and no fault.
TEST(ExampleOpusOgg, WritesAnOggOpusFile) {
    vt::TempDir dir;
    std::string out = dir.path("out.opus");
    run_example(example("opus_ogg") + " '" + out + "'");
    expect_one_stream(out, {{"codec_name", "opus"}, {"channels", "2"}, {"duration", "2.000000"}}, 100);
    std::string info = vt::fixture_output(vt::require_tool("opusinfo") + " '" + out + "'", {out});
    EXPECT_NE(info.find("Pre-skip: 312"), std::string::npos) << info;
    EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
}

// ffmpeg decrypts the example's protected file with the same key to the
// clear samples the example checked.
TEST(ExampleCencRead, FileDecryptsAlikeInFfmpeg) {
    vt::TempDir dir;
    std::string out = dir.path("protected.mp4");
    EXPECT_NE(run_example(example("cenc_read") + " '" + out + "'").find("decrypted 4 of 4 samples"),
              std::string::npos);
    std::string clear = vt::fixture_output(vt::require_tool("ffmpeg") +
                                               " -v error -decryption_key 000102030405060708090a0b0c0d0e0f -i '" +
                                               out + "' -map 0:a -c copy -f data -",
                                           {out});
    EXPECT_EQ(clear, "clear sample #0\nclear sample #1\nclear sample #2\nclear sample #3\n");
}

}  // namespace
