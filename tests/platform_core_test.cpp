// The platform layer's object model (CoreFoundation), CoreMedia buffers and
// descriptions, and CoreVideo pixel buffers: counts, content equality,
// ownership of caller memory (release callbacks exactly once, never after a
// failed create).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "platform/core_media.h"
#include "platform/core_video.h"
#include "platform/test_seams.h"

namespace {

using namespace vorla::platform;
namespace seams = vorla::platform::testing;

// Builds a CFString from a NUL-terminated UTF-8 C string; the length passed excludes the
// terminator.
CFStringRef make_string(const char* s) {
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s), CFIndex(std::strlen(s)),
                                   kCFStringEncodingUTF8, false);
}

// The caller owns the returned number and must release it.
CFNumberRef make_i32(int32_t v) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v); }

// The object's count of holders, or -1 for an immortal constant.
long retain_count(CFTypeRef obj) {
    // Reads the layer's object header. Objects without a destroy function are immortal constants
    // and report -1; all others report their live holder count.
    const CFObject* o = cf_object(obj);
    return o->destroy ? o->rc.load() : -1;
}

class PlatformCore : public ::testing::Test {
protected:
    // Seams are reset before and after each test, so an injected failure never reaches the next
    // test.
    void SetUp() override { seams::reset_seams(); }
    void TearDown() override { seams::reset_seams(); }
};

// ---- object model ----

TEST_F(PlatformCore, CountsAndImmortalConstants) {
    // A new object starts with one holder. CFRetain adds one and returns its argument; CFRelease
    // takes one away.
    CFNumberRef n = make_i32(7);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(retain_count(n), 1);
    EXPECT_EQ(CFRetain(n), n);
    EXPECT_EQ(retain_count(n), 2);
    CFRelease(n);
    EXPECT_EQ(retain_count(n), 1);
    CFRelease(n);

    // Constants ignore retain and release, so three releases neither destroy them nor change their
    // count.
    for (CFTypeRef constant : {CFTypeRef(kCFBooleanTrue), CFTypeRef(kCMSampleAttachmentKey_NotSync)}) {
        for (int i = 0; i < 3; ++i) CFRelease(constant);
        CFRetain(constant);
        EXPECT_EQ(retain_count(constant), -1);
    }
    // A null argument raises a Fault and is never ignored.
    EXPECT_THROW(CFRelease(nullptr), vorla::Fault);
    EXPECT_THROW(CFRetain(nullptr), vorla::Fault);
}

TEST_F(PlatformCore, ReleaseFromManyThreadsDestroysOnce) {
    // Static because the free callback is a captureless lambda converted to a function pointer,
    // which cannot capture a local.
    static std::atomic<int> frees{0};
    frees = 0;
    auto* block = static_cast<uint8_t*>(std::malloc(16));
    // Block source fields: version 0, no allocator, the counting free, and no refCon.
    CMBlockBufferCustomBlockSource source{0, nullptr,
                                          [](void*, void* p, size_t) {
                                              ++frees;
                                              std::free(p);
                                          },
                                          nullptr};
    CMBlockBufferRef b = nullptr;
    ASSERT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, block, 16, nullptr, &source, 0, 16, 0, &b), noErr);
    std::vector<std::thread> threads;
    // Eight threads each do 20000 retain and release pairs. The test's own reference is held
    // throughout, so the count never reaches zero and nothing is freed while they run.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([b] {
            for (int i = 0; i < 20000; ++i) {
                CFRetain(b);
                CFRelease(b);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(frees, 0);
    // The last reference frees the block exactly once.
    CFRelease(b);
    EXPECT_EQ(frees, 1);
}

