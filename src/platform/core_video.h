// CoreVideo pixel buffers as the platform backends use them: 4:2:0
// bi-planar pictures ('420v' video range, '420f' full range), either
// wrapping the caller's planes (released through the caller's callback,
// exactly once, when the last reference goes) or owning their storage.
#pragma once

#include <cstddef>

#include "platform/core_foundation.h"

namespace vorla::platform {

using OSType = FourCharCode;
using CVReturn = int32_t;
using CVOptionFlags = uint64_t;
using CVPixelBufferLockFlags = CVOptionFlags;

struct __CVBuffer;
using CVBufferRef = __CVBuffer*;
using CVImageBufferRef = CVBufferRef;
using CVPixelBufferRef = CVBufferRef;

inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;

inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = fourcc("420v");
inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = fourcc("420f");

inline constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 1;

extern const CFStringRef kCVPixelBufferPixelFormatTypeKey;

// Layer-internal attribute of CVPixelBufferCreate, kCFBooleanTrue: planes
// packed in one block of the C heap (rows exactly the plane's width in
// bytes, CbCr right after luma, not zeroed) that cv_pixel_buffer_take_block
// can hand over. Only for even sizes whose width is a multiple of 16 (rows
// stay 16-byte aligned for libswscale); other sizes get the usual planes.
extern const CFStringRef kCVPixelBufferPackedHeapBlockKey;

using CVPixelBufferReleasePlanarBytesCallback = void (*)(void* releaseRefCon, const void* dataPtr,
                                                         size_t dataSize, size_t numberOfPlanes,
                                                         const void* planeAddresses[]);

// Wraps the caller's planes without copying. `releaseCallback` (may be NULL)
// runs once, when the buffer is destroyed; never when creation fails.
// Refused with InvalidArgument: a format other than '420v'/'420f', a plane
// count other than 2, a picture or plane size of 0, a NULL plane, or bytes
// per row below the plane's width in bytes (luma 1, CbCr 2 per pixel).
CVReturn CVPixelBufferCreateWithPlanarBytes(
    CFAllocatorRef allocator, size_t width, size_t height, OSType pixelFormatType, void* dataPtr,
    size_t dataSize, size_t numberOfPlanes, void* planeBaseAddress[], size_t planeWidth[],
    size_t planeHeight[], size_t planeBytesPerRow[],
    CVPixelBufferReleasePlanarBytesCallback releaseCallback, void* releaseRefCon,
    CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut);

// A buffer owning zeroed planes whose rows are rounded up to 64 bytes, or
// packed ones (kCVPixelBufferPackedHeapBlockKey).
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height,
                             OSType pixelFormatType, CFDictionaryRef pixelBufferAttributes,
                             CVPixelBufferRef* pixelBufferOut);

size_t CVPixelBufferGetWidth(CVPixelBufferRef pb);
size_t CVPixelBufferGetHeight(CVPixelBufferRef pb);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pb);
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pb, CVPixelBufferLockFlags flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pb, CVPixelBufferLockFlags flags);
// Plane 0 is luma (w x h), plane 1 interleaved CbCr (ceil(w/2) pairs,
// ceil(h/2) rows). NULL / 0 for a plane that does not exist.
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pb, size_t plane);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pb, size_t plane);
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pb, size_t plane);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pb, size_t plane);

// Layer-internal: the packed block of `pb` handed over (the caller frees it
// with free()), *size its length: w x h luma bytes, then ceil(h / 2) rows of
// 2 x ceil(w / 2) CbCr bytes. NULL, with nothing changed, unless pb owns
// packed planes and holds one reference. Afterwards pb has no planes (NULL
// base addresses).
UInt8* cv_pixel_buffer_take_block(CVPixelBufferRef pb, size_t* size);

// Layer-internal: pb when it is a pixel buffer, else NULL.
CVPixelBufferRef cv_pixel_buffer_cast(CFTypeRef obj);

}  // namespace vorla::platform
