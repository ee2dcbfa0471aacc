// CoreMedia as the platform backends call it: CMTime, video format
// descriptions with their parameter sets, block buffers holding contiguous
// bytes, and sample buffers (data, description, timing, per-sample
// attachments). All are CoreFoundation objects (core_foundation.h).
#pragma once

#include <cstddef>

#include "platform/core_foundation.h"

namespace vorla::platform {

using CMTimeValue = int64_t;
using CMTimeScale = int32_t;
using CMTimeEpoch = int64_t;
using CMTimeFlags = uint32_t;
using CMItemCount = CFIndex;
using CMVideoCodecType = FourCharCode;
using CMBlockBufferFlags = uint32_t;

struct CMTime {
    CMTimeValue value;
    CMTimeScale timescale;
    CMTimeFlags flags;
    CMTimeEpoch epoch;
};
static_assert(sizeof(CMTime) == 24);

inline constexpr CMTimeFlags kCMTimeFlags_Valid = 1;
inline constexpr CMTimeFlags kCMTimeFlags_PositiveInfinity = 4;
inline constexpr CMTimeFlags kCMTimeFlags_NegativeInfinity = 8;
inline constexpr CMTimeFlags kCMTimeFlags_Indefinite = 16;
inline constexpr CMTime kCMTimeInvalid{0, 0, 0, 0};
inline constexpr CMTime kCMTimeIndefinite{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};

inline constexpr CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale) {
    return {value, timescale, kCMTimeFlags_Valid, 0};
}
// Valid and numeric: neither indefinite nor infinite.
inline constexpr bool cm_time_is_numeric(CMTime t) {
    return (t.flags & (kCMTimeFlags_Valid | kCMTimeFlags_Indefinite | kCMTimeFlags_PositiveInfinity |
                       kCMTimeFlags_NegativeInfinity)) == kCMTimeFlags_Valid &&
           t.timescale > 0;
}

struct CMSampleTimingInfo {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;
};

struct CMVideoDimensions {
    int32_t width;
    int32_t height;
};

inline constexpr CMVideoCodecType kCMVideoCodecType_H264 = fourcc("avc1");
inline constexpr CMVideoCodecType kCMVideoCodecType_HEVC = fourcc("hvc1");
inline constexpr CMVideoCodecType kCMVideoCodecType_AV1 = fourcc("av01");
inline constexpr CMVideoCodecType kCMVideoCodecType_VP9 = fourcc("vp09");
inline constexpr CMVideoCodecType kCMVideoCodecType_AppleProRes422Proxy = fourcc("apco");
inline constexpr CMVideoCodecType kCMVideoCodecType_AppleProRes422LT = fourcc("apcs");
inline constexpr CMVideoCodecType kCMVideoCodecType_AppleProRes422 = fourcc("apcn");
inline constexpr CMVideoCodecType kCMVideoCodecType_AppleProRes422HQ = fourcc("apch");
inline constexpr CMVideoCodecType kCMVideoCodecType_AppleProRes4444 = fourcc("ap4h");
inline constexpr CMVideoCodecType kCMVideoCodecType_AppleProRes4444XQ = fourcc("ap4x");

// Status values.
inline constexpr OSStatus kCMBlockBufferBadOffsetParameterErr = -12703;
inline constexpr OSStatus kCMBlockBufferBadLengthParameterErr = -12704;
inline constexpr OSStatus kCMBlockBufferBadCustomBlockSourceErr = -12702;
inline constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr OSStatus kCMSampleBufferError_InvalidEntryCount = -12737;

inline constexpr CMBlockBufferFlags kCMBlockBufferAssureMemoryNowFlag = 1;

struct OpaqueCMFormatDescription;
struct OpaqueCMBlockBuffer;
struct OpaqueCMSampleBuffer;
using CMFormatDescriptionRef = const OpaqueCMFormatDescription*;
using CMVideoFormatDescriptionRef = CMFormatDescriptionRef;
using CMBlockBufferRef = OpaqueCMBlockBuffer*;
using CMSampleBufferRef = OpaqueCMSampleBuffer*;

// Keys.
extern const CFStringRef kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms;
extern const CFStringRef kCMSampleAttachmentKey_NotSync;

// ---- format descriptions ----

// A description of a known video codec type and a positive size; the
// extensions dictionary (may be NULL) is retained.
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef allocator, CMVideoCodecType codecType,
                                        int32_t width, int32_t height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* out);