TEST_F(PlatformCore, EqualityAndHashByContent) {
    CFStringRef a = make_string("NotSync");
    CFStringRef other = make_string("NotSynd");
    CFNumberRef i32 = make_i32(5);
    int64_t five = 5;
    CFNumberRef i64 = CFNumberCreate(nullptr, kCFNumberSInt64Type, &five);
    double five_f = 5.0;
    CFNumberRef f64 = CFNumberCreate(nullptr, kCFNumberFloat64Type, &five_f);
    const UInt8 bytes[] = {1, 2, 3};
    CFDataRef d1 = CFDataCreate(nullptr, bytes, 3);
    CFDataRef d2 = CFDataCreate(nullptr, bytes, 3);
    // Each case checks equality in both directions, and each equal pair must also hash alike.
    struct Case {
        const char* name;
        CFTypeRef x, y;
        bool equal;
    } cases[] = {
        {"string vs constant", a, kCMSampleAttachmentKey_NotSync, true},
        {"different strings", a, other, false},
        {"i32 vs i64", i32, i64, true},
        {"i32 vs f64", i32, f64, true},
        {"number vs string", i32, a, false},
        {"equal data", d1, d2, true},
        {"true vs false", kCFBooleanTrue, kCFBooleanFalse, false},
        {"true vs itself", kCFBooleanTrue, kCFBooleanTrue, true},
    };
    // Numbers compare by value across storage types, so int32 5, int64 5 and double 5.0 are all
    // equal. A string equals the constant key with the same text.
    for (const auto& c : cases) {
        EXPECT_EQ(bool(CFEqual(c.x, c.y)), c.equal) << c.name;
        EXPECT_EQ(bool(CFEqual(c.y, c.x)), c.equal) << c.name;
        if (c.equal) {
            EXPECT_EQ(CFHash(c.x), CFHash(c.y)) << c.name;
        }
    }
    for (CFTypeRef o : {CFTypeRef(a), CFTypeRef(other), CFTypeRef(i32), CFTypeRef(i64), CFTypeRef(f64),
                        CFTypeRef(d1), CFTypeRef(d2)})
        CFRelease(o);
}

TEST_F(PlatformCore, NumbersConvertOnlyWhenTheValueFits) {
    CFNumberRef n = make_i32(300);
    int8_t small = 0;
    int16_t medium = 0;
    int64_t wide = 0;
    double f = 0;
    // 300 is outside int8's range of -128 to 127, so that conversion fails. int16, int64 and
    // double can all hold it.
    EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt8Type, &small));
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt16Type, &medium));
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt64Type, &wide));
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberFloat64Type, &f));
    EXPECT_EQ(medium, 300);
    EXPECT_EQ(wide, 300);
    EXPECT_EQ(f, 300.0);
    CFRelease(n);
    // 99 is not a number type, and a null value pointer is refused; both return null.
    EXPECT_EQ(CFNumberCreate(nullptr, 99, &wide), nullptr);
    EXPECT_EQ(CFNumberCreate(nullptr, kCFNumberSInt32Type, nullptr), nullptr);
    // Only the next create fails; the one after it succeeds.
    seams::fail_once("CFNumberCreate", -1);
    EXPECT_EQ(make_i32(1), nullptr);
    CFNumberRef again = make_i32(1);
    EXPECT_NE(again, nullptr);
    CFRelease(again);
}

TEST_F(PlatformCore, StringsAndDataCopyTheirBytes) {
    char text[] = "av1C";
    // Even with kCFAllocatorNull, the string copies its bytes. The later write to text therefore
    // does not show through.
    CFStringRef s = CFStringCreateWithBytesNoCopy(nullptr, reinterpret_cast<const UInt8*>(text), 4,
                                                  kCFStringEncodingUTF8, false, kCFAllocatorNull);
    UInt8 raw[] = {9, 8, 7};
    CFDataRef d = CFDataCreate(nullptr, raw, 3);
    // Changing the source arrays after create must not affect either object.
    text[0] = 'x';
    raw[0] = 0;
    EXPECT_EQ(cf_string_view(s), "av1C");
    ASSERT_EQ(CFDataGetLength(d), 3);
    EXPECT_EQ(CFDataGetBytePtr(d)[0], 9);
    CFRelease(s);
    CFRelease(d);
    // The UTF-16 encoding is refused with null.
    EXPECT_EQ(CFStringCreateWithBytes(nullptr, raw, 3, 0x0100 /* UTF-16 */, false), nullptr);
}

