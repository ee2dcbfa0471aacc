// The capture-fed encode-session write: frames served by a test camera
// (ffmpeg-made NV12) land in the file exactly as the direct write puts them,
// and each side's failures are reported and flagged as they should be.
#include <gtest/gtest.h>

#include "ffi/device.h"
#include "support/fake_devices.h"
#include "support/fault_hook.h"
#include "support/handle_contract.h"
#include "support/tools.h"
#include "support/video_frames.h"
#include "vorla/vorla.h"

using namespace vorla;

namespace {

constexpr uint32_t kW = 64, kH = 48;

// Built once, on the first call, and shared by every test in this file, so the camera-fed frames
// and the direct-write frames read the same bytes.
const vt::Nv12Clip& clip() {
    static const vt::Nv12Clip c = vt::make_nv12_clip(kW, kH, 10);
    return c;
}

using vt::FakeCamera;

// The pts equals the index and the duration is 1, the same values the direct write in the first
// test uses, so the two encoded files can be compared byte for byte.
VideoFrame clip_frame(size_t i) {
    VideoFrame f;
    f.pts = int64_t(i);
    f.duration = 1;
    f.width = kW;
    f.height = kH;
    f.payload = SharedBytes::copy(clip().frame(i), clip().frame_size());
    return f;
}

// Failures are EXPECT rather than ASSERT, so a failed open lets the test go on and hands back a
// null session.
vorla_encode_session* open_session() {
    vorla_auto_video_encode_config cfg;
    vorla_auto_video_encode_config_h264(&cfg, kW, kH, 1, 30);
    vorla_auto_encoder* e = nullptr;
    EXPECT_EQ(vorla_auto_encoder_open(&cfg, &e), 0u);
    vorla_encode_session* s = nullptr;
    EXPECT_EQ(vorla_encode_session_open(e, &s), 0u);
    return s;
}

// Copies the encoder's buffer into a Bytes and then frees it, passing both the pointer and the
// length, so the caller holds no library memory.
vt::Bytes finish(vorla_encode_session* s) {
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_encode_session_finish(s, &data, &len), 0u);
    vt::Bytes out(data, data + len);
    vorla_buffer_free(data, len);
    return out;
}

TEST(CaptureEncode, CameraFramesMakeTheSameFileAsTheDirectWrite) {
    int releases = 0;
    auto cam = std::make_unique<FakeCamera>();
    // The fake camera counts each release through this pointer, so the test can check that every
    // frame it served was handed back.
    cam->releases = &releases;
    for (size_t i = 0; i < clip().frames; ++i) cam->polls.push_back(clip_frame(i));
    vorla_capture* capture = capture_handle_new(std::move(cam));

    vorla_encode_session* fed = open_session();
    // Starts at 9, which is neither 0 nor 1, so each check below proves that the call wrote the
    // flag.
    uint8_t wrote = 9;
    for (size_t i = 0; i < clip().frames; ++i) {
        ASSERT_EQ(vorla_encode_session_write_frame_from_camera_capture(fed, capture, &wrote), 0u);
        EXPECT_EQ(wrote, 1);
    }
    // Nothing ready: 0, nothing written.
    EXPECT_EQ(vorla_encode_session_write_frame_from_desktop_capture(fed, capture, &wrote), 0u);
    EXPECT_EQ(wrote, 0);
    // By the time the queue is empty, each served frame has been released exactly once.
    EXPECT_EQ(releases, int(clip().frames));
    vt::Bytes from_camera = finish(fed);
    vorla_camera_capture_close(capture);

    // A second session is fed the same clip frames directly, with no capture in between, as the
    // reference output.
    vorla_encode_session* direct = open_session();
    for (size_t i = 0; i < clip().frames; ++i) {
        vorla_video_frame f{};
        f.pts = int64_t(i);
        f.duration = 1;
        f.width = kW;
        f.height = kH;
        f.data = clip().frame(i);
        f.len = clip().frame_size();
        ASSERT_EQ(vorla_encode_session_write_frame(direct, &f), 0u);
    }
    // Byte equality shows that the capture path changes nothing in the encoded stream.
    EXPECT_EQ(finish(direct), from_camera);

    vt::TempDir dir;
    std::string path = dir.path("camera.mp4");
    vt::write_file(path, from_camera);
    auto streams = vt::ffprobe_streams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    EXPECT_EQ(streams[0]["width"], std::to_string(kW));
    std::string log;
    vt::Bytes decoded = vt::ffmpeg_decode_nv12(path, &log);
    EXPECT_EQ(log, "");
    // The decoded length must match the whole clip, and a PSNR above 30 allows for lossy encoding
    // while still catching wrong frames.
    ASSERT_EQ(decoded.size(), clip().bytes.size());
    EXPECT_GT(vt::psnr(decoded, clip().bytes), 30.0);
}

// One row of the table: the status the write must return, the flag it must set, whether the
// capture and the session end up poisoned, and how many releases happen.
struct StatusCase {
    const char* name;
    std::function<void(FakeCamera&)> arrange;
    uint32_t expected;
    uint8_t wrote;
    bool capture_poisoned;
    bool session_poisoned;
    int releases;
};

// Makes failure messages name the case instead of dumping the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class CaptureEncodeStatus : public ::testing::TestWithParam<StatusCase> {};

