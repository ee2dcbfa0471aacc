// Compression and decompression sessions on their worker thread, ended
// (Invalidate, or the last CFRelease) while inputs are still queued: the
// output callback is held inside its first call until the session is being
// ended, so the jobs behind it are still queued. No callback may come after
// the end returns, later calls answer kVTInvalidSessionErr, and every input
// (the caller's pixel buffers, the sample buffers' memory) is freed exactly
// once. The run under ThreadSanitizer selects these tests by their name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/test_seams.h"
#include "platform/video_toolbox.h"
#include "support/video_frames.h"

namespace {

using namespace vorla::platform;
namespace seams = vorla::platform::testing;

// Number of inputs queued per case and number of frames in the clip, so `encode_clip` yields 16
// samples for decompression; the test then expects fewer than 16 callbacks by the end and 16 or 17
// frees.
constexpr size_t kInputs = 16;
// Width and height of both the clip and the compression session; for 64 the luma plane is 64*64 =
// 4096 bytes, so the CbCr plane starts at offset 4096.
constexpr int32_t kSize = 64;

// What the callbacks and the inputs' free functions report.
struct Probe {
    // Guards `callbacks` and `gate_open`; `freed` sits outside it as an atomic because the free
    // functions only increment it and need no ordering with the gate.
    std::mutex mutex;
    std::condition_variable changed;
    // Every output callback counted, whichever thread runs it; the test compares it with `kInputs`
    // and with itself before and after a grace period.
    size_t callbacks = 0;
    bool gate_open = false;
    std::atomic<size_t> freed{0};

    // The first callback waits for the gate; the others go straight on.
    void called_back() {
        std::unique_lock lock(mutex);
        // Only the call that takes the count to 1 wakes `wait_for_first_callback` and then blocks;
        // `wait` releases the mutex, so `seen()` and `open_gate()` still run while the worker is
        // held here.
        if (++callbacks == 1) {
            changed.notify_all();
            changed.wait(lock, [&] { return gate_open; });
        }
    }
    // Gives false after 20 seconds with no callback; the test then fails its expectation but still
    // goes on to end the session.
    bool wait_for_first_callback() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return callbacks > 0; });
    }
    // The flag is set under the mutex so the held callback's predicate cannot miss the change
    // between its check and its sleep.
    void open_gate() {
        std::lock_guard lock(mutex);
        gate_open = true;
        changed.notify_all();
    }
    size_t seen() {
        std::lock_guard lock(mutex);
        return callbacks;
    }
};

// ---- compression: pixel buffers wrapping counted copies of clip frames ----

void on_sample(void* refcon, void*, OSStatus, VTEncodeInfoFlags, CMSampleBufferRef) {
    // Status, flags and sample buffer are ignored: compression cases only count callbacks and hold
    // the first.
    static_cast<Probe*>(refcon)->called_back();
}

// Heap copy of one clip frame, so the pixel buffer's planes stay valid after the caller's release;
// `probe` is where its release is counted.
struct CountedFrame {
    std::vector<uint8_t> bytes;
    Probe* probe;
};

CVPixelBufferRef counted_picture(const vt::Nv12Clip& clip, size_t i, Probe& probe) {
    size_t w = clip.width, h = clip.height;
    auto* frame = new CountedFrame{{clip.frame(i), clip.frame(i) + clip.frame_size()}, &probe};
    // NV12 layout: Y at offset 0 and interleaved CbCr right after it. For 64x64, Y is 64x64 and
    // CbCr is 32x32 pairs, both with 64-byte rows, so `rows` is `w` for both planes.
    void* planes[2] = {frame->bytes.data(), frame->bytes.data() + w * h};
    size_t widths[2] = {w, w / 2}, heights[2] = {h, h / 2}, rows[2] = {w, w};
    CVPixelBufferRef pb = nullptr;
    // The release callback gets `frame` as refcon, counts one free and deletes the copy, so each
    // pixel buffer adds exactly one to `freed` when its last reference goes.
    EXPECT_EQ(CVPixelBufferCreateWithPlanarBytes(
                  nullptr, w, h, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, 0, 2, planes, widths,
                  heights, rows,
                  [](void* refcon, const void*, size_t, size_t, const void**) {
                      auto* f = static_cast<CountedFrame*>(refcon);
                      f->probe->freed++;
                      delete f;
                  },
                  frame, nullptr, &pb),
              kCVReturnSuccess);
    return pb;
}