TEST_F(PlatformCore, DictionariesLookUpByContentAndOwnTheirEntries) {
    CFStringRef key = make_string("PixelFormatType");
    CFNumberRef v1 = make_i32(1);
    CFNumberRef v2 = make_i32(2);
    const void* keys[] = {key, kCMSampleAttachmentKey_NotSync};
    const void* values[] = {v1, kCFBooleanTrue};
    CFDictionaryRef d = CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                           &kCFTypeDictionaryValueCallBacks);
    ASSERT_NE(d, nullptr);
    // The dictionary retains each value, so v1 has the caller's reference plus the dictionary's.
    EXPECT_EQ(retain_count(v1), 2);
    // The constant key finds the entry made with a content-equal string.
    EXPECT_EQ(CFDictionaryGetValue(d, kCVPixelBufferPixelFormatTypeKey), v1);
    CFStringRef probe = make_string("NotSync");
    // Lookup also works the other way round: a freshly made string finds the entry stored under
    // the constant key.
    EXPECT_EQ(CFDictionaryGetValue(d, probe), kCFBooleanTrue);
    CFStringRef missing = make_string("Missing");
    EXPECT_EQ(CFDictionaryGetValue(d, missing), nullptr);

    CFMutableDictionaryRef m = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(m, key, v1);
    CFDictionarySetValue(m, kCVPixelBufferPixelFormatTypeKey, v2);  // same content: replaces
    EXPECT_EQ(CFDictionaryGetValue(m, key), v2);
    // Setting v1 in m raised its count to 3. Replacing it released m's hold, leaving 2: one for d
    // and one for the caller.
    EXPECT_EQ(retain_count(v1), 2);

    CFRelease(d);
    CFRelease(m);
    // Releasing both dictionaries releases every key and value they held, which brings each back
    // to the caller's single reference.
    EXPECT_EQ(retain_count(v1), 1);
    EXPECT_EQ(retain_count(v2), 1);
    EXPECT_EQ(retain_count(key), 1);

    // A copy of the standard key callbacks, stored at another address, is refused. The callbacks
    // are recognized by address, not by content.
    CFDictionaryKeyCallBacks other = kCFTypeDictionaryKeyCallBacks;
    EXPECT_EQ(CFDictionaryCreate(nullptr, keys, values, 2, &other, &kCFTypeDictionaryValueCallBacks), nullptr);
    // A null value is refused.
    const void* null_value[] = {nullptr};
    EXPECT_EQ(CFDictionaryCreate(nullptr, keys, null_value, 1, &kCFTypeDictionaryKeyCallBacks,
                                 &kCFTypeDictionaryValueCallBacks),
              nullptr);
    for (CFTypeRef o : {CFTypeRef(key), CFTypeRef(v1), CFTypeRef(v2), CFTypeRef(probe), CFTypeRef(missing)})
        CFRelease(o);
}

TEST_F(PlatformCore, ArraysRetainTheirValues) {
    CFNumberRef n = make_i32(3);
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 3, &kCFTypeArrayCallBacks);
    ASSERT_NE(a, nullptr);
    // n is appended twice and each append retains it: 1 + 2 = 3.
    for (CFTypeRef v : {CFTypeRef(n), CFTypeRef(kCFBooleanFalse), CFTypeRef(n)}) CFArrayAppendValue(a, v);
    EXPECT_EQ(CFArrayGetCount(a), 3);
    EXPECT_EQ(CFArrayGetValueAtIndex(a, 2), n);
    EXPECT_EQ(retain_count(n), 3);
    // Index 3 is past the last element and raises a Fault, rather than reading out of range.
    EXPECT_THROW(CFArrayGetValueAtIndex(a, 3), vorla::Fault);
    CFRelease(a);
    EXPECT_EQ(retain_count(n), 1);
    CFRelease(n);
}

// ---- CoreVideo ----

struct ReleaseCount {
    // Filled in by count_release, so tests can check that the callback ran once and with which
    // planes.
    int calls = 0;
    const void* first_plane = nullptr;
    size_t planes = 0;
};

// Release callback for wrapped planar buffers. It records the number of calls, the plane count and
// the address of the first plane.
void count_release(void* refcon, const void*, size_t, size_t planes, const void* addresses[]) {
    auto* c = static_cast<ReleaseCount*>(refcon);
    ++c->calls;
    c->planes = planes;
    c->first_plane = addresses[0];
}

// The defaults describe a valid 64x32 NV12 buffer with 64-byte rows. Each failure case overrides
// one field.
struct PlanarArgs {
    const char* name;
    size_t width = 64, height = 32;
    OSType format = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    size_t planes = 2;
    size_t luma_row = 64, chroma_row = 64;
    bool null_chroma = false;
    // The name of a function to fail once with -6662, just before the create.
    const char* injected = nullptr;
};