// Each case arranges the camera, makes one write, then checks the status, the flag, the capture's
// poisoned bit and the release count. It also expects finish to return 2 exactly when
// session_poisoned is set; no case here sets it, so each expects 0.
TEST_P(CaptureEncodeStatus, ReportsAndFlagsEachSide) {
    const StatusCase& c = GetParam();
    int releases = 0;
    auto cam = std::make_unique<FakeCamera>();
    cam->releases = &releases;
    c.arrange(*cam);
    vorla_capture* capture = capture_handle_new(std::move(cam));
    vorla_encode_session* s = open_session();
    uint8_t wrote = 9;
    EXPECT_EQ(vorla_encode_session_write_frame_from_camera_capture(s, capture, &wrote), c.expected);
    EXPECT_EQ(wrote, c.wrote);
    EXPECT_EQ(capture->poisoned, c.capture_poisoned);
    EXPECT_EQ(releases, c.releases);
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_encode_session_finish(s, &data, &len), c.session_poisoned ? 2u : 0u);
    vorla_buffer_free(data, len);
    vorla_camera_capture_close(capture);
}

// poll_error queues a single error result. frame_then queues frame 0 first, so the release paths
// are reached only after a real write. The table maps errors to statuses: for example, Closed
// gives 7, Error7 gives 11, and a fault in poll or release gives 12 and poisons the capture but
// not the session.
std::vector<StatusCase> status_cases() {
    auto poll_error = [](DeviceError e) {
        return [e](FakeCamera& cam) { cam.polls.push_back(e); };
    };
    auto frame_then = [](std::function<void(FakeCamera&)> more) {
        return [more](FakeCamera& cam) {
            cam.polls.push_back(clip_frame(0));
            more(cam);
        };
    };
    return {
        {"nothing_ready", [](FakeCamera&) {}, 0, 0, false, false, 0},
        {"poll_unsupported", poll_error(DeviceError::Unsupported), 4, 0, false, false, 0},
        {"poll_no_backend", poll_error(DeviceError::NoBackend), 3, 0, false, false, 0},
        {"poll_invalid_input", poll_error(DeviceError::InvalidInput), 5, 0, false, false, 0},
        {"poll_backend", poll_error(DeviceError::Backend), 6, 0, false, false, 0},
        {"poll_closed", poll_error(DeviceError::Closed), 7, 0, false, false, 0},
        {"poll_error5", poll_error(DeviceError::Error5), 6, 0, false, false, 0},
        {"poll_error6", poll_error(DeviceError::Error6), 6, 0, false, false, 0},
        {"poll_error7", poll_error(DeviceError::Error7), 11, 0, false, false, 0},
        {"poll_fault", [](FakeCamera& cam) { cam.fault_in_poll = true; }, 12, 0, true, false, 0},
        {"written_release_closed",
         frame_then([](FakeCamera& cam) { cam.release_error = DeviceError::Closed; }), 7, 1, false,
         false, 1},
        {"written_release_fault",
         frame_then([](FakeCamera& cam) { cam.fault_in_release = true; }), 12, 1, true, false, 1},
        {"frame_of_the_wrong_size_refused_and_given_back",
         [](FakeCamera& cam) {
             // Doubling the width makes the frame not match the 64x48 session, so the write fails
             // with 5 and nothing is written, but the frame is still released once.
             VideoFrame f = clip_frame(0);
             f.width = kW * 2;
             cam.polls.push_back(std::move(f));
             cam.release_error = DeviceError::Closed;  // not reported: the write error wins
         },
         5, 0, false, false, 1},
    };
}

// The case names become the test names.
INSTANTIATE_TEST_SUITE_P(Cases, CaptureEncodeStatus, ::testing::ValuesIn(status_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

VORLA_HANDLE_CONTRACT(capture_encode) {
    using vorla::test::ContractRow;
    return {
        {"capture_encode", "open", "null_wrote",
         [] {
             vorla_capture* c = capture_handle_new(std::make_unique<FakeCamera>());
             vorla_encode_session* s = open_session();
             // A null out-pointer for the flag; the row's status records how this is refused.
             uint32_t r = vorla_encode_session_write_frame_from_camera_capture(s, c, nullptr);
             uint8_t* d = nullptr;
             size_t n = 0;
             vorla_encode_session_finish(s, &d, &n);
             vorla_camera_capture_close(c);
             return r;
         },
         1},
        {"capture_encode", "poisoned_capture", "write",
         [] {
             vorla_capture* c = capture_handle_new(std::make_unique<FakeCamera>());
             // The capture is poisoned before the write, and the flag must stay at 9, meaning the
             // call never touched it.
             c->poisoned = true;
             vorla_encode_session* s = open_session();
             uint8_t wrote = 9;
             uint32_t r = vorla_encode_session_write_frame_from_camera_capture(s, c, &wrote);
             EXPECT_EQ(wrote, 9);
             uint8_t* d = nullptr;
             size_t n = 0;
             vorla_encode_session_finish(s, &d, &n);
             vorla_camera_capture_close(c);
             return r;
         },
         2},
        {"capture_encode", "audio_capture", "write",
         [] {
             auto mic = std::make_unique<vt::FakeMicrophone>();
             // A capture backed by a microphone with PCM audio info, so the video session is asked
             // to write from a source that yields no video.
             mic->info = StreamInfo::audio(CodecId::Pcm, 1, 0, 8000, {1, 8000}, {});
             vorla_capture* c = capture_handle_new(std::move(mic));
             vorla_encode_session* s = open_session();
             uint8_t wrote = 9;
             uint32_t r = vorla_encode_session_write_frame_from_desktop_capture(s, c, &wrote);
             EXPECT_EQ(wrote, 9);
             uint8_t* d = nullptr;
             size_t n = 0;
             vorla_encode_session_finish(s, &d, &n);
             vorla_audio_capture_close(c);
             return r;
         },
         1},
    };
}
