// CoreMedia objects: format descriptions, block buffers, sample buffers.
#include "platform/core_media.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fault.h"
#include "platform/core_media_internal.h"
#include "platform/test_seams.h"
#include "platform/video_codecs.h"

namespace vorla::platform {

namespace {
// Constant key strings have a NULL destroy, so they are immortal. The lengths 31 and 7 are the
// lengths of the literals.
constinit __CFString atoms_key{"SampleDescriptionExtensionAtoms", 31};
constinit __CFString not_sync_key{"NotSync", 7};
}  // namespace

const CFStringRef kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms = &atoms_key;
const CFStringRef kCMSampleAttachmentKey_NotSync = &not_sync_key;

// Filled either with dimensions by CMVideoFormatDescriptionCreate, or with parameter sets and a
// NAL length size by the parameter-set creates. Fields a path does not set stay zero.
struct OpaqueCMFormatDescription : CFObject {
    CMVideoCodecType codec = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<std::vector<UInt8>> parameter_sets;
    int nal_length_size = 0;
    CFDictionaryRef extensions = nullptr;  // retained
    OpaqueCMFormatDescription() : CFObject(kCFTypeIDFormatDescription, &free_object) {}
    // Releases the retained extensions before deleting the description.
    static void free_object(CFObject* o) {
        auto* d = static_cast<OpaqueCMFormatDescription*>(o);
        if (d->extensions) CFRelease(d->extensions);
        delete d;
    }
};

// block points at the whole memory. The buffer's data is the window from offset through offset
// plus length inside it.
struct OpaqueCMBlockBuffer : CFObject {
    UInt8* block = nullptr;
    size_t block_length = 0;
    size_t offset = 0;
    size_t length = 0;
    // Set only when the caller supplied both memory and a custom source. It chooses which way the
    // memory is freed.
    bool has_source = false;
    CMBlockBufferCustomBlockSource source{};
    OpaqueCMBlockBuffer() : CFObject(kCFTypeIDBlockBuffer, &free_object) {}
    static void free_object(CFObject* o) {
        auto* b = static_cast<OpaqueCMBlockBuffer*>(o);
        // With a source, memory is freed only through its FreeBlock; a source without FreeBlock
        // leaves it alone. Otherwise std::free runs on the block, whether it was calloc'd here or
        // handed in without a source.
        if (b->has_source) {
            if (b->source.FreeBlock) b->source.FreeBlock(b->source.refCon, b->block, b->block_length);
        } else {
            std::free(b->block);
        }
        delete b;
    }
};

// Holds one sample. Timing starts invalid, so a buffer created with no timing entry reports
// invalid times.
struct OpaqueCMSampleBuffer : CFObject {
    CMBlockBufferRef data = nullptr;          // retained
    CMFormatDescriptionRef format = nullptr;  // retained, may be NULL
    CMSampleTimingInfo timing{kCMTimeInvalid, kCMTimeInvalid, kCMTimeInvalid};
    CFArrayRef attachments = nullptr;  // retained, may be NULL
    OpaqueCMSampleBuffer() : CFObject(kCFTypeIDSampleBuffer, &free_object) {}
    static void free_object(CFObject* o) {
        auto* s = static_cast<OpaqueCMSampleBuffer*>(o);
        if (s->attachments) CFRelease(s->attachments);
        if (s->format) CFRelease(s->format);
        if (s->data) CFRelease(s->data);
        delete s;
    }
};

// ---- format descriptions ----

namespace {

// A NULL reference or any other type is a fault, not an error status.
const OpaqueCMFormatDescription* description_of(CMFormatDescriptionRef d) {
    check(d && CFGetTypeID(d) == kCFTypeIDFormatDescription, "not a format description");
    return d;
}

OSStatus create_from_parameter_sets(CMVideoCodecType codec, size_t count,
                                    const UInt8* const* pointers, const size_t* sizes,
                                    int nal_length, CFDictionaryRef extensions,
                                    CMFormatDescriptionRef* out) {
    if (!out) return kCMFormatDescriptionError_InvalidParameter;
    *out = nullptr;
    // The codec family gives the NAL syntax. parameter_set_types lists, in order, the NAL types
    // the leading sets must have.
    const NalCodec nal = nal_codec(video_codec_of_type(codec)->family);
    const std::span<const unsigned> expected = parameter_set_types(nal);
    const size_t needed = expected.size();
    // Sets beyond the required ones are allowed; they are stored without a type check.
    if (count < needed || !pointers || !sizes) return kCMFormatDescriptionError_InvalidParameter;
    if (nal_length != 1 && nal_length != 2 && nal_length != 4)
        return kCMFormatDescriptionError_InvalidParameter;
    std::vector<std::vector<UInt8>> sets;
    for (size_t i = 0; i < count; ++i) {
        // Each set must be non-empty because its first byte is read as the NAL header.
        if (!pointers[i] || sizes[i] == 0) return kCMFormatDescriptionError_InvalidParameter;
        if (i < needed && nal_type(nal, pointers[i][0]) != expected[i])
            return kCMFormatDescriptionError_InvalidParameter;
        sets.emplace_back(pointers[i], pointers[i] + sizes[i]);
    }
    *out = cm_video_format_description_make(codec, 0, 0, std::move(sets), nal_length, extensions);
    return noErr;
}

// The codec must match, so the H.264 getter fails on an HEVC description. Each output pointer is
// optional, and the returned bytes are borrowed from the description.
OSStatus parameter_set_at(CMFormatDescriptionRef desc, CMVideoCodecType codec, size_t index,
                          const UInt8** pointer, size_t* size, size_t* count, int* nal_length) {
    auto* d = description_of(desc);
    if (d->codec != codec || index >= d->parameter_sets.size())
        return kCMFormatDescriptionError_InvalidParameter;
    if (pointer) *pointer = d->parameter_sets[index].data();
    if (size) *size = d->parameter_sets[index].size();
    if (count) *count = d->parameter_sets.size();
    if (nal_length) *nal_length = d->nal_length_size;
    return noErr;
}

}  // namespace

// Takes the parameter sets by move and retains extensions. The caller owns the one reference the
// new description starts with.
CMFormatDescriptionRef cm_video_format_description_make(CMVideoCodecType codec, int32_t width,
                                                        int32_t height,
                                                        std::vector<std::vector<UInt8>> sets,
                                                        int nal_length, CFDictionaryRef extensions) {
    auto* d = new OpaqueCMFormatDescription;
    d->codec = codec;
    d->width = width;
    d->height = height;
    d->parameter_sets = std::move(sets);
    d->nal_length_size = nal_length;
    d->extensions = extensions ? static_cast<CFDictionaryRef>(CFRetain(extensions)) : nullptr;
    return d;
}

OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef, CMVideoCodecType codecType, int32_t width,
                                        int32_t height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* out) {
    if (!out) return kCMFormatDescriptionError_InvalidParameter;
    *out = nullptr;
    // The codec type must be a known video codec and both dimensions must be positive. Extensions,
    // when given, must be a dictionary.
    if (!video_codec_of_type(codecType) || width <= 0 || height <= 0)
        return kCMFormatDescriptionError_InvalidParameter;
    if (extensions && CFGetTypeID(extensions) != kCFTypeIDDictionary)
        return kCMFormatDescriptionError_InvalidParameter;
    *out = cm_video_format_description_make(codecType, width, height, {}, 0, extensions);
    return noErr;
}