// Lays out one block for both planes, luma rows first and then chroma rows. With the defaults that
// is 64*32 + 64*16 = 3072 bytes, filled with 0x80. The block is wrapped with count_release as its
// release callback.
CVReturn create_planar(const PlanarArgs& a, std::vector<uint8_t>& memory, ReleaseCount& count,
                       CVPixelBufferRef* out) {
    memory.assign(a.luma_row * a.height + a.chroma_row * (a.height / 2), 0x80);
    // null_chroma leaves the chroma base null, to test that this is refused.
    void* bases[2] = {memory.data(), a.null_chroma ? nullptr : memory.data() + a.luma_row * a.height};
    size_t widths[2] = {a.width, a.width / 2};
    size_t heights[2] = {a.height, a.height / 2};
    size_t rows[2] = {a.luma_row, a.chroma_row};
    if (a.injected) seams::fail_once(a.injected, -6662);
    return CVPixelBufferCreateWithPlanarBytes(nullptr, a.width, a.height, a.format, nullptr, 0, a.planes,
                                              bases, widths, heights, rows, &count_release, &count,
                                              nullptr, out);
}

TEST_F(PlatformCore, WrappedPlanesAreReleasedOnceAfterTheLastReference) {
    std::vector<uint8_t> memory;
    ReleaseCount count;
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(create_planar({"valid"}, memory, count, &pb), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetWidth(pb), 64u);
    EXPECT_EQ(CVPixelBufferGetHeight(pb), 32u);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(pb), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(pb, 0), memory.data());
    // Plane 1 starts right after the 64*32 luma bytes.
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(pb, 1), memory.data() + 64 * 32);
    EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(pb, 1), 64u);
    // Chroma is half the width and half the height: 32 by 16.
    EXPECT_EQ(CVPixelBufferGetWidthOfPlane(pb, 1), 32u);
    EXPECT_EQ(CVPixelBufferGetHeightOfPlane(pb, 1), 16u);
    // A plane index past the last plane gives null.
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(pb, 2), nullptr);
    EXPECT_EQ(CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    CFRetain(pb);
    CFRelease(pb);
    // Still held by the first reference after the retain and release pair.
    EXPECT_EQ(count.calls, 0);
    CFRelease(pb);
    EXPECT_EQ(count.calls, 1);
    // On the last release the callback receives both planes and the base address of plane 0.
    EXPECT_EQ(count.planes, 2u);
    EXPECT_EQ(count.first_plane, memory.data());
}

TEST_F(PlatformCore, FailedWrapsNeverCallTheRelease) {
    // Each case breaks one argument. 'BGRA' is not a planar format here. A 63-byte luma row is
    // shorter than the 64-pixel width. 62-byte chroma rows hold fewer than 32 CbCr pairs.
    const PlanarArgs cases[] = {
        {.name = "format 'BGRA'", .format = fourcc("BGRA")},
        {.name = "three planes", .planes = 3},
        {.name = "width 0", .width = 0},
        {.name = "luma rows too short", .luma_row = 63},
        {.name = "chroma rows too short", .width = 64, .chroma_row = 62},
        {.name = "NULL chroma plane", .null_chroma = true},
        {.name = "injected failure", .injected = "CVPixelBufferCreateWithPlanarBytes"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> memory;
        ReleaseCount count;
        // Preset to a non-null pointer, so a failed create must write nullptr out.
        CVPixelBufferRef pb = reinterpret_cast<CVPixelBufferRef>(&count);
        EXPECT_NE(create_planar(c, memory, count, &pb), kCVReturnSuccess) << c.name;
        EXPECT_EQ(pb, nullptr) << c.name;
        // A failed create never takes ownership, so the release never runs and the memory stays
        // the caller's.
        EXPECT_EQ(count.calls, 0) << c.name;
    }
}

TEST_F(PlatformCore, OwnedPixelBuffersRoundRowsTo64) {
    CVPixelBufferRef pb = nullptr;
    // Buffers the layer allocates pad each row to a multiple of 64, so 33 bytes become 64.
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 33, 17, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &pb),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(pb, 0), 64u);
    // Chroma sizes round up: (33+1)/2 = 17 wide and (17+1)/2 = 9 high.
    EXPECT_EQ(CVPixelBufferGetWidthOfPlane(pb, 1), 17u);
    EXPECT_EQ(CVPixelBufferGetHeightOfPlane(pb, 1), 9u);
    CFRelease(pb);
    // The unknown format 'y420' is refused with kCVReturnInvalidPixelFormat.
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 16, 16, fourcc("y420"), nullptr, &pb), kCVReturnInvalidPixelFormat);
}

