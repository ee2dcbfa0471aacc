// CoreVideo pixel buffers.
#include "platform/core_video.h"

#include <cstdlib>
#include <memory>

#include "base/fault.h"
#include "platform/test_seams.h"

namespace vorla::platform {

namespace {
constinit __CFString pixel_format_key{"PixelFormatType", 15};
}  // namespace

const CFStringRef kCVPixelBufferPixelFormatTypeKey = &pixel_format_key;

struct Plane {
    UInt8* base = nullptr;
    size_t bytes_per_row = 0;
    size_t width = 0;
    size_t height = 0;
};

struct __CVBuffer : CFObject {
    OSType format = 0;
    size_t width = 0;
    size_t height = 0;
    Plane planes[2];
    std::unique_ptr<UInt8[]> storage;  // owned planes, or NULL when wrapping
    CVPixelBufferReleasePlanarBytesCallback release = nullptr;
    void* release_refcon = nullptr;
    void* data_ptr = nullptr;
    size_t data_size = 0;
    std::atomic<int> locks{0};
    __CVBuffer() : CFObject(kCFTypeIDPixelBuffer, &free_object) {}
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

CFTypeID CVPixelBufferGetTypeID() { return kCFTypeIDPixelBuffer; }

CVReturn CVPixelBufferCreateWithPlanarBytes(
    CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType, void* dataPtr,
    size_t dataSize, size_t numberOfPlanes, void* planeBaseAddress[], size_t planeWidth[],
    size_t planeHeight[], size_t planeBytesPerRow[],
    CVPixelBufferReleasePlanarBytesCallback releaseCallback, void* releaseRefCon, CFDictionaryRef,
    CVPixelBufferRef* pixelBufferOut) {
    if (!pixelBufferOut) return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    if (OSStatus s = injected_failure("CVPixelBufferCreateWithPlanarBytes")) return s;
    if (!supported_format(pixelFormatType)) return kCVReturnInvalidPixelFormat;
    if (numberOfPlanes != 2 || width == 0 || height == 0 || !planeBaseAddress || !planeWidth ||
        !planeHeight || !planeBytesPerRow)
        return kCVReturnInvalidArgument;
    for (size_t i = 0; i < 2; ++i) {
        size_t bytes_per_pixel = i == 0 ? 1 : 2;
        if (!planeBaseAddress[i] || planeWidth[i] == 0 || planeHeight[i] == 0 ||
            planeBytesPerRow[i] / bytes_per_pixel < planeWidth[i])
            return kCVReturnInvalidArgument;
    }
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
                             CFDictionaryRef, CVPixelBufferRef* pixelBufferOut) {
    if (!pixelBufferOut) return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    if (!supported_format(pixelFormatType)) return kCVReturnInvalidPixelFormat;
    if (width == 0 || height == 0 || width > (1u << 16) || height > (1u << 16))
        return kCVReturnInvalidArgument;
    size_t chroma_w = (width + 1) / 2, chroma_h = (height + 1) / 2;
    size_t row = (width + 63) & ~size_t(63);
    size_t chroma_row = (chroma_w * 2 + 63) & ~size_t(63);
    auto* b = new __CVBuffer;
    b->format = pixelFormatType;
    b->width = width;
    b->height = height;
    b->storage = std::make_unique<UInt8[]>(row * height + chroma_row * chroma_h);
    b->planes[0] = {b->storage.get(), row, width, height};
    b->planes[1] = {b->storage.get() + row * height, chroma_row, chroma_w, chroma_h};
    *pixelBufferOut = b;
    return kCVReturnSuccess;
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef pb) { return buffer_of(pb)->width; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef pb) { return buffer_of(pb)->height; }
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pb) { return buffer_of(pb)->format; }
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pb) { return buffer_of(pb) ? 2 : 0; }

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pb, CVPixelBufferLockFlags) {
    buffer_of(pb)->locks.fetch_add(1);
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pb, CVPixelBufferLockFlags) {
    auto* b = buffer_of(pb);
    if (b->locks.load() <= 0) return kCVReturnInvalidArgument;
    b->locks.fetch_sub(1);
    return kCVReturnSuccess;
}

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pb, size_t plane) {
    auto* b = buffer_of(pb);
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