// The H.264 path passes no extensions.
OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(
    CFAllocatorRef, size_t parameterSetCount, const UInt8* const* parameterSetPointers,
    const size_t* parameterSetSizes, int nalUnitHeaderLength, CMFormatDescriptionRef* out) {
    return create_from_parameter_sets(kCMVideoCodecType_H264, parameterSetCount,
                                      parameterSetPointers, parameterSetSizes, nalUnitHeaderLength,
                                      nullptr, out);
}

OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(
    CFAllocatorRef, size_t parameterSetCount, const UInt8* const* parameterSetPointers,
    const size_t* parameterSetSizes, int nalUnitHeaderLength, CFDictionaryRef extensions,
    CMFormatDescriptionRef* out) {
    return create_from_parameter_sets(kCMVideoCodecType_HEVC, parameterSetCount,
                                      parameterSetPointers, parameterSetSizes, nalUnitHeaderLength,
                                      extensions, out);
}

OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(
    CMFormatDescriptionRef desc, size_t index, const UInt8** pointer, size_t* size, size_t* count,
    int* nal_length) {
    return parameter_set_at(desc, kCMVideoCodecType_H264, index, pointer, size, count, nal_length);
}

OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(
    CMFormatDescriptionRef desc, size_t index, const UInt8** pointer, size_t* size, size_t* count,
    int* nal_length) {
    return parameter_set_at(desc, kCMVideoCodecType_HEVC, index, pointer, size, count, nal_length);
}

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc) {
    return description_of(desc)->codec;
}