// One packet per frame (no lookahead), so callbacks come while frames are
// still queued.
VTCompressionSessionRef real_time_compression(VTCompressionOutputCallback callback, void* refcon) {
    VTCompressionSessionRef s = nullptr;
    // Returns nullptr when creation fails so that callers can assert on it; the refcon is passed
    // to every output callback.
    EXPECT_EQ(VTCompressionSessionCreate(nullptr, kSize, kSize, kCMVideoCodecType_H264, nullptr, nullptr, nullptr,
                                         callback, refcon, &s),
              noErr);
    if (!s) return nullptr;
    EXPECT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue), noErr);
    EXPECT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_AllowFrameReordering, kCFBooleanFalse), noErr);
    return s;
}

// ---- decompression: H.264 samples in counted blocks ----

struct Encoded {
    // Taken by `keep_sample`, which may run on a thread other than the one in `encode_clip`.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> samples;
    CMFormatDescriptionRef description = nullptr;  // retained
};

void keep_sample(void* refcon, void*, OSStatus status, VTEncodeInfoFlags, CMSampleBufferRef sb) {
    auto* e = static_cast<Encoded*>(refcon);
    // An assertion failure here only returns from this callback; the later size check in
    // `encode_clip` catches the missing sample.
    ASSERT_EQ(status, noErr);
    std::lock_guard lock(e->mutex);
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sb);
    // Copies the block's whole data length, so the stored sample outlives the encoder's sample
    // buffer.
    std::vector<uint8_t> bytes(CMBlockBufferGetDataLength(block));
    ASSERT_EQ(CMBlockBufferCopyDataBytes(block, 0, bytes.size(), bytes.data()), noErr);
    e->samples.push_back(std::move(bytes));
    // Only the first sample's format description is kept; every later sample is decoded with it.
    if (!e->description) {
        e->description = CMSampleBufferGetFormatDescription(sb);
        CFRetain(e->description);
    }
}

// The clip encoded by a session of the caller's thread.
void encode_clip(const vt::Nv12Clip& clip, Encoded& out) {
    // `counted_picture` needs a probe for its free counts; this one is never checked.
    Probe unused;
    // Runs before the test sets the worker-thread seam, so this encode happens on the caller's
    // thread.
    VTCompressionSessionRef s = real_time_compression(&keep_sample, &out);
    ASSERT_NE(s, nullptr);
    for (size_t i = 0; i < clip.frames; ++i) {
        CVPixelBufferRef pb = counted_picture(clip, i, unused);
        ASSERT_EQ(VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(int64_t(i), 30), CMTimeMake(1, 30), nullptr,
                                                  nullptr, nullptr),
                  noErr);
        CFRelease(pb);
    }
    // Waits for every queued frame to be emitted, so the count checked below is final once the
    // session is released.
    ASSERT_EQ(VTCompressionSessionCompleteFrames(s, kCMTimeIndefinite), noErr);
    CFRelease(s);
    ASSERT_EQ(out.samples.size(), clip.frames);
}

void on_picture(void* refcon, void*, OSStatus, VTDecodeInfoFlags, CVImageBufferRef, CMTime, CMTime) {
    static_cast<Probe*>(refcon)->called_back();
}