// Packed planes: rows exactly the width, CbCr right after luma, the block
// handed over once and only while one reference holds the buffer; sizes
// that would leave rows unaligned get the padded planes.
TEST_F(PlatformCore, PackedPixelBuffersHandTheirBlockOver) {
    const void* keys[] = {kCVPixelBufferPackedHeapBlockKey};
    const void* values[] = {kCFBooleanTrue};
    CFDictionaryRef packed = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                &kCFTypeDictionaryValueCallBacks);
    // Only the 64x48, 1920x1080 and 16x2 cases with attributes are packed. 72x48, 64x47 and the
    // case with no attributes fall back to padded rows.
    struct Case {
        size_t w, h;
        CFDictionaryRef attributes;
        bool packed;
    } cases[] = {{64, 48, packed, true},  {1920, 1080, packed, true}, {16, 2, packed, true},
                 {72, 48, packed, false}, {64, 47, packed, false},    {64, 48, nullptr, false}};
    for (const Case& c : cases) {
        std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + (c.attributes ? " packed" : "");
        CVPixelBufferRef pb = nullptr;
        ASSERT_EQ(CVPixelBufferCreate(nullptr, c.w, c.h, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                      c.attributes, &pb),
                  kCVReturnSuccess)
            << name;
        auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, 0));
        size_t row = CVPixelBufferGetBytesPerRowOfPlane(pb, 0);
        // Unpacked rows round up to a multiple of 64 bytes, so a width of 72 gives 128.
        EXPECT_EQ(row, c.packed ? c.w : (c.w + 63) / 64 * 64) << name;
        EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(pb, 1), c.packed ? c.w : (c.w + 63) / 64 * 64) << name;
        // CbCr starts right after the luma plane in both layouts.
        EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(pb, 1), luma + row * c.h) << name;
        size_t size = 0;
        // While an extra reference is held, taking the block must fail.
        CFRetain(pb);
        EXPECT_EQ(cv_pixel_buffer_take_block(pb, &size), nullptr) << name << ": another reference exists";
        CFRelease(pb);
        // With a single reference left, a packed buffer hands over its block; an unpacked one
        // returns null.
        UInt8* block = cv_pixel_buffer_take_block(pb, &size);
        EXPECT_EQ(block != nullptr, c.packed) << name;
        if (block) {
            EXPECT_EQ(block, luma) << name;
            // The block is the whole NV12 frame, so 64x48 gives 64*48*3/2 = 4608 bytes.
            EXPECT_EQ(size, c.w * c.h * 3 / 2) << name;
            // After the handover, the buffer no longer points into the block.
            EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(pb, 0), nullptr) << name;
            EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(pb, 1), nullptr) << name;
            EXPECT_EQ(cv_pixel_buffer_take_block(pb, &size), nullptr) << name << ": taken twice";
            std::memset(block, 0x5A, size);  // the whole block is the caller's
            // The caller now owns the block and frees it with std::free.
            std::free(block);
        } else {
            EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(pb, 0), luma) << name << ": nothing changed";
        }
        // Released after the block was freed, so this release must not touch the block.
        CFRelease(pb);
    }
    CFRelease(packed);
}

// ---- CoreMedia ----

struct FreeCount {
    int calls = 0;
};

