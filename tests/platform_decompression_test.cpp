// Decompression sessions' pictures on H.264 files ffmpeg makes: with
// kCVPixelBufferPackedHeapBlockKey in the destination attributes each
// picture is a new packed buffer whose block the callback takes over (the
// picture written once, where its consumer keeps it); without it, pooled
// buffers with padded rows. Both hold the same pixels; sizes whose rows
// would be unaligned fall back to the padded planes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitstream/avc.h"
#include "platform/test_seams.h"
#include "platform/video_toolbox.h"
#include "support/generic_demux.h"

namespace {

using namespace vorla::platform;
namespace seams = vorla::platform::testing;

struct Picture {
    size_t width = 0, height = 0, row = 0, chroma_row = 0;
    bool taken = false;
    std::vector<uint8_t> nv12;  // packed rows, luma then CbCr
};

struct Pictures {
    bool take = false;
    std::vector<Picture> got;
};

// Output callback for the session. It copies only the visible bytes of each row of both planes,
// dropping any row padding, so packed and pooled pictures can be compared byte for byte. If the
// status check fails, ASSERT_EQ returns from this callback alone, the picture is not recorded, and
// the count checks in the test then fail.
void on_picture(void* refcon, void*, OSStatus status, VTDecodeInfoFlags, CVImageBufferRef image, CMTime, CMTime) {
    auto* out = static_cast<Pictures*>(refcon);
    ASSERT_EQ(status, noErr);
    Picture p;
    p.width = CVPixelBufferGetWidth(image);
    p.height = CVPixelBufferGetHeight(image);
    p.row = CVPixelBufferGetBytesPerRowOfPlane(image, 0);
    p.chroma_row = CVPixelBufferGetBytesPerRowOfPlane(image, 1);
    const auto* luma = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(image, 0));
    const auto* chroma = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(image, 1));
    // The chroma plane has height / 2 rows of width bytes of interleaved CbCr. For 64 x 46 that is
    // 46 * 64 + 23 * 64 = 4416 bytes in all.
    for (size_t r = 0; r < p.height; ++r) p.nv12.insert(p.nv12.end(), luma + r * p.row, luma + r * p.row + p.width);
    for (size_t r = 0; r < p.height / 2; ++r)
        p.nv12.insert(p.nv12.end(), chroma + r * p.chroma_row, chroma + r * p.chroma_row + p.width);
    size_t size = 0;
    // A block is requested only when `take` is set. A null return leaves `taken` false, and the
    // test expects null for pooled buffers and for the unaligned size.
    UInt8* block = out->take ? cv_pixel_buffer_take_block(image, &size) : nullptr;
    if (block) {
        p.taken = true;
        // A block equal in size to the packed copy holds no row padding. For 160 x 90 that is 160
        // * 90 + 160 * 45 = 21600 bytes.
        EXPECT_EQ(size, p.nv12.size());
        EXPECT_EQ(std::memcmp(block, p.nv12.data(), size), 0) << "the block is the packed picture";
        // Taking the block hands it to the callback, which frees it here once it has been checked.
        std::free(block);
    }
    out->got.push_back(std::move(p));
}