CMSampleBufferRef counted_sample(const Encoded& e, size_t i, Probe& probe) {
    const std::vector<uint8_t>& bytes = e.samples[i];
    // The sample's own copy, freed only by the custom block source's free function below, which
    // counts it once.
    void* block = malloc(bytes.size());
    memcpy(block, bytes.data(), bytes.size());
    // Version 0 and no allocate function; the free function gets `&probe` as refcon and the block
    // pointer as `memory`.
    CMBlockBufferCustomBlockSource source{
        0, nullptr,
        [](void* refcon, void* memory, size_t) {
            static_cast<Probe*>(refcon)->freed++;
            free(memory);
        },
        &probe};
    CMBlockBufferRef bb = nullptr;
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, block, bytes.size(), nullptr, &source, 0, bytes.size(), 0,
                                                 &bb),
              noErr);
    // Duration 1/30, with presentation and decode time both i/30: the encoder had frame reordering
    // off, so the order is the same.
    CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(int64_t(i), 30), CMTimeMake(int64_t(i), 30)};
    CMSampleBufferRef sb = nullptr;
    // Data ready, one sample and one timing entry, described by the format description kept from
    // encoding.
    EXPECT_EQ(CMSampleBufferCreate(nullptr, bb, true, nullptr, nullptr, e.description, 1, 1, &timing, 0, nullptr, &sb),
              noErr);
    // The sample buffer holds its own reference to the block buffer, so the memory is freed only
    // when the sample buffer goes.
    CFRelease(bb);
    return sb;
}

// ---- the two session kinds behind one shape ----

struct Inputs {
    vt::Nv12Clip clip;
    Encoded encoded;
    // Releases the retained format description; nothing is released when the clip was never
    // encoded.
    ~Inputs() {
        if (encoded.description) CFRelease(encoded.description);
    }
};

// Lets one test body drive both session types; `name` forms the test names that the
// ThreadSanitizer run selects.
struct SessionKind {
    const char* name;
    CFTypeRef (*create)(Inputs&, Probe&);
    // Queues input `i`; the caller's references are released at once.
    OSStatus (*submit)(CFTypeRef session, Inputs&, Probe&, size_t i);
    OSStatus (*drain)(CFTypeRef session);
    void (*invalidate)(CFTypeRef session);
};

// `CFTypeRef` is a pointer to const void, so the const is cast away before the cast to the session
// type.
auto compression_session(CFTypeRef s) { return static_cast<VTCompressionSessionRef>(const_cast<void*>(s)); }
auto decompression_session(CFTypeRef s) { return static_cast<VTDecompressionSessionRef>(const_cast<void*>(s)); }

const SessionKind kCompression{
    "compression",
    [](Inputs&, Probe& probe) -> CFTypeRef { return real_time_compression(&on_sample, &probe); },
    [](CFTypeRef s, Inputs& in, Probe& probe, size_t i) {
        CVPixelBufferRef pb = counted_picture(in.clip, i, probe);
        OSStatus status = VTCompressionSessionEncodeFrame(compression_session(s), pb, CMTimeMake(int64_t(i), 30),
                                                          CMTimeMake(1, 30), nullptr, nullptr, nullptr);
        CFRelease(pb);
        return status;
    },
    [](CFTypeRef s) { return VTCompressionSessionCompleteFrames(compression_session(s), kCMTimeIndefinite); },
    [](CFTypeRef s) { VTCompressionSessionInvalidate(compression_session(s)); },
};

const SessionKind kDecompression{
    "decompression",
    [](Inputs& in, Probe& probe) -> CFTypeRef {
        // `on_picture` gets `&probe` as refcon, like `on_sample` does for compression.
        VTDecompressionOutputCallbackRecord record{&on_picture, &probe};
        VTDecompressionSessionRef s = nullptr;
        // Uses the description kept by `encode_clip`, so the clip must be encoded before this
        // session is created.
        EXPECT_EQ(VTDecompressionSessionCreate(nullptr, in.encoded.description, nullptr, nullptr, &record, &s),
                  noErr);
        return s;
    },
    [](CFTypeRef s, Inputs& in, Probe& probe, size_t i) {
        CMSampleBufferRef sb = counted_sample(in.encoded, i, probe);
        // Asynchronous decoding lets the call return before its output callback, so inputs can
        // pile up behind the held first callback.
        OSStatus status = VTDecompressionSessionDecodeFrame(decompression_session(s), sb,
                                                            kVTDecodeFrame_EnableAsynchronousDecompression |
                                                                kVTDecodeFrame_EnableTemporalProcessing,
                                                            nullptr, nullptr);
        CFRelease(sb);
        return status;
    },
    [](CFTypeRef s) { return VTDecompressionSessionWaitForAsynchronousFrames(decompression_session(s)); },
    [](CFTypeRef s) { VTDecompressionSessionInvalidate(decompression_session(s)); },
};