// Descriptions made from parameter sets report 0 x 0.
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef desc) {
    auto* d = description_of(desc);
    return {d->width, d->height};
}

// The result is borrowed and may be NULL.
CFDictionaryRef CMFormatDescriptionGetExtensions(CMFormatDescriptionRef desc) {
    return description_of(desc)->extensions;
}

// ---- block buffers ----

namespace {
// A NULL reference or any other type is a fault.
OpaqueCMBlockBuffer* block_of(CMBlockBufferRef b) {
    check(b && CFGetTypeID(b) == kCFTypeIDBlockBuffer, "not a block buffer");
    return b;
}
}  // namespace

OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef, void* memoryBlock, size_t blockLength,
                                            CFAllocatorRef,
                                            const CMBlockBufferCustomBlockSource* customBlockSource,
                                            size_t offsetToData, size_t dataLength,
                                            CMBlockBufferFlags flags, CMBlockBufferRef* out) {
    // A NULL out gives a bad-length error. Otherwise *out is cleared first so every failure leaves
    // it NULL.
    if (!out) return kCMBlockBufferBadLengthParameterErr;
    *out = nullptr;
    if (OSStatus s = injected_failure("CMBlockBufferCreateWithMemoryBlock")) return s;
    // The offset is checked before the subtraction on the next line, so that subtraction cannot
    // wrap. For example, with blockLength 100 and offset 40, dataLength may be up to 60.
    if (offsetToData > blockLength) return kCMBlockBufferBadOffsetParameterErr;
    if (dataLength > blockLength - offsetToData) return kCMBlockBufferBadLengthParameterErr;
    // A source must be version 0 with no AllocateBlock, because this layer never allocates through
    // a source.
    if (customBlockSource && (customBlockSource->version != 0 || customBlockSource->AllocateBlock))
        return kCMBlockBufferBadCustomBlockSourceErr;
    void* block = memoryBlock;
    // With no memory and a non-zero length, zeroed memory is allocated only when there is no
    // custom source and kCMBlockBufferAssureMemoryNowFlag is set. Otherwise the call is refused.
    if (!block && blockLength > 0) {
        if (customBlockSource || !(flags & kCMBlockBufferAssureMemoryNowFlag))
            return kCMBlockBufferBadCustomBlockSourceErr;
        block = std::calloc(1, blockLength);
        // An allocation failure aborts rather than returning a status.
        if (!block) abort_out_of_memory(blockLength);
    }
    auto* b = new OpaqueCMBlockBuffer;
    b->block = static_cast<UInt8*>(block);
    b->block_length = blockLength;
    b->offset = offsetToData;
    b->length = dataLength;
    // A source is recorded only with caller memory, so memory allocated here is always released
    // with std::free.
    if (customBlockSource && memoryBlock) {
        b->has_source = true;
        b->source = *customBlockSource;
    }
    *out = b;
    return noErr;
}

size_t CMBlockBufferGetDataLength(CMBlockBufferRef buffer) { return block_of(buffer)->length; }

// The bytes after the data window. For example, blockLength 100, offset 40 and length 50 leave 10.
size_t cm_block_buffer_tail_room(CMBlockBufferRef buffer) {
    auto* b = block_of(buffer);
    return b->block_length - b->offset - b->length;
}

// offsetToData counts from the start of the data window. The whole range must lie within length.
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef buffer, size_t offsetToData, size_t dataLength,
                                    void* destination) {
    auto* b = block_of(buffer);
    if (offsetToData > b->length || dataLength > b->length - offsetToData)
        return kCMBlockBufferBadOffsetParameterErr;
    // A zero length never touches destination.
    if (dataLength) std::memcpy(destination, b->block + b->offset + offsetToData, dataLength);
    return noErr;
}

