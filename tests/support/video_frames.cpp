/*
 * Builds video fixtures around ffmpeg and the library's encode session. make_nv12_clip and
 * ffmpeg_decode_nv12 have ffmpeg write raw NV12 to a file through make_fixture and then read it
 * back. encode_session_file feeds a clip frame by frame into an auto encoder's session and copies
 * out the finished file. psnr compares two such buffers byte for byte.
 */
#include "support/video_frames.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/fixture_cache.h"
#include "vorla/vorla.h"

namespace vt {

Nv12Clip make_nv12_clip(uint32_t width, uint32_t height, size_t frames, const std::string& source) {
    std::string ffmpeg = require_tool("ffmpeg");
    TempDir dir;
    std::string out = dir.path("clip.nv12");
    make_fixture(ffmpeg + " -v error -f lavfi -i " + source + "=size=" + std::to_string(width) + "x" +
                     std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
                     " -pix_fmt nv12 -f rawvideo -y " + out,
                 out);
    Nv12Clip clip{width, height, frames, read_file(out)};
    // NV12 is a full-size Y plane plus half-size interleaved chroma, so 64x48 takes 64*48*3/2 =
    // 4608 bytes per frame.
    EXPECT_EQ(clip.bytes.size(), clip.frame_size() * frames);
    return clip;
}

Bytes encode_session_file(const Nv12Clip& clip, uint32_t codec, uint64_t num, uint32_t den,
                          uint32_t keyframe_interval, uint32_t bitrate, const std::function<int64_t(size_t)>& pts,
                          const std::function<int64_t(size_t)>& duration) {
    vorla_auto_video_encode_config cfg;
    vorla_auto_video_encode_config_new(&cfg, codec, clip.width, clip.height, num, den);
    cfg.keyframe_interval = keyframe_interval;
    cfg.bitrate = bitrate;
    vorla_auto_encoder* encoder = nullptr;
    EXPECT_EQ(vorla_auto_encoder_open(&cfg, &encoder), 0u);
    vorla_encode_session* session = nullptr;
    EXPECT_EQ(vorla_encode_session_open(encoder, &session), 0u);
    // When the session did not open, the failed EXPECT has already been recorded and the result is
    // empty Bytes.
    if (!session) return {};
    for (size_t i = 0; i < clip.frames; ++i) {
        vorla_video_frame f{};
        f.pts = pts(i);
        f.duration = duration(i);
        f.width = clip.width;
        f.height = clip.height;
        // Points into clip.bytes, where frame i starts at i * frame_size().
        f.data = clip.frame(i);
        f.len = clip.frame_size();
        EXPECT_EQ(vorla_encode_session_write_frame(session, &f), 0u) << i;
    }
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_encode_session_finish(session, &data, &len), 0u);
    // Copies the finished file, then releases the buffer with the library's own free function,
    // passing the length it reported.
    Bytes file(data, data + len);
    vorla_buffer_free(data, len);
    return file;
}

Bytes ffmpeg_decode_nv12(const std::string& path, std::string* log, const std::string& input_format) {
    std::string ffmpeg = require_tool("ffmpeg");
    // The decoded file is written next to the input, with ".decoded.nv12" added to its name.
    std::string out = path + ".decoded.nv12";
    std::string format = input_format.empty() ? "" : " -f " + input_format;
    std::string err;
    make_fixture(ffmpeg + " -v error" + format + " -i " + path + " -pix_fmt nv12 -f rawvideo -y " + out, out, {path},
                 &err);
    if (log) *log = err;
    return read_file(out);
}

double psnr(const Bytes& a, const Bytes& b) {
    // Unequal sizes or empty input give 0.
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 100;
    // Computes 10*log10(255^2 / MSE) with MSE = sum / size. When every byte differs by 1, sum
    // equals size and the result is 10*log10(65025) ≈ 48.13 dB.
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

}  // namespace vt