// Copies the sets: at least SPS and PPS (NAL types 7 and 8 in that order),
// every set non-empty, a length size of 1, 2 or 4. The description's size
// is 0 x 0: the SPS states it.
OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(
    CFAllocatorRef allocator, size_t parameterSetCount, const UInt8* const* parameterSetPointers,
    const size_t* parameterSetSizes, int nalUnitHeaderLength, CMFormatDescriptionRef* out);
// The same for VPS, SPS and PPS (NAL types 32, 33, 34).
OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(
    CFAllocatorRef allocator, size_t parameterSetCount, const UInt8* const* parameterSetPointers,
    const size_t* parameterSetSizes, int nalUnitHeaderLength, CFDictionaryRef extensions,
    CMFormatDescriptionRef* out);
// Pointer into the description (valid while it lives), size and set count;
// every out-argument may be NULL. Out of range: InvalidParameter.
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(
    CMFormatDescriptionRef desc, size_t index, const UInt8** parameterSetPointerOut,
    size_t* parameterSetSizeOut, size_t* parameterSetCountOut, int* nalUnitHeaderLengthOut);
OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(
    CMFormatDescriptionRef desc, size_t index, const UInt8** parameterSetPointerOut,
    size_t* parameterSetSizeOut, size_t* parameterSetCountOut, int* nalUnitHeaderLengthOut);
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef desc);
// Borrowed; NULL when the description has none.
CFDictionaryRef CMFormatDescriptionGetExtensions(CMFormatDescriptionRef desc);

// ---- block buffers ----

struct CMBlockBufferCustomBlockSource {
    uint32_t version;
    void* (*AllocateBlock)(void* refCon, size_t sizeInBytes);
    void (*FreeBlock)(void* refCon, void* doomedMemoryBlock, size_t sizeInBytes);
    void* refCon;
};

// Wraps `memoryBlock` (taken over: FreeBlock of `customBlockSource` runs once
// when the buffer is destroyed, never when creation fails; without a source
// the block is the layer's own malloc'd memory and is freed with free()).
// A NULL block with kCMBlockBufferAssureMemoryNowFlag allocates
// `blockLength` zeroed bytes. The data is [offsetToData, offsetToData +
// dataLength) of the block.
OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef structureAllocator, void* memoryBlock,
                                            size_t blockLength, CFAllocatorRef blockAllocator,
                                            const CMBlockBufferCustomBlockSource* customBlockSource,
                                            size_t offsetToData, size_t dataLength,
                                            CMBlockBufferFlags flags, CMBlockBufferRef* out);
size_t CMBlockBufferGetDataLength(CMBlockBufferRef buffer);
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef buffer, size_t offsetToData, size_t dataLength,
                                    void* destination);
// The contiguous data: pointer at `offset`, bytes from there to the end.
OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef buffer, size_t offset,
                                     size_t* lengthAtOffsetOut, size_t* totalLengthOut,
                                     char** dataPointerOut);

// ---- sample buffers ----

using CMSampleBufferMakeDataReadyCallback = OSStatus (*)(CMSampleBufferRef, void*);

// One ready sample spanning the whole data buffer; the buffer and the
// description are retained. NULL buffer, dataReady false, numSamples other
// than 1 or more than one timing entry: RequiredParameterMissing.
OSStatus CMSampleBufferCreate(CFAllocatorRef allocator, CMBlockBufferRef dataBuffer,
                              Boolean dataReady, CMSampleBufferMakeDataReadyCallback makeDataReadyCallback,
                              void* makeDataReadyRefcon, CMFormatDescriptionRef formatDescription,
                              CMItemCount numSamples, CMItemCount numSampleTimingEntries,
                              const CMSampleTimingInfo* sampleTimingArray,
                              CMItemCount numSampleSizeEntries, const size_t* sampleSizeArray,
                              CMSampleBufferRef* out);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sample);
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sample);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sample);
CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sample);
// Invalid when the sample has no known duration.
CMTime CMSampleBufferGetDuration(CMSampleBufferRef sample);
// One mutable dictionary per sample; NULL when none was made and
// createIfNecessary is false.
CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sample,
                                                   Boolean createIfNecessary);
// Layer-internal: replaces the attachments array (retained; NULL removes it).
void cm_sample_buffer_set_attachments(CMSampleBufferRef sample, CFArrayRef attachments);

}  // namespace vorla::platform