TEST_F(PlatformCore, BlockBuffersFreeTheirBlockOnceAndNeverOnFailure) {
    // Counts each call in the case's FreeCount and frees the block.
    auto free_block = [](void* refcon, void* block, size_t) {
        ++static_cast<FreeCount*>(refcon)->calls;
        std::free(block);
    };
    // Offset 9 lies past the 8-byte block, and 2 + 7 = 9 runs past its end. Version 1 of the block
    // source is refused.
    struct Case {
        const char* name;
        size_t offset, length;
        uint32_t version;
        const char* injected;
        OSStatus expected;
    } cases[] = {
        {"valid", 2, 6, 0, nullptr, noErr},
        {"offset past the block", 9, 0, 0, nullptr, kCMBlockBufferBadOffsetParameterErr},
        {"length past the block", 2, 7, 0, nullptr, kCMBlockBufferBadLengthParameterErr},
        {"source version 1", 0, 8, 1, nullptr, kCMBlockBufferBadCustomBlockSourceErr},
        {"injected failure", 0, 8, 0, "CMBlockBufferCreateWithMemoryBlock", -12700},
    };
    for (const auto& c : cases) {
        FreeCount count;
        auto* block = static_cast<uint8_t*>(std::malloc(8));
        for (int i = 0; i < 8; ++i) block[i] = uint8_t(i);
        CMBlockBufferCustomBlockSource source{c.version, nullptr, free_block, &count};
        // fail_once makes the next create return the case's own expected status.
        if (c.injected) seams::fail_once(c.injected, c.expected);
        CMBlockBufferRef b = nullptr;
        OSStatus s = CMBlockBufferCreateWithMemoryBlock(nullptr, block, 8, nullptr, &source, c.offset,
                                                        c.length, 0, &b);
        EXPECT_EQ(s, c.expected) << c.name;
        if (s != noErr) {
            EXPECT_EQ(b, nullptr) << c.name;
            EXPECT_EQ(count.calls, 0) << c.name;
            // A failed create never took the block, so the test frees it itself.
            std::free(block);
            continue;
        }
        // Offset 2 with length 6 exposes bytes 2 to 7 of the block.
        EXPECT_EQ(CMBlockBufferGetDataLength(b), 6u);
        uint8_t out[6] = {};
        EXPECT_EQ(CMBlockBufferCopyDataBytes(b, 0, 6, out), noErr);
        EXPECT_EQ(out[0], 2);
        EXPECT_EQ(out[5], 7);
        // Offset 1 plus 6 bytes runs past the 6-byte data length.
        EXPECT_EQ(CMBlockBufferCopyDataBytes(b, 1, 6, out), kCMBlockBufferBadOffsetParameterErr);
        CFRelease(b);
        // Releasing the buffer calls the source's free exactly once.
        EXPECT_EQ(count.calls, 1) << c.name;
    }
}

TEST_F(PlatformCore, SampleBuffersHoldDataDescriptionTimingAndAttachments) {
    CMBlockBufferRef block = nullptr;
    // With no memory given and the assure-now flag set, the block buffer allocates its own 4
    // bytes.
    ASSERT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, 4, nullptr, nullptr, 0, 4,
                                                 kCMBlockBufferAssureMemoryNowFlag, &block),
              noErr);
    CMVideoFormatDescriptionRef desc = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, kCMVideoCodecType_AppleProRes422HQ, 64, 32, nullptr, &desc),
              noErr);
    // Field order is duration, presentation time, decode time: a duration of 1001/30000, pts
    // 7/30000 and no decode time.
    CMSampleTimingInfo timing{CMTimeMake(1001, 30000), CMTimeMake(7, 30000), kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    ASSERT_EQ(CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, desc, 1, 1, &timing, 0, nullptr,
                                   &sample),
              noErr);
    // The sample holds one reference to its block and one to its description, on top of the test's
    // own.
    EXPECT_EQ(retain_count(block), 2);
    EXPECT_EQ(retain_count(desc), 2);
    EXPECT_EQ(CMSampleBufferGetDataBuffer(sample), block);
    EXPECT_EQ(CMSampleBufferGetFormatDescription(sample), desc);
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample).value, 7);
    EXPECT_EQ(CMSampleBufferGetDuration(sample).value, 1001);
    // false does not create the array. true creates one holding a single dictionary for the single
    // sample, and later lookups return that same array.
    EXPECT_EQ(CMSampleBufferGetSampleAttachmentsArray(sample, false), nullptr);
    CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, true);
    ASSERT_NE(attachments, nullptr);
    ASSERT_EQ(CFArrayGetCount(attachments), 1);
    EXPECT_EQ(CFGetTypeID(CFArrayGetValueAtIndex(attachments, 0)), CFDictionaryGetTypeID());
    EXPECT_EQ(CMSampleBufferGetSampleAttachmentsArray(sample, false), attachments);
    CFRelease(sample);
    // Releasing the sample drops its references to block and description.
    EXPECT_EQ(retain_count(block), 1);
    EXPECT_EQ(retain_count(desc), 1);

    // Only data marked ready, with one sample and one timing entry, is accepted. Each refusal must
    // leave the block's count at 1.
    struct Case {
        const char* name;
        bool ready;
        CMItemCount samples, timings;
        const char* injected;
    } refused[] = {
        {"not ready", false, 1, 1, nullptr},
        {"two samples", true, 2, 1, nullptr},
        {"two timing entries", true, 1, 2, nullptr},
        {"injected failure", true, 1, 1, "CMSampleBufferCreate"},
    };
    for (const auto& c : refused) {
        if (c.injected) seams::fail_once(c.injected, -12730);
        CMSampleBufferRef s = nullptr;
        EXPECT_NE(CMSampleBufferCreate(nullptr, block, c.ready, nullptr, nullptr, desc, c.samples, c.timings,
                                       &timing, 0, nullptr, &s),
                  noErr)
            << c.name;
        EXPECT_EQ(s, nullptr) << c.name;
        EXPECT_EQ(retain_count(block), 1) << c.name;
    }
    CFRelease(block);
    CFRelease(desc);
}

