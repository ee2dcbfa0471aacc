// The device family: fixed answers of this platform's opens, the capture
// handle operations over a test backend, GPU exports, and hotplug with its
// bridge thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <deque>
#include <string>

#include "ffi/device.h"
#include "support/device_hooks.h"
#include "support/fake_devices.h"
#include "support/fault_hook.h"
#include "support/handle_contract.h"
#include "vorla/vorla.h"

using namespace vorla;

// GCC 12 at -O2 reports moved-from std::variant alternatives of the fakes'
// frame queues as maybe-uninitialized; they are always constructed.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
using namespace std::string_literals;

namespace {

constexpr uint32_t kSentinel = 0xDEADBEEF;
// A non-null pointer that is only compared, not dereferenced: a call that leaves an out-parameter
// alone keeps it at 0x1, while a call that clears it writes nullptr, so the two outcomes can be
// told apart.
vorla_capture* const kUntouched = reinterpret_cast<vorla_capture*>(0x1);

// ---- fixed answers of the opens ----

struct OpenCase {
    // The name is used as the test-name suffix and by PrintTo. The open callback builds a config,
    // adjusts it, and calls one open entry point. Expected is the status that open must return.
    const char* name;
    std::function<uint32_t(vorla_capture** out)> open;
    uint32_t expected;
};

// gtest finds PrintTo by argument-dependent lookup, so a failing case is printed by its name
// rather than as raw bytes that include the std::function.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// The cases differ only in the config kind or field. Desktop kinds 1 through 7 each answer a
// status of their own, while kinds 8 and 0xFFFFFFFF answer 3, as kind 1 does. A loopback config
// answers 4, but the same config with value1 changed from 0 to 7 answers 3.
std::vector<OpenCase> open_cases() {
    auto camera = [](vorla_capture** out) {
        vorla_camera_capture_config c;
        vorla_camera_capture_config_default(&c, 1, 2, 3);
        return vorla_camera_capture_open(&c, out);
    };
    // desktop and mic return a lambda that captures kind by value, so each case keeps its own kind
    // after open_cases has returned.
    auto desktop = [](uint32_t kind) {
        return [kind](vorla_capture** out) {
            vorla_desktop_capture_config c;
            vorla_desktop_capture_config_screen(&c, 1, 2, 3, 4, 5, 6);
            c.kind = kind;
            return vorla_desktop_capture_open(&c, out);
        };
    };
    auto mic = [](uint32_t kind) {
        return [kind](vorla_capture** out) {
            vorla_audio_capture_config c;
            // The microphone helper sets kind to 0 before c.kind is overwritten, so mic(0) is the
            // plain microphone case and mic(1) is the only variant.
            vorla_audio_capture_config_microphone(&c, 9, 48000);
            c.kind = kind;
            return vorla_audio_capture_open(&c, out);
        };
    };
    auto loopback = [](vorla_capture** out) {
        vorla_desktop_audio_capture_config c;
        vorla_desktop_audio_capture_config_loopback(&c, 7, 2);
        return vorla_desktop_audio_capture_open(&c, out);
    };
    auto process = [](vorla_capture** out) {
        vorla_desktop_audio_capture_config c;
        vorla_desktop_audio_capture_config_process_loopback(&c, 77, 1, 7, 2);
        return vorla_desktop_audio_capture_open(&c, out);
    };
    // The loopback helper leaves value1 at 0, as the config test shows, so this case isolates
    // value1 as the field that moves the answer from 4 to 3.
    auto system_with_value1 = [](vorla_capture** out) {
        vorla_desktop_audio_capture_config c;
        vorla_desktop_audio_capture_config_loopback(&c, 7, 2);
        c.value1 = 7;
        return vorla_desktop_audio_capture_open(&c, out);
    };
    return {
        {"camera", camera, 4},
        {"desktop_screen", desktop(0), 4},
        {"desktop_kind1", desktop(1), 3},
        {"desktop_kind2", desktop(2), 6},
        {"desktop_kind3", desktop(3), 5},
        {"desktop_kind4", desktop(4), 8},
        {"desktop_kind5", desktop(5), 7},
        {"desktop_kind6", desktop(6), 13},
        {"desktop_kind7", desktop(7), 9},
        {"desktop_kind8_beyond_the_table", desktop(8), 3},
        {"desktop_kind_max", desktop(0xFFFFFFFF), 3},
        {"microphone", mic(0), 4},
        {"audio_kind1", mic(1), 3},
        {"desktop_audio_loopback", loopback, 4},
        {"desktop_audio_process_loopback", process, 4},
        {"desktop_audio_system_value1_7", system_with_value1, 3},
    };
}

class DeviceOpen : public ::testing::TestWithParam<OpenCase> {};

// None of these opens yields a handle. Every case must both return its fixed status and overwrite
// kUntouched with nullptr, so a caller can see the failure from out as well as from the status.
TEST_P(DeviceOpen, AnswersItsFixedStatusWithNoHandle) {
    vorla_capture* out = kUntouched;
    EXPECT_EQ(GetParam().open(&out), GetParam().expected);
    EXPECT_EQ(out, nullptr);
}

// The generator turns the case name into the test-name suffix. gtest requires these suffixes to be
// unique identifiers, which the table's snake_case names meet.
INSTANTIATE_TEST_SUITE_P(Opens, DeviceOpen, ::testing::ValuesIn(open_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A null config or a null out answers 1 before anything is written, unlike the fixed-status
// failures above, which clear out.
TEST(DeviceOpen, NullArgumentsAnswerOneAndLeaveTheOutputAlone) {
    vorla_camera_capture_config cam;
    vorla_camera_capture_config_default(&cam, 0, 0, 0);
    vorla_capture* out = kUntouched;
    EXPECT_EQ(vorla_camera_capture_open(nullptr, &out), 1u);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(vorla_camera_capture_open(&cam, nullptr), 1u);
    EXPECT_EQ(vorla_desktop_capture_open(nullptr, &out), 1u);
    EXPECT_EQ(vorla_audio_capture_open(nullptr, &out), 1u);
    EXPECT_EQ(vorla_desktop_audio_capture_open(nullptr, &out), 1u);
    EXPECT_EQ(out, kUntouched);

    vorla_frame frame{};
    // With a valid config and frame, capture_once answers 4, the camera's fixed status. A null
    // frame, or a null first argument, is refused with 1 before that answer is given.
    EXPECT_EQ(vorla_camera_capture_capture_once(&cam, nullptr, &frame), 4u);
    EXPECT_EQ(vorla_camera_capture_capture_once(&cam, nullptr, nullptr), 1u);
    EXPECT_EQ(vorla_camera_capture_capture_once(nullptr, &cam, &frame), 1u);
}

// Each constructor returns the config pointer it was given, and returns nullptr for nullptr. The
// constructors overwrite kind and the value fields. Only reserved, preset to kSentinel here, must
// survive.
TEST(DeviceConfig, ConstructorsStoreTheirArgumentsInFieldOrder) {
    vorla_camera_capture_config cam;
    // 0x100000002 sets a bit above 32, so this checks that value2 holds the full 64-bit argument.
    EXPECT_EQ(vorla_camera_capture_config_default(&cam, 1, 0x100000002ull, 3), &cam);
    EXPECT_EQ(cam.value1, 1u);
    EXPECT_EQ(cam.value2, 0x100000002ull);
    EXPECT_EQ(cam.value3, 3u);

    vorla_desktop_capture_config d;
    d.kind = 9;
    vorla_desktop_capture_config_screen(&d, 1, 2, 3, 4, 5, 6);
    EXPECT_EQ(d.kind, 0u);
    EXPECT_EQ(d.value1, 1u);
    EXPECT_EQ(d.value6, 6u);

    vorla_audio_capture_config a;
    a.reserved = kSentinel;
    // The microphone constructor takes only two values and fills value3 with 2 itself.
    vorla_audio_capture_config_microphone(&a, 11, 44100);
    EXPECT_EQ(a.kind, 0u);
    EXPECT_EQ(a.value1, 11u);
    EXPECT_EQ(a.value2, 44100u);
    EXPECT_EQ(a.value3, 2u);
    EXPECT_EQ(a.reserved, kSentinel);

    vorla_desktop_audio_capture_config l;
    l.reserved = kSentinel;
    // The loopback constructor places its two arguments in value4 and value5, clears kind and
    // value1, and sets value6 to 2.
    vorla_desktop_audio_capture_config_loopback(&l, 44, 55);
    EXPECT_EQ(l.kind, 0);
    EXPECT_EQ(l.value1, 0u);
    EXPECT_EQ(l.value4, 44u);
    EXPECT_EQ(l.value5, 55u);
    EXPECT_EQ(l.value6, 2u);
    EXPECT_EQ(l.reserved, kSentinel);
    // The process variant sets kind to 1 and stores its first two arguments in value2 and value3.
    // It also keeps value6 at 2.
    vorla_desktop_audio_capture_config_process_loopback(&l, 123, 1, 44, 55);
    EXPECT_EQ(l.kind, 1);
    EXPECT_EQ(l.value2, 123u);
    EXPECT_EQ(l.value3, 1);
    EXPECT_EQ(l.value6, 2u);

    EXPECT_EQ(vorla_camera_capture_config_default(nullptr, 1, 2, 3), nullptr);
}

// On this platform the adapter list answers 3 with a null list and a zero count. A null list
// pointer answers 1. Freeing a null list with any count must be accepted.
TEST(DeviceGpu, AdapterListIsEmptyAndDevicesAreRefused) {
    vorla_gpu_adapter_info* list = reinterpret_cast<vorla_gpu_adapter_info*>(0x1);
    size_t count = 7;
    EXPECT_EQ(vorla_gpu_adapter_list(&list, &count), 3u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vorla_gpu_adapter_list(nullptr, &count), 1u);
    vorla_gpu_adapter_list_free(nullptr, 0);
    vorla_gpu_adapter_list_free(nullptr, 3);

    // A list handed out by a platform: every name and the array are freed.
    auto* two = static_cast<vorla_gpu_adapter_info*>(calloc(2, sizeof(vorla_gpu_adapter_info)));
    // calloc leaves the second entry's name null, so the free also meets a zero-filled entry next
    // to a strdup'd one.
    two[0].name = strdup("adapter zero");
    vorla_gpu_adapter_list_free(two, 2);

    // Creating a device is refused with 3 and clears dev, so the device for the handle query below
    // is built directly with new.
    vorla_gpu_device_config cfg{0};
    vorla_gpu_device* dev = reinterpret_cast<vorla_gpu_device*>(0x1);
    EXPECT_EQ(vorla_gpu_device_create(&cfg, &dev), 3u);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(vorla_gpu_device_create(nullptr, &dev), 1u);
    vorla_gpu_device_close(nullptr);

    // A default-built device reports native kind 5 with both handles zero. Once poisoned it
    // answers 2, and close still takes it back.
    auto* h = new vorla_gpu_device();
    vorla_gpu_native_handle native{9, 9, 9};
    EXPECT_EQ(vorla_gpu_device_handle(h, &native), 0u);
    EXPECT_EQ(native.kind, 5u);
    EXPECT_EQ(native.handle, 0u);
    EXPECT_EQ(native.handle2, 0u);
    EXPECT_EQ(vorla_gpu_device_handle(h, nullptr), 1u);
    h->poisoned = true;
    EXPECT_EQ(vorla_gpu_device_handle(h, &native), 2u);
    vorla_gpu_device_close(h);
}

// ---- capture handles over a test backend ----

using vt::FakeCamera;
using vt::FakeMicrophone;

// Builds a CPU-backed 64x48 frame in pixel format 0 whose payload adopts the given bytes, so the
// handle must copy them out for the caller.
VideoFrame cpu_frame(int64_t pts, std::vector<uint8_t> bytes) {
    VideoFrame f;
    f.pts = pts;
    f.duration = 0xFFFFFFFFFFFFFFFFull;  // the same 64 bits as -1
    f.width = 64;
    f.height = 48;
    f.pixel_format = 0;
    f.payload = SharedBytes::adopt(std::move(bytes));
    return f;
}

// Builds a frame whose payload is a native surface with all four surface fields set to distinct
// nonzero values. The per-kind rows can then show which fields each kind passes through.
VideoFrame surface_frame(uint32_t kind) {
    VideoFrame f;
    f.pts = 5;
    f.width = 64;
    f.height = 48;
    f.pixel_format = 7;
    NativeSurface s;
    s.kind = kind;
    s.surface_index = 11;
    s.surface_handle = 0x1234;
    s.surface_handle2 = 0x5678;
    s.surface_value = 0x9ABC;
    f.payload = s;
    return f;
}

// The fake answers its queued polls in order: a CPU frame, a surface frame, a backend error, and
// then an empty queue.
TEST(DeviceCapture, CameraPollsCopyFramesAndRefuseSurfaces) {
    auto backend = std::make_unique<FakeCamera>();
    FakeCamera* cam = backend.get();
    cam->polls.push_back(cpu_frame(3, {1, 2, 3, 4}));
    cam->polls.push_back(surface_frame(3));
    cam->polls.push_back(DeviceError::Backend);
    vorla_capture* h = capture_handle_new(std::move(backend));

    uint32_t w = 0, ht = 0;
    // Geometry comes from the fake's stream info, not from a polled frame, so it answers 64x48
    // before any poll.
    EXPECT_EQ(vorla_camera_capture_geometry(h, &w, &ht), 0u);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(ht, 48u);

    vorla_frame f{};
    uint8_t has = 9;
    ASSERT_EQ(vorla_camera_capture_poll_frame(h, &f, &has), 0u);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(f.pts, 3);
    // The all-ones duration from cpu_frame reads back as -1 in the signed field. The frame's width
    // and height come out in sample_rate and channels.
    EXPECT_EQ(f.duration, -1);
    EXPECT_EQ(f.sample_rate, 64u);
    EXPECT_EQ(f.channels, 48u);
    ASSERT_EQ(f.len, 4u);
    EXPECT_EQ(f.data[3], 4);
    // The copied bytes belong to the caller until this free.
    vorla_camera_frame_free(&f);

    has = 9;
    vorla_frame untouched{};
    untouched.pts = 77;
    // A camera poll refuses a surface frame with 3 and writes nothing: has stays 9 and pts stays
    // 77.
    EXPECT_EQ(vorla_camera_capture_poll_frame(h, &untouched, &has), 3u);
    EXPECT_EQ(has, 9);
    EXPECT_EQ(untouched.pts, 77);
    // DeviceError::Backend surfaces as 6. The empty queue then answers 0 with has set to 0.
    EXPECT_EQ(vorla_camera_capture_poll_frame(h, &untouched, &has), 6u);
    EXPECT_EQ(vorla_camera_capture_poll_frame(h, &untouched, &has), 0u);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(vorla_camera_capture_close(h), 0u);
}

// Each row maps a frame's surface kind to the fields that survive a desktop poll. Kind 0 keeps the
// handle and index, 1 and 4 keep only the handle, 5 keeps both handles, 6 keeps only the value,
// and 7 is reported as surface kind 255 with every field zero.
TEST(DeviceCapture, DesktopPollsCarrySurfacesByKind) {
    struct Row {
        uint32_t kind;
        uint32_t surface_kind;
        uint64_t handle, handle2;
        uint32_t index;
        uint64_t value;
    };
    const Row rows[] = {
        {0, 0, 0x1234, 0, 11, 0},      {1, 1, 0x1234, 0, 0, 0},
        {4, 4, 0x1234, 0, 0, 0},       {5, 5, 0x1234, 0x5678, 0, 0},
        {6, 6, 0, 0, 0, 0x9ABC},       {7, 255, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kind);
        // A fresh handle per row keeps each row's single queued frame independent of the others.
        auto backend = std::make_unique<FakeCamera>();
        backend->polls.push_back(surface_frame(r.kind));
        vorla_capture* h = capture_handle_new(std::move(backend));
        vorla_video_frame f{};
        uint8_t has = 0;
        ASSERT_EQ(vorla_desktop_capture_poll_frame(h, &f, &has), 0u);
        EXPECT_EQ(has, 1);
        // Storage 1 marks a surface frame, which carries no byte pointer. Its pixel format 7
        // passes through unchanged.
        EXPECT_EQ(f.storage, 1u);
        EXPECT_EQ(f.data, nullptr);
        EXPECT_EQ(f.pixel_format, 7u);
        EXPECT_EQ(f.surface_kind, r.surface_kind);
        EXPECT_EQ(f.surface_handle, r.handle);
        EXPECT_EQ(f.surface_handle2, r.handle2);
        EXPECT_EQ(f.surface_index, r.index);
        EXPECT_EQ(f.surface_value, r.value);
        EXPECT_EQ(vorla_desktop_capture_close(h), 0u);
    }

    // A CPU frame polled through the desktop call comes back with storage 0 and its two bytes
    // copied.
    auto backend = std::make_unique<FakeCamera>();
    backend->polls.push_back(cpu_frame(8, {9, 9}));
    vorla_capture* h = capture_handle_new(std::move(backend));
    vorla_video_frame f{};
    uint8_t has = 0;
    ASSERT_EQ(vorla_desktop_capture_poll_frame(h, &f, &has), 0u);
    EXPECT_EQ(f.storage, 0u);
    EXPECT_EQ(f.len, 2u);
    // The desktop free takes a vorla_frame pointer, so the video frame is passed through a cast.
    // The free nulls data afterwards.
    vorla_desktop_frame_free(reinterpret_cast<vorla_frame*>(&f));
    EXPECT_EQ(f.data, nullptr);
    vorla_desktop_capture_close(h);
}

// The millisecond timeout is split into seconds and nanoseconds. For example, 2500 becomes 2 s
// plus 500,000,000 ns, and 999 becomes 0 s plus 999,000,000 ns.
TEST(DeviceCapture, BlockingPollSplitsItsTimeout) {
    auto backend = std::make_unique<FakeCamera>();
    FakeCamera* cam = backend.get();
    cam->polls.push_back(cpu_frame(1, {1}));
    vorla_capture* h = capture_handle_new(std::move(backend));
    vorla_frame f{};
    ASSERT_EQ(vorla_camera_capture_poll_frame_blocking(h, 2500, &f), 0u);
    EXPECT_EQ(cam->last_timeout.seconds, 2u);
    EXPECT_EQ(cam->last_timeout.nanoseconds, 500000000u);
    vorla_camera_frame_free(&f);
    EXPECT_EQ(vorla_camera_capture_poll_frame_blocking(h, 999, &f), 7u);  // the fake's Closed
    EXPECT_EQ(cam->last_timeout.seconds, 0u);
    EXPECT_EQ(cam->last_timeout.nanoseconds, 999000000u);
    // A null frame is refused with 1.
    EXPECT_EQ(vorla_camera_capture_poll_frame_blocking(h, 1, nullptr), 1u);
    vorla_camera_capture_close(h);
}

// The camera and desktop release calls both reach the backend's release, as the count of 2 shows,
// and report Closed as 7. Close calls stop once and reports Error7 as 13.
TEST(DeviceCapture, ReleaseAndCloseReportTheBackendsErrors) {
    int releases = 0, stops = 0;
    auto backend = std::make_unique<FakeCamera>();
    backend->releases = &releases;
    backend->stops = &stops;
    backend->release_error = DeviceError::Closed;
    backend->stop_error = DeviceError::Error7;
    vorla_capture* h = capture_handle_new(std::move(backend));
    EXPECT_EQ(vorla_camera_capture_release_frame(h), 7u);
    EXPECT_EQ(vorla_desktop_capture_release_frame(h), 7u);
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(vorla_camera_capture_close(h), 13u);
    EXPECT_EQ(stops, 1);
    // Closing null answers 0 for both families.
    EXPECT_EQ(vorla_camera_capture_close(nullptr), 0u);
    EXPECT_EQ(vorla_audio_capture_close(nullptr), 0u);
}

// The handle records which kind of backend it wraps. Video calls on the microphone handle, and
// audio calls on the camera handle, are refused with 1.
TEST(DeviceCapture, WrongVariantIsRefusedWithOne) {
    vorla_capture* mic = capture_handle_new(std::make_unique<FakeMicrophone>());
    vorla_capture* cam = capture_handle_new(std::make_unique<FakeCamera>());
    uint32_t w, ht, rate;
    uint16_t ch;
    vorla_frame f{};
    vorla_video_frame vf{};
    uint8_t has;
    EXPECT_EQ(vorla_camera_capture_geometry(mic, &w, &ht), 1u);
    EXPECT_EQ(vorla_camera_capture_poll_frame(mic, &f, &has), 1u);
    EXPECT_EQ(vorla_desktop_capture_poll_frame(mic, &vf, &has), 1u);
    EXPECT_EQ(vorla_camera_capture_poll_frame_blocking(mic, 1, &f), 1u);
    EXPECT_EQ(vorla_camera_capture_release_frame(mic), 1u);
    EXPECT_EQ(vorla_audio_capture_format(cam, &rate, &ch), 1u);
    EXPECT_EQ(vorla_audio_capture_poll_frame(cam, &f, &has), 1u);
    // Close serves either kind.
    EXPECT_EQ(vorla_audio_capture_close(cam), 0u);
    EXPECT_EQ(vorla_camera_capture_close(mic), 0u);
}

// Format comes from the stream info. The poll copies the PCM bytes and reports pts 480, 2
// channels, and format 2 for a 16-byte buffer.
TEST(DeviceCapture, AudioPollsAndFormat) {
    auto backend = std::make_unique<FakeMicrophone>();
    PcmFrame pcm;
    pcm.samples = SharedBytes::adopt(std::vector<uint8_t>(16, 1));
    pcm.pts = 480;
    pcm.duration = 480;
    pcm.sample_rate = 48000;
    pcm.channels = 2;
    backend->polls.push_back(std::move(pcm));
    backend->polls.push_back(DeviceError::InvalidInput);
    vorla_capture* h = capture_handle_new(std::move(backend));
    uint32_t rate = 0;
    uint16_t ch = 0;
    EXPECT_EQ(vorla_desktop_audio_capture_format(h, &rate, &ch), 0u);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(ch, 2);
    vorla_frame f{};
    uint8_t has = 0;
    ASSERT_EQ(vorla_audio_capture_poll_frame(h, &f, &has), 0u);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(f.pts, 480);
    EXPECT_EQ(f.channels, 2u);
    EXPECT_EQ(f.format, 2u);
    EXPECT_EQ(f.len, 16u);
    vorla_desktop_audio_frame_free(&f);
    // InvalidInput surfaces as 5 through the desktop-audio poll on the same handle.
    EXPECT_EQ(vorla_desktop_audio_capture_poll_frame(h, &f, &has), 5u);
    vorla_audio_capture_close(h);
}

// An audio stream has no geometry, so the call answers 3 and leaves both outputs at kSentinel.
TEST(DeviceCapture, GeometryOfANonVideoStreamAnswersThree) {
    auto backend = std::make_unique<FakeCamera>();
    backend->info = StreamInfo::audio(CodecId::Pcm, 1, 0, 8000, {1, 8000}, {});
    vorla_capture* h = capture_handle_new(std::move(backend));
    uint32_t w = kSentinel, ht = kSentinel;
    EXPECT_EQ(vorla_camera_capture_geometry(h, &w, &ht), 3u);
    EXPECT_EQ(w, kSentinel);
    vorla_camera_capture_close(h);
}

TEST(DeviceCapture, FaultsPoisonPollsButNotGeometry) {
    vorla_capture* h = capture_handle_new(std::make_unique<FakeCamera>());
    uint32_t w, ht;
    // inject_fault makes the next call hit a fault, which it reports as 10.
    vt::inject_fault();
    EXPECT_EQ(vorla_camera_capture_geometry(h, &w, &ht), 10u);
    // A fault inside geometry does not poison the handle: the next geometry call answers 0.
    EXPECT_EQ(vorla_camera_capture_geometry(h, &w, &ht), 0u);
    vorla_frame f{};
    uint8_t has;
    vt::inject_fault();
    // A fault inside poll poisons the handle. Afterwards poll, geometry, and release all answer 2.
    EXPECT_EQ(vorla_camera_capture_poll_frame(h, &f, &has), 10u);
    EXPECT_EQ(vorla_camera_capture_poll_frame(h, &f, &has), 2u);
    EXPECT_EQ(vorla_camera_capture_geometry(h, &w, &ht), 2u);
    EXPECT_EQ(vorla_camera_capture_release_frame(h), 2u);
    // Close ignores the flag; a fault in it still frees the handle.
    vt::inject_fault();
    EXPECT_EQ(vorla_camera_capture_close(h), 10u);
}

// ---- hotplug ----

void noop_callback(void*, const vorla_device_hotplug_event*) {}

// Opens with no filter. A failed open is flagged by EXPECT_EQ but still returns h, which is
// nullptr in that case.
vorla_device_hotplug* open_hotplug() {
    vorla_device_hotplug* h = nullptr;
    EXPECT_EQ(vorla_device_hotplug_open(nullptr, 0, &h), 0u);
    return h;
}

TEST(DeviceHotplug, OpenFiltersAndRefusals) {
    vorla_device_hotplug* h = reinterpret_cast<vorla_device_hotplug*>(0x1);
    // A null filter with a nonzero count, or a null out, answers 1 and leaves h alone.
    EXPECT_EQ(vorla_device_hotplug_open(nullptr, 3, &h), 1u);
    EXPECT_EQ(h, reinterpret_cast<vorla_device_hotplug*>(0x1));
    EXPECT_EQ(vorla_device_hotplug_open(nullptr, 0, nullptr), 1u);
    const int32_t refused[] = {1, 255};
    // Filter {1, 255} is refused with 5 and clears h.
    EXPECT_EQ(vorla_device_hotplug_open(refused, 2, &h), 5u);
    EXPECT_EQ(h, nullptr);
    const int32_t wide[] = {511, 256, -1};
    // The stored kinds keep only the low byte of each value: 511 (0x1FF) becomes 255, 256 (0x100)
    // becomes 0, and -1 becomes 255.
    ASSERT_EQ(vorla_device_hotplug_open(wide, 3, &h), 0u);
    const auto& kinds = std::get<HotplugIdle>(h->h.state).kinds;
    EXPECT_EQ(kinds, (std::vector<uint8_t>{255, 0, 255}));
    EXPECT_EQ(vorla_device_hotplug_close(h), 0u);
    // A fault during open answers 10 and leaves h null.
    vt::inject_fault();
    EXPECT_EQ(vorla_device_hotplug_open(nullptr, 0, &h), 10u);
    EXPECT_EQ(h, nullptr);
}

TEST(DeviceHotplug, TheCourseOnThisPlatform) {
    // On an idle handle on this platform, poll answers 4 and writes neither has nor the event.
    // Unregistering with no callback registered answers 0.
    vorla_device_hotplug* h = open_hotplug();
    vorla_device_hotplug_event ev{kSentinel, kSentinel, nullptr};
    uint8_t has = 9;
    EXPECT_EQ(vorla_device_hotplug_poll_event(h, &ev, &has), 4u);
    EXPECT_EQ(has, 9);
    EXPECT_EQ(ev.kind, kSentinel);
    EXPECT_EQ(vorla_device_hotplug_unregister_callback(h), 0u);

    // Held at its entry, the bridge has not run yet: registered, not poisoned.
    vt::hold_bridge_threads();
    ASSERT_EQ(vorla_device_hotplug_register_callback(h, noop_callback, nullptr), 0u);
    // While the bridge is registered, poll answers 12 and a second register answers 11.
    EXPECT_EQ(vorla_device_hotplug_poll_event(h, &ev, &has), 12u);
    EXPECT_EQ(vorla_device_hotplug_register_callback(h, noop_callback, nullptr), 11u);
    // The release comes only after the thread has reached its entry. Otherwise the hold could be
    // lifted before the thread ever parked.
    vt::wait_for_bridge_entry();
    vt::release_bridge_threads();

    // Joined: it ended by poisoning the handle, which stays poisoned.
    EXPECT_EQ(vorla_device_hotplug_unregister_callback(h), 0u);
    // Unregistering joins the bridge and returns the state to HotplugIdle. The poison it left
    // behind makes poll and register answer 2, while unregister and close still answer 0.
    EXPECT_TRUE(std::holds_alternative<HotplugIdle>(h->h.state));
    EXPECT_EQ(vorla_device_hotplug_poll_event(h, &ev, &has), 2u);
    EXPECT_EQ(vorla_device_hotplug_register_callback(h, noop_callback, nullptr), 2u);
    EXPECT_EQ(vorla_device_hotplug_unregister_callback(h), 0u);
    EXPECT_EQ(vorla_device_hotplug_close(h), 0u);
}

TEST(DeviceHotplug, CloseJoinsARunningBridge) {
    vorla_device_hotplug* h = open_hotplug();
    // Close on a handle with a running bridge answers 0.
    ASSERT_EQ(vorla_device_hotplug_register_callback(h, noop_callback, nullptr), 0u);
    EXPECT_EQ(vorla_device_hotplug_close(h), 0u);
    EXPECT_EQ(vorla_device_hotplug_close(nullptr), 0u);
    // Null handles: close answers 0, while unregister and register answer 1.
    EXPECT_EQ(vorla_device_hotplug_unregister_callback(nullptr), 1u);
    EXPECT_EQ(vorla_device_hotplug_register_callback(nullptr, noop_callback, nullptr), 1u);
}

TEST(DeviceHotplug, AFailedThreadStartChangesNothing) {
    vorla_device_hotplug* h = open_hotplug();
    // When the thread start fails, register answers 6 and leaves the state idle and unpoisoned.
    // The handle then polls with 4, as a fresh one does.
    vt::fail_next_thread_start();
    EXPECT_EQ(vorla_device_hotplug_register_callback(h, noop_callback, nullptr), 6u);
    EXPECT_TRUE(std::holds_alternative<HotplugIdle>(h->h.state));
    EXPECT_FALSE(h->h.poisoned());
    vorla_device_hotplug_event ev{};
    uint8_t has;
    EXPECT_EQ(vorla_device_hotplug_poll_event(h, &ev, &has), 4u);
    vorla_device_hotplug_close(h);
}

TEST(DeviceHotplug, BridgeThreadNames) {
    std::string kernel_name;
    std::string report;
    // The callback runs on the bridge thread at its hold point. It records the kernel thread name
    // and the stderr text that report_fault writes there.
    vt::hold_bridge_threads([&] {
        char name[32] = {0};
        // Linux keeps at most 16 bytes of a thread name, including its NUL, so the long name comes
        // back cut to 15 characters.
        pthread_getname_np(pthread_self(), name, sizeof name);
        kernel_name = name;
        ::testing::internal::CaptureStderr();
        report_fault("probe", nullptr);
        report = ::testing::internal::GetCapturedStderr();
    });
    vorla_device_hotplug* h = open_hotplug();
    ASSERT_EQ(vorla_device_hotplug_register_callback(h, noop_callback, nullptr), 0u);
    vt::wait_for_bridge_entry();
    vt::release_bridge_threads();
    // Unregistering joins the bridge, so the writes the lambda made to kernel_name and report are
    // complete before they are read below.
    EXPECT_EQ(vorla_device_hotplug_unregister_callback(h), 0u);
    vorla_device_hotplug_close(h);
    EXPECT_EQ(kernel_name, "vorla-device-ho");
    // The fault report names the thread in full and in quotes, unlike the kernel's truncated copy.
    EXPECT_NE(report.find("'vorla-device-hotplug-bridge'"), std::string::npos) << report;
}

// A scripted HotplugBackend. poll_event hands out the queued answers in order and then
// HotplugNothing. stop sets the optional flag and returns the configured error.
struct FakeSource : HotplugBackend {
    std::deque<HotplugPoll> polls;
    std::optional<DeviceError> stop_error;
    bool* stopped = nullptr;
    HotplugPoll poll_event() override {
        if (polls.empty()) return HotplugNothing{};
        auto r = std::move(polls.front());
        polls.pop_front();
        return r;
    }
    std::optional<DeviceError> stop() override {
        if (stopped) *stopped = true;
        return stop_error;
    }
};

// Opens an idle handle and swaps its state for HotplugAttached over the given source, so the tests
// can reach an attached state without a platform source.
vorla_device_hotplug* attached(std::unique_ptr<FakeSource> source) {
    vorla_device_hotplug* h = open_hotplug();
    h->h.state = HotplugAttached{{}, std::move(source)};
    return h;
}

// Each event id is written as a kind prefix, a colon, and the id text. A missing id yields null,
// and so does the fourth event, whose text holds a zero byte.
TEST(DeviceHotplug, AnAttachedSourceDeliversEventsWithTextIds) {
    auto source = std::make_unique<FakeSource>();
    source->polls.push_back(HotplugEvent{0, 3, DeviceId{DeviceIdKind::Wasapi, "{0.0.1}"}});
    source->polls.push_back(HotplugEvent{1, 4, DeviceId{DeviceIdKind::MfSymlink, "usb#1"}});
    source->polls.push_back(HotplugEvent{2, 5, std::nullopt});
    source->polls.push_back(HotplugEvent{3, 6, DeviceId{DeviceIdKind::DxgiOutput, "a\0b"s}});
    source->polls.push_back(HotplugEvent{0, 1, DeviceId{DeviceIdKind::Pipewire, "42"}});
    source->polls.push_back(DeviceError::Error7);
    vorla_device_hotplug* h = attached(std::move(source));

    const char* expected[] = {"wasapi:{0.0.1}", "mf-symlink:usb#1", nullptr, nullptr,
                              "pipewire:42"};
    // The free nulls id, so a second free of the same event does nothing.
    for (int i = 0; i < 5; ++i) {
        vorla_device_hotplug_event ev{};
        uint8_t has = 0;
        ASSERT_EQ(vorla_device_hotplug_poll_event(h, &ev, &has), 0u);
        EXPECT_EQ(has, 1);
        if (expected[i])
            EXPECT_STREQ(ev.id, expected[i]);
        else
            EXPECT_EQ(ev.id, nullptr);
        vorla_device_hotplug_event_free(&ev);
        vorla_device_hotplug_event_free(&ev);  // harmless twice
        EXPECT_EQ(ev.id, nullptr);
    }
    vorla_device_hotplug_event ev{};
    uint8_t has = 9;
    // Error7 from the source surfaces as 13, and an empty source answers 0 with has set to 0.
    EXPECT_EQ(vorla_device_hotplug_poll_event(h, &ev, &has), 13u);
    EXPECT_EQ(vorla_device_hotplug_poll_event(h, &ev, &has), 0u);
    EXPECT_EQ(has, 0);
    vorla_device_hotplug_event_free(nullptr);

    vt::inject_fault();
    // A fault in poll answers 10 and poisons the handle, so the next poll answers 2. Close still
    // answers 0.
    EXPECT_EQ(vorla_device_hotplug_poll_event(h, &ev, &has), 10u);
    EXPECT_EQ(vorla_device_hotplug_poll_event(h, &ev, &has), 2u);
    EXPECT_EQ(vorla_device_hotplug_close(h), 0u);
}

TEST(DeviceHotplug, RegisteringStopsAnAttachedSourceAndCloseReportsItsStop) {
    bool stopped = false;
    auto source = std::make_unique<FakeSource>();
    source->stopped = &stopped;
    source->stop_error = DeviceError::Closed;
    vorla_device_hotplug* h = attached(std::move(source));
    // Registering on an attached handle stops the source and moves to HotplugRunning. The source's
    // stop error is not reported by register, which answers 0.
    ASSERT_EQ(vorla_device_hotplug_register_callback(h, noop_callback, nullptr), 0u);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(std::holds_alternative<HotplugRunning>(h->h.state));
    vorla_device_hotplug_close(h);

    auto other = std::make_unique<FakeSource>();
    other->stop_error = DeviceError::Closed;
    vorla_device_hotplug* h2 = attached(std::move(other));
    // Closing a still-attached handle stops its source and reports the Closed error as 7.
    EXPECT_EQ(vorla_device_hotplug_close(h2), 7u);
}

}  // namespace

// Each row gives a handle family, its state, the operation, a call that builds and closes its own
// handle, and the status that call must return.
VORLA_HANDLE_CONTRACT(device) {
    using vorla::test::ContractRow;
    auto camera = [] { return capture_handle_new(std::make_unique<FakeCamera>()); };
    // The poisoned variant sets the flag directly rather than through an injected fault.
    auto poisoned_camera = [camera] {
        vorla_capture* h = camera();
        h->poisoned = true;
        return h;
    };
    return {
        {"camera_capture", "open", "poll_null_has",
         [camera] {
             vorla_capture* h = camera();
             vorla_frame f{};
             // A null has pointer is refused with 1 even on a working handle.
             uint32_t s = vorla_camera_capture_poll_frame(h, &f, nullptr);
             vorla_camera_capture_close(h);
             return s;
         },
         1},
        {"camera_capture", "poisoned", "poll",
         [poisoned_camera] {
             vorla_capture* h = poisoned_camera();
             vorla_frame f{};
             uint8_t has;
             uint32_t s = vorla_camera_capture_poll_frame(h, &f, &has);
             vorla_camera_capture_close(h);
             return s;
         },
         2},
        {"camera_capture", "poisoned", "close",
         [poisoned_camera] { return vorla_camera_capture_close(poisoned_camera()); }, 0},
        {"camera_capture", "null", "close", [] { return vorla_camera_capture_close(nullptr); }, 0},
        {"desktop_capture", "poisoned", "geometry",
         [poisoned_camera] {
             // The desktop geometry call accepts a camera-backed handle, so this row tests only
             // the poison flag.
             vorla_capture* h = poisoned_camera();
             uint32_t w, ht;
             uint32_t s = vorla_desktop_capture_geometry(h, &w, &ht);
             vorla_desktop_capture_close(h);
             return s;
         },
         2},
        {"audio_capture", "null", "format",
         [] {
             // A null handle in format answers 1.
             uint32_t r;
             uint16_t c;
             return vorla_audio_capture_format(nullptr, &r, &c);
         },
         1},
        {"device_hotplug", "null", "poll",
         [] {
             vorla_device_hotplug_event ev{};
             uint8_t has;
             return vorla_device_hotplug_poll_event(nullptr, &ev, &has);
         },
         1},
        {"device_hotplug", "idle", "poll_null_has",
         [] {
             // On an idle hotplug handle, a null has pointer is refused with 1.
             vorla_device_hotplug* h = open_hotplug();
             vorla_device_hotplug_event ev{};
             uint32_t s = vorla_device_hotplug_poll_event(h, &ev, nullptr);
             vorla_device_hotplug_close(h);
             return s;
         },
         1},
        {"device_hotplug", "idle", "register_null_callback",
         [] {
             // Registering a null callback is refused with 1.
             vorla_device_hotplug* h = open_hotplug();
             uint32_t s = vorla_device_hotplug_register_callback(h, nullptr, nullptr);
             vorla_device_hotplug_close(h);
             return s;
         },
         1},
        {"device_hotplug", "poisoned", "unregister",
         [] {
             // A poisoned hotplug handle still answers 0 to unregister, as it does after a bridge
             // has poisoned it.
             vorla_device_hotplug* h = open_hotplug();
             h->h.poison();
             uint32_t s = vorla_device_hotplug_unregister_callback(h);
             vorla_device_hotplug_close(h);
             return s;
         },
         0},
        {"gpu_device", "null", "handle",
         [] {
             // A null GPU device answers 1 to the native-handle query.
             vorla_gpu_native_handle n;
             return vorla_gpu_device_handle(nullptr, &n);
         },
         1},
    };
}