// Every picture of an H.264 file of w x h, decoded by a session made with
// `attributes`.
Pictures decode(uint32_t w, uint32_t h, CFDictionaryRef attributes, bool take) {
    vt::TempDir dir;
    std::string path = dir.path("in.mp4");
    // Five frames with up to two B-frames, so the decode order of the packets differs from their
    // presentation order.
    vt::ffmpeg_make("-f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30",
                    "-frames:v 5 -c:v libx264 -bf 2 -pix_fmt yuv420p", path);
    vt::DemuxResult d = vt::demux(vt::read_file(path));
    auto config = vorla::parse_avc_decoder_config(d.streams.at(0).config);
    // The format description is built from exactly one SPS and one PPS, so any other count is
    // reported as a failure.
    EXPECT_TRUE(config && config->sps.size() == 1 && config->pps.size() == 1);
    Pictures out;
    out.take = take;
    // With no config nothing is decoded, and the empty result fails the caller's count assertions.
    if (!config) return out;
    const UInt8* sets[] = {config->sps[0].data(), config->pps[0].data()};
    size_t sizes[] = {config->sps[0].size(), config->pps[0].size()};
    CMFormatDescriptionRef desc = nullptr;
    // The 4 is the byte length of the size prefix in front of each NAL unit in the demuxed
    // packets.
    EXPECT_EQ(CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 2, sets, sizes, 4, &desc), noErr);
    // The session's callbacks write into `out` through the refcon, so `out` must stay alive until
    // the wait below has returned.
    VTDecompressionOutputCallbackRecord record{&on_picture, &out};
    VTDecompressionSessionRef s = nullptr;
    EXPECT_EQ(VTDecompressionSessionCreate(nullptr, desc, nullptr, attributes, &record, &s), noErr);
    for (const auto& p : d.packets) {
        // Each packet is copied into malloc memory, and the custom block source's free routine
        // releases it once the block buffer no longer needs it.
        void* block = std::malloc(p.data.size());
        std::memcpy(block, p.data.data(), p.data.size());
        CMBlockBufferCustomBlockSource source{0, nullptr, [](void*, void* memory, size_t) { std::free(memory); },
                                              nullptr};
        CMBlockBufferRef bb = nullptr;
        EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, block, p.data.size(), nullptr, &source, 0,
                                                     p.data.size(), 0, &bb),
                  noErr);
        // Duration, pts and dts are all expressed in units of 1 / tb_den.
        auto scale = CMTimeScale(d.streams[0].tb_den);
        CMSampleTimingInfo timing{CMTimeMake(p.duration, scale), CMTimeMake(p.pts, scale), CMTimeMake(p.dts, scale)};
        CMSampleBufferRef sb = nullptr;
        EXPECT_EQ(CMSampleBufferCreate(nullptr, bb, true, nullptr, nullptr, desc, 1, 1, &timing, 0, nullptr, &sb),
                  noErr);
        // The sample buffer holds its own reference to the block buffer, so this reference can be
        // dropped here.
        CFRelease(bb);
        // Temporal processing lets the session hold back pictures and reorder them; the wait after
        // the loop flushes whatever it still holds.
        EXPECT_EQ(VTDecompressionSessionDecodeFrame(s, sb, kVTDecodeFrame_EnableTemporalProcessing, nullptr, nullptr),
                  noErr);
        CFRelease(sb);
    }
    // All callbacks must have finished before the session is released and before `out` is
    // returned.
    EXPECT_EQ(VTDecompressionSessionWaitForAsynchronousFrames(s), noErr);
    CFRelease(s);
    CFRelease(desc);
    return out;
}

// Builds a one-entry dictionary that asks for packed buffers; the caller releases it.
CFDictionaryRef packed_attributes() {
    const void* keys[] = {kCVPixelBufferPackedHeapBlockKey};
    const void* values[] = {kCFBooleanTrue};
    return CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

struct SizeCase {
    const char* name;
    uint32_t w, h;
    bool packed;  // with the attribute, the pictures come packed
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class PlatformDecompressionPictures : public ::testing::TestWithParam<SizeCase> {
protected:
    // Seams are reset both before and after each case, so injected failures or modes left by other
    // tests cannot change how the session behaves.
    void SetUp() override { seams::reset_seams(); }
    void TearDown() override { seams::reset_seams(); }
};

TEST_P(PlatformDecompressionPictures, PackedWhenAskedPooledOtherwise) {
    const SizeCase& c = GetParam();
    CFDictionaryRef attributes = packed_attributes();
    // Each call encodes its own file, and the two results are compared picture by picture, so both
    // runs must produce the same pictures.
    Pictures packed = decode(c.w, c.h, attributes, true);
    CFRelease(attributes);
    // The pooled run also asks for blocks, which checks that pooled buffers give none.
    Pictures pooled = decode(c.w, c.h, nullptr, true);
    ASSERT_EQ(packed.got.size(), 5u);
    ASSERT_EQ(pooled.got.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const Picture& a = packed.got[i];
        const Picture& b = pooled.got[i];
        EXPECT_EQ(a.taken, c.packed) << i;
        // Packed rows equal the width, so 160 gives 160. The unaligned case falls back to padded
        // rows, so 72 gives (72 + 63) / 64 * 64 = 128, just as pooled 160 gives 192.
        EXPECT_EQ(a.row, c.packed ? c.w : (c.w + 63) / 64 * 64) << i;
        EXPECT_FALSE(b.taken) << i << ": pooled buffers are not taken";
        EXPECT_EQ(b.row, (c.w + 63) / 64 * 64) << i;
        EXPECT_EQ(a.nv12, b.nv12) << "picture " << i;
    }
}

// 72 x 48 is the case expected to fall back to padded planes, while 64 x 46 is still expected to
// come packed. Each case's name becomes its test name suffix.
INSTANTIATE_TEST_SUITE_P(Sizes, PlatformDecompressionPictures,
                         ::testing::Values(SizeCase{"w64_h48", 64, 48, true}, SizeCase{"w160_h90", 160, 90, true},
                                           SizeCase{"w72_h48_unaligned_rows", 72, 48, false},
                                           SizeCase{"w64_h46", 64, 46, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