enum class End { Invalidate, Release };

struct WorkerCase {
    const SessionKind* kind;
    End end;
};

// Gives names such as "compression_invalidate", used both for the test names and for printing the
// parameter.
std::string name_of(const WorkerCase& c) {
    return std::string(c.kind->name) + (c.end == End::Invalidate ? "_invalidate" : "_release");
}
void PrintTo(const WorkerCase& c, std::ostream* os) { *os << name_of(c); }
std::string case_name(const ::testing::TestParamInfo<WorkerCase>& info) { return name_of(info.param); }

class PlatformSessionWorkerThread : public ::testing::TestWithParam<WorkerCase> {
protected:
    // Resets seams before and after each case, so the worker-thread setting made in the test does
    // not carry over to other tests.
    void SetUp() override { seams::reset_seams(); }
    void TearDown() override { seams::reset_seams(); }
};

TEST_P(PlatformSessionWorkerThread, EndingWithInputsQueuedStopsCallbacksAndFreesEveryInput) {
    const WorkerCase& c = GetParam();
    Inputs in;
    in.clip = vt::make_nv12_clip(kSize, kSize, kInputs);
    // Only decompression needs encoded samples; `ASSERT_NO_FATAL_FAILURE` stops the case if
    // encoding failed.
    if (c.kind == &kDecompression) {
        ASSERT_NO_FATAL_FAILURE(encode_clip(in.clip, in.encoded));
    }

    // Set after `encode_clip`, so only the session under test uses the worker thread.
    seams::set_worker_thread(true);
    Probe probe;
    CFTypeRef s = c.kind->create(in, probe);
    ASSERT_NE(s, nullptr);
    for (size_t i = 0; i < kInputs; ++i) ASSERT_EQ(c.kind->submit(s, in, probe, i), noErr) << i;

    // The worker sits in its first callback; the gate opens only once the
    // end has begun, so the inputs behind that one are still queued.
    EXPECT_TRUE(probe.wait_for_first_callback());
    // The 100 ms delay lets the end call start while the worker is still held, so the callbacks
    // for the queued inputs must be dropped rather than run.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        probe.open_gate();
    });
    if (c.end == End::Invalidate) c.kind->invalidate(s);
    else CFRelease(s);
    // Read after the end has returned; any later rise counts as a callback after the end.
    size_t at_end = probe.seen();
    // Joined before any further check: a joinable `std::thread` would terminate the run when
    // destroyed, and `probe` must outlive the opener.
    opener.join();
    EXPECT_LT(at_end, kInputs) << "queued inputs were run after the end began";

    if (c.end == End::Invalidate) {
        // After Invalidate the caller still holds its reference, so the object can be called; this
        // submit makes one more input, which must be freed even though it is refused.
        EXPECT_EQ(c.kind->submit(s, in, probe, 0), kVTInvalidSessionErr);
        EXPECT_EQ(c.kind->drain(s), kVTInvalidSessionErr);
        CFRelease(s);
    }
    // Grace period in which a late callback would show up in `seen()`.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(probe.seen(), at_end) << "a callback came after the end";
    // Invalidate gives 16 + 1 = 17 frees; Release gives 16, because after the release `s` is not
    // touched again.
    size_t expected_freed = c.end == End::Invalidate ? kInputs + 1 : kInputs;  // + the refused one
    EXPECT_EQ(probe.freed.load(), expected_freed);
}

INSTANTIATE_TEST_SUITE_P(Ends, PlatformSessionWorkerThread,
                         ::testing::Values(WorkerCase{&kCompression, End::Invalidate},
                                           WorkerCase{&kCompression, End::Release},
                                           WorkerCase{&kDecompression, End::Invalidate},
                                           WorkerCase{&kDecompression, End::Release}),
                         case_name);

}  // namespace