TEST_F(PlatformCore, FormatDescriptionsKeepTheirParameterSets) {
    // The description keeps its own copies of these bytes.
    const UInt8 sps[] = {0x67, 0x42, 0xC0, 0x1E};
    const UInt8 pps[] = {0x68, 0xCE, 0x3C, 0x80};
    const UInt8* sets[] = {sps, pps};
    size_t sizes[] = {sizeof sps, sizeof pps};
    CMFormatDescriptionRef d = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 2, sets, sizes, 4, &d), noErr);
    const UInt8* p = nullptr;
    size_t size = 0, count = 0;
    int nal_length = 0;
    // Index 1 is the second set. count returns the total number of sets and nal_length the size of
    // the length prefix.
    ASSERT_EQ(CMVideoFormatDescriptionGetH264ParameterSetAtIndex(d, 1, &p, &size, &count, &nal_length), noErr);
    EXPECT_NE(p, pps);  // copied
    EXPECT_EQ(std::memcmp(p, pps, sizeof pps), 0);
    EXPECT_EQ(size, sizeof pps);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(nal_length, 4);
    // The output pointers may be null when only the count is wanted.
    EXPECT_EQ(CMVideoFormatDescriptionGetH264ParameterSetAtIndex(d, 0, nullptr, nullptr, &count, nullptr), noErr);
    // Index 2 equals the count and is out of range.
    EXPECT_EQ(CMVideoFormatDescriptionGetH264ParameterSetAtIndex(d, 2, &p, &size, &count, nullptr),
              kCMFormatDescriptionError_InvalidParameter);
    // An H.264 description has no HEVC parameter sets.
    EXPECT_EQ(CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(d, 0, &p, &size, &count, nullptr),
              kCMFormatDescriptionError_InvalidParameter);
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(d), kCMVideoCodecType_H264);
    CFRelease(d);

    // Refused inputs: fewer than two sets, the pair in the wrong order, a zero-length set, and a
    // 3-byte length prefix.
    const UInt8* swapped[] = {pps, sps};
    size_t zero[] = {4, 0};
    struct Case {
        const char* name;
        size_t count;
        const UInt8* const* sets;
        const size_t* sizes;
        int nal_length;
    } refused[] = {
        {"one set", 1, sets, sizes, 4},
        {"PPS before SPS", 2, swapped, sizes, 4},
        {"empty set", 2, sets, zero, 4},
        {"length size 3", 2, sets, sizes, 3},
    };
    for (const auto& c : refused) {
        CMFormatDescriptionRef out = nullptr;
        EXPECT_EQ(CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, c.count, c.sets, c.sizes,
                                                                      c.nal_length, &out),
                  kCMFormatDescriptionError_InvalidParameter)
            << c.name;
        // A refused create leaves the output null.
        EXPECT_EQ(out, nullptr) << c.name;
    }
    CMVideoFormatDescriptionRef v = nullptr;
    // An unknown codec and a zero width are both refused.
    EXPECT_EQ(CMVideoFormatDescriptionCreate(nullptr, fourcc("xxxx"), 16, 16, nullptr, &v),
              kCMFormatDescriptionError_InvalidParameter);
    EXPECT_EQ(CMVideoFormatDescriptionCreate(nullptr, kCMVideoCodecType_AV1, 0, 16, nullptr, &v),
              kCMFormatDescriptionError_InvalidParameter);
}

}  // namespace
