// CoreVideo pixel buffers.
#include "platform/core_video.h"

#include <cstdlib>
#include <memory>

#include "base/fault.h"
#include "platform/test_seams.h"

namespace vorla::platform {

namespace {
// constinit builds these key strings at compile time, so the exported keys below point at valid
// objects before any static initializer can read them.
constinit __CFString pixel_format_key{"PixelFormatType", 15};
constinit __CFString packed_heap_block_key{"PackedHeapBlock", 15};
}  // namespace

const CFStringRef kCVPixelBufferPixelFormatTypeKey = &pixel_format_key;
const CFStringRef kCVPixelBufferPackedHeapBlockKey = &packed_heap_block_key;

// One plane's layout: width counts luma pixels on plane 0 and CbCr pairs on plane 1, so
// bytes_per_row is at least width times 1 or 2.
struct Plane {
    UInt8* base = nullptr;
    size_t bytes_per_row = 0;
    size_t width = 0;
    size_t height = 0;
};

// Either wraps the caller's planes (release set, storage NULL) or owns them in storage (release
// NULL); the two creators below never set both.
struct __CVBuffer : CFObject {
    OSType format = 0;
    size_t width = 0;
    size_t height = 0;
    Plane planes[2];
    // Owned planes (a block of the C heap), or NULL when wrapping.
    std::unique_ptr<UInt8, decltype(&std::free)> storage{nullptr, &std::free};
    size_t storage_size = 0;
    bool packed = false;  // planes packed in `storage`, which may be taken
    CVPixelBufferReleasePlanarBytesCallback release = nullptr;
    void* release_refcon = nullptr;
    void* data_ptr = nullptr;
    size_t data_size = 0;
    std::atomic<int> locks{0};
    __CVBuffer() : CFObject(kCFTypeIDPixelBuffer, &free_object) {}
    // The callback sees both plane addresses before delete, whose unique_ptr then frees any
    // storage still owned.
    static void free_object(CFObject* o) {
        auto* b = static_cast<__CVBuffer*>(o);
        if (b->release) {
            const void* addresses[2] = {b->planes[0].base, b->planes[1].base};
            b->release(b->release_refcon, b->data_ptr, b->data_size, 2, addresses);
        }
        delete b;
    }
};

namespace {

bool supported_format(OSType f) {
    return f == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
           f == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}

// Goes through check, which receives false for a NULL reference or any other CoreFoundation type,
// so the accessors below are reached with a pixel buffer.
__CVBuffer* buffer_of(CVPixelBufferRef pb) {
    check(pb && CFGetTypeID(pb) == kCFTypeIDPixelBuffer, "not a pixel buffer");
    return pb;
}

}  // namespace

CVPixelBufferRef cv_pixel_buffer_cast(CFTypeRef obj) {
    return obj && CFGetTypeID(obj) == kCFTypeIDPixelBuffer
               ? static_cast<CVPixelBufferRef>(const_cast<void*>(obj))
               : nullptr;
}

CVReturn CVPixelBufferCreateWithPlanarBytes(
    CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType, void* dataPtr,
    size_t dataSize, size_t numberOfPlanes, void* planeBaseAddress[], size_t planeWidth[],
    size_t planeHeight[], size_t planeBytesPerRow[],
    CVPixelBufferReleasePlanarBytesCallback releaseCallback, void* releaseRefCon, CFDictionaryRef,
    CVPixelBufferRef* pixelBufferOut) {
    if (!pixelBufferOut) return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    // A nonzero status from the test seam is returned before any argument is checked, with
    // *pixelBufferOut already NULL.
    if (OSStatus s = injected_failure("CVPixelBufferCreateWithPlanarBytes")) return s;
    if (!supported_format(pixelFormatType)) return kCVReturnInvalidPixelFormat;
    if (numberOfPlanes != 2 || width == 0 || height == 0 || !planeBaseAddress || !planeWidth ||
        !planeHeight || !planeBytesPerRow)
        return kCVReturnInvalidArgument;
    // Example: a CbCr plane 960 pairs wide needs 1920 bytes per row; 1918 / 2 = 959 < 960 is
    // refused.
    for (size_t i = 0; i < 2; ++i) {
        size_t bytes_per_pixel = i == 0 ? 1 : 2;
        if (!planeBaseAddress[i] || planeWidth[i] == 0 || planeHeight[i] == 0 ||
            planeBytesPerRow[i] / bytes_per_pixel < planeWidth[i])
            return kCVReturnInvalidArgument;
    }
    // The object is made only after every check passes, so a refused call has nothing to destroy
    // and never runs releaseCallback.
    auto* b = new __CVBuffer;
    b->format = pixelFormatType;
    b->width = width;
    b->height = height;
    for (size_t i = 0; i < 2; ++i)
        b->planes[i] = {static_cast<UInt8*>(planeBaseAddress[i]), planeBytesPerRow[i], planeWidth[i],
                        planeHeight[i]};
    b->release = releaseCallback;
    b->release_refcon = releaseRefCon;
    b->data_ptr = dataPtr;
    b->data_size = dataSize;
    *pixelBufferOut = b;
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut) {
    if (!pixelBufferOut) return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    if (!supported_format(pixelFormatType)) return kCVReturnInvalidPixelFormat;
    if (width == 0 || height == 0 || width > (1u << 16) || height > (1u << 16))
        return kCVReturnInvalidArgument;
    // Example: 1920 x 1080 with the key true is packed; 1920 x 1081 or 1000 x 1080 falls back to
    // padded rows.
    bool packed = pixelBufferAttributes && width % 16 == 0 && height % 2 == 0 &&
                  CFDictionaryGetValue(pixelBufferAttributes, kCVPixelBufferPackedHeapBlockKey) == kCFBooleanTrue;
    // Odd sizes round up: width 1921 gives 961 CbCr pairs.
    size_t chroma_w = (width + 1) / 2, chroma_h = (height + 1) / 2;
    // Unpacked rows round up to 64 bytes: width 1000 gives 1024-byte luma rows, and 500 pairs
    // (1000 bytes) also give 1024.
    size_t row = packed ? width : (width + 63) & ~size_t(63);
    size_t chroma_row = packed ? chroma_w * 2 : (chroma_w * 2 + 63) & ~size_t(63);
    auto* b = new __CVBuffer;
    b->format = pixelFormatType;
    b->width = width;
    b->height = height;
    b->packed = packed;
    // Example, packed 1920 x 1080: 1920 * 1080 + 1920 * 540 = 3110400 bytes.
    b->storage_size = row * height + chroma_row * chroma_h;
    // Packed planes are written whole by their producer: not zeroed.
    b->storage.reset(static_cast<UInt8*>(packed ? checked_malloc(b->storage_size) : calloc(b->storage_size, 1)));
    // Allocation failure ends the process rather than returning an error status.
    if (!b->storage) abort_out_of_memory(b->storage_size);
    b->planes[0] = {b->storage.get(), row, width, height};
    // CbCr begins right after the last luma row, with no gap.
    b->planes[1] = {b->storage.get() + row * height, chroma_row, chroma_w, chroma_h};
    *pixelBufferOut = b;
    return kCVReturnSuccess;
}

// Refused unless the buffer owns packed storage and holds exactly one reference, so no other
// holder can still read the planes.
UInt8* cv_pixel_buffer_take_block(CVPixelBufferRef pb, size_t* size) {
    __CVBuffer* b = buffer_of(pb);
    // Acquire: pairs with the release of whoever held it last.
    if (!b->packed || !b->storage || b->rc.load(std::memory_order_acquire) != 1) return nullptr;
    *size = b->storage_size;
    // Plane bases are cleared so readers get NULL; storage.release() leaves storage NULL, so a
    // second take returns NULL and free_object frees nothing.
    for (Plane& p : b->planes) p.base = nullptr;
    return b->storage.release();
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef pb) { return buffer_of(pb)->width; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef pb) { return buffer_of(pb)->height; }
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pb) { return buffer_of(pb)->format; }

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pb, CVPixelBufferLockFlags) {
    buffer_of(pb)->locks.fetch_add(1);
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pb, CVPixelBufferLockFlags) {
    auto* b = buffer_of(pb);
    // Unlocking a buffer with no outstanding lock is refused instead of taking the count below
    // zero.
    if (b->locks.load() <= 0) return kCVReturnInvalidArgument;
    b->locks.fetch_sub(1);
    return kCVReturnSuccess;
}

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pb, size_t plane) {
    auto* b = buffer_of(pb);
    // Only planes 0 and 1 exist; any higher index answers NULL, like the sibling getters' 0.
    return plane < 2 ? b->planes[plane].base : nullptr;
}

size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pb, size_t plane) {
    auto* b = buffer_of(pb);
    return plane < 2 ? b->planes[plane].bytes_per_row : 0;
}

size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pb, size_t plane) {
    auto* b = buffer_of(pb);
    return plane < 2 ? b->planes[plane].width : 0;
}

size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pb, size_t plane) {
    auto* b = buffer_of(pb);
    return plane < 2 ? b->planes[plane].height : 0;
}

}  // namespace vorla::platform