// The data is one contiguous block, so the length at an offset is the whole remainder. An offset
// equal to length is allowed and gives 0 bytes with a pointer at the end.
OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef buffer, size_t offset,
                                     size_t* lengthAtOffsetOut, size_t* totalLengthOut,
                                     char** dataPointerOut) {
    auto* b = block_of(buffer);
    if (offset > b->length) return kCMBlockBufferBadOffsetParameterErr;
    if (lengthAtOffsetOut) *lengthAtOffsetOut = b->length - offset;
    if (totalLengthOut) *totalLengthOut = b->length;
    if (dataPointerOut) *dataPointerOut = reinterpret_cast<char*>(b->block + b->offset + offset);
    return noErr;
}

// ---- sample buffers ----

namespace {
OpaqueCMSampleBuffer* sample_of(CMSampleBufferRef s) {
    check(s && CFGetTypeID(s) == kCFTypeIDSampleBuffer, "not a sample buffer");
    return s;
}
}  // namespace

// Takes exactly one sample that is already ready, and zero or one timing entry. The ready callback
// and the size arrays are ignored.
OSStatus CMSampleBufferCreate(CFAllocatorRef, CMBlockBufferRef dataBuffer, Boolean dataReady,
                              CMSampleBufferMakeDataReadyCallback, void*,
                              CMFormatDescriptionRef formatDescription, CMItemCount numSamples,
                              CMItemCount numSampleTimingEntries,
                              const CMSampleTimingInfo* sampleTimingArray, CMItemCount,
                              const size_t*, CMSampleBufferRef* out) {
    if (!out) return kCMSampleBufferError_RequiredParameterMissing;
    *out = nullptr;
    if (OSStatus s = injected_failure("CMSampleBufferCreate")) return s;
    if (!dataBuffer || !dataReady || numSamples != 1) return kCMSampleBufferError_RequiredParameterMissing;
    if (numSampleTimingEntries < 0 || numSampleTimingEntries > 1 ||
        (numSampleTimingEntries == 1 && !sampleTimingArray))
        return kCMSampleBufferError_InvalidEntryCount;
    // Called for their checks: a wrong type is a fault rather than an error status.
    block_of(dataBuffer);
    if (formatDescription) description_of(formatDescription);
    auto* s = new OpaqueCMSampleBuffer;
    // The sample buffer keeps its own references on the data and the format. The const_cast is
    // needed because CFRetain returns a pointer to const.
    s->data = static_cast<CMBlockBufferRef>(const_cast<void*>(CFRetain(dataBuffer)));
    s->format = formatDescription ? static_cast<CMFormatDescriptionRef>(CFRetain(formatDescription))
                                  : nullptr;
    if (numSampleTimingEntries == 1) s->timing = sampleTimingArray[0];
    *out = s;
    return noErr;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sample) {
    return sample_of(sample)->format;
}

CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sample) {
    return sample_of(sample)->data;
}

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sample) {
    return sample_of(sample)->timing.presentationTimeStamp;
}

CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sample) {
    return sample_of(sample)->timing.decodeTimeStamp;
}

CMTime CMSampleBufferGetDuration(CMSampleBufferRef sample) {
    return sample_of(sample)->timing.duration;
}

// Created lazily as one array holding one empty mutable dictionary, which the sample buffer then
// owns. The result is borrowed, and it is NULL when none exists and createIfNecessary is false.
CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sample,
                                                   Boolean createIfNecessary) {
    auto* s = sample_of(sample);
    if (!s->attachments && createIfNecessary) {
        CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 1, &kCFTypeArrayCallBacks);
        CFMutableDictionaryRef dict = CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        CFArrayAppendValue(array, dict);
        // The array holds its own reference to the dictionary, so the creation reference is
        // dropped here.
        CFRelease(dict);
        s->attachments = array;
    }
    return s->attachments;
}

// Retains the new array before releasing the old one, so setting the same array again does not
// free it. NULL clears the attachments.
void cm_sample_buffer_set_attachments(CMSampleBufferRef sample, CFArrayRef attachments) {
    auto* s = sample_of(sample);
    if (attachments) CFRetain(attachments);
    if (s->attachments) CFRelease(s->attachments);
    s->attachments = attachments;
}

}  // namespace vorla::platform
