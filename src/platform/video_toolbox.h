// VideoToolbox compression and decompression sessions as the platform
// backends use them, over libavcodec. Compression: 'avc1' with libx264,
// 'hvc1' with libx265 and the six ProRes four-ccs with prores_ks.
// Decompression: 'avc1' h264, 'hvc1' hevc, 'av01' libdav1d, 'vp09' vp9 and
// the ProRes four-ccs prores, pictures delivered as '420v' pixel buffers.
//
// A session takes 4:2:0 bi-planar pixel buffers of its own size and delivers
// each encoded sample to its output callback: H.264 and HEVC as 4-byte
// length-prefixed NAL units (parameter sets only in the format description),
// ProRes frames unchanged; pts and duration as given with the frame, dts =
// pts (no frame reordering is ever produced); non-key samples carry
// NotSync = true. Callbacks run inside EncodeFrame / CompleteFrames on the
// caller's thread; none runs after Invalidate returns.
#pragma once

#include "platform/core_media.h"
#include "platform/core_video.h"

namespace vorla::platform {

struct OpaqueVTCompressionSession;
using VTCompressionSessionRef = OpaqueVTCompressionSession*;
using VTSessionRef = CFTypeRef;
using VTEncodeInfoFlags = uint32_t;

using VTCompressionOutputCallback = void (*)(void* outputCallbackRefCon, void* sourceFrameRefCon,
                                             OSStatus status, VTEncodeInfoFlags infoFlags,
                                             CMSampleBufferRef sampleBuffer);

inline constexpr OSStatus kVTPropertyNotSupportedErr = -12900;
inline constexpr OSStatus kVTPropertyReadOnlyErr = -12901;
inline constexpr OSStatus kVTParameterErr = -12902;
inline constexpr OSStatus kVTInvalidSessionErr = -12903;
inline constexpr OSStatus kVTAllocationFailedErr = -12904;
inline constexpr OSStatus kVTPixelTransferNotSupportedErr = -12905;
inline constexpr OSStatus kVTCouldNotFindVideoDecoderErr = -12906;
inline constexpr OSStatus kVTCouldNotFindVideoEncoderErr = -12908;
inline constexpr OSStatus kVTVideoDecoderBadDataErr = -12909;
inline constexpr OSStatus kVTVideoDecoderMalfunctionErr = -12911;
inline constexpr OSStatus kVTVideoEncoderMalfunctionErr = -12912;

// Property keys and values.
extern const CFStringRef kVTCompressionPropertyKey_RealTime;
extern const CFStringRef kVTCompressionPropertyKey_AllowFrameReordering;
extern const CFStringRef kVTCompressionPropertyKey_ExpectedFrameRate;
extern const CFStringRef kVTCompressionPropertyKey_ProfileLevel;
extern const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameInterval;
extern const CFStringRef kVTCompressionPropertyKey_AverageBitRate;
extern const CFStringRef kVTProfileLevel_H264_Baseline_AutoLevel;
extern const CFStringRef kVTProfileLevel_HEVC_Main_AutoLevel;

// A session for `codecType` at width x height. Unknown codec type:
// kVTCouldNotFindVideoEncoderErr; sizes of 0, odd sizes or HEVC below
// 16 x 16: kVTParameterErr. The encoderSpecification, attribute and allocator
// arguments are ignored.
OSStatus VTCompressionSessionCreate(CFAllocatorRef allocator, int32_t width, int32_t height,
                                    CMVideoCodecType codecType, CFDictionaryRef encoderSpecification,
                                    CFDictionaryRef sourceImageBufferAttributes,
                                    CFAllocatorRef compressedDataAllocator,
                                    VTCompressionOutputCallback outputCallback,
                                    void* outputCallbackRefCon,
                                    VTCompressionSessionRef* compressionSessionOut);

// RealTime and AllowFrameReordering take CFBooleans; ExpectedFrameRate,
// MaxKeyFrameInterval and AverageBitRate non-negative CFNumbers; ProfileLevel
// the profile constant of the session's codec. Wrong value:
// kVTParameterErr; unknown key: kVTPropertyNotSupportedErr; once the first
// frame opened the encoder: kVTPropertyReadOnlyErr.
OSStatus VTSessionSetProperty(VTSessionRef session, CFStringRef key, CFTypeRef value);

// Encodes one picture at `presentationTimeStamp` (valid, positive
// timescale). The buffer must be a '420v'/'420f' pixel buffer of the
// session's size; it may be retained past the call. A numeric `duration`
// comes back on the sample; kCMTimeIndefinite gives samples without one.
OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session, CVImageBufferRef imageBuffer,
                                         CMTime presentationTimeStamp, CMTime duration,
                                         CFDictionaryRef frameProperties, void* sourceFrameRefcon,
                                         VTEncodeInfoFlags* infoFlagsOut);

// Returns once every submitted frame's callback has run. The encoder is
// drained: a later EncodeFrame starts a new encoder (a new key frame).
OSStatus VTCompressionSessionCompleteFrames(VTCompressionSessionRef session,
                                            CMTime completeUntilPresentationTimeStamp);

// Ends the session: no callback runs after it returns; later calls answer
// kVTInvalidSessionErr. CFRelease of a valid session invalidates it.
void VTCompressionSessionInvalidate(VTCompressionSessionRef session);

// ---- decompression ----
//
// A decompression session decodes the samples of one format description.
// H.264 and HEVC samples are length-prefixed NAL units of the description's
// length size; AV1 samples are temporal units (the av1C record of the
// description's SampleDescriptionExtensionAtoms configures the decoder); VP9
// and ProRes samples are frames as stored. Pictures come to the output
// callback in presentation order as '420v' pixel buffers of the coded size
// (rows padded to 64 bytes), with the pts and duration of the sample they
// came from; a sample that does not decode is reported to the callback with
// kVTVideoDecoderBadDataErr and no image, never as a return value.
// Callbacks run inside DecodeFrame / WaitForAsynchronousFrames on the
// caller's thread (or on the session's worker thread in the test build's
// threaded mode); none runs after Invalidate returns.

struct OpaqueVTDecompressionSession;
using VTDecompressionSessionRef = OpaqueVTDecompressionSession*;
using VTDecodeFrameFlags = uint32_t;
using VTDecodeInfoFlags = uint32_t;

inline constexpr VTDecodeFrameFlags kVTDecodeFrame_EnableAsynchronousDecompression = 1;
inline constexpr VTDecodeFrameFlags kVTDecodeFrame_DoNotOutputFrame = 2;
inline constexpr VTDecodeFrameFlags kVTDecodeFrame_1xRealTimePlayback = 4;
inline constexpr VTDecodeFrameFlags kVTDecodeFrame_EnableTemporalProcessing = 8;

using VTDecompressionOutputCallback = void (*)(void* decompressionOutputRefCon, void* sourceFrameRefCon,
                                               OSStatus status, VTDecodeInfoFlags infoFlags,
                                               CVImageBufferRef imageBuffer, CMTime presentationTimeStamp,
                                               CMTime presentationDuration);

struct VTDecompressionOutputCallbackRecord {
    VTDecompressionOutputCallback decompressionOutputCallback;
    void* decompressionOutputRefCon;
};

// Layer-internal: the zero tail a sample's memory needs for decoding in place.
inline constexpr size_t kVTDecodeInPlaceTailBytes = 64;

// A session for `videoFormatDescription` (retained). Unknown codec type or a
// decoder libavcodec lacks: kVTCouldNotFindVideoDecoderErr; H.264 / HEVC
// without parameter sets, AV1 without an av1C atom, no callback:
// kVTParameterErr; a destination pixel format other than '420v' / '420f':
// kVTParameterErr; a decoder that does not open:
// kVTVideoDecoderMalfunctionErr. The record is copied.
OSStatus VTDecompressionSessionCreate(CFAllocatorRef allocator, CMVideoFormatDescriptionRef videoFormatDescription,
                                      CFDictionaryRef videoDecoderSpecification,
                                      CFDictionaryRef destinationImageBufferAttributes,
                                      const VTDecompressionOutputCallbackRecord* outputCallback,
                                      VTDecompressionSessionRef* decompressionSessionOut);

// Decodes one sample (valid, positive-timescale pts). kVTDecodeFrame_
// DoNotOutputFrame decodes it as a reference without delivering its picture;
// the other flags are accepted (presentation order is the only order). The
// sample may be retained past the call. A sample whose block buffer has at
// least kVTDecodeInPlaceTailBytes zero bytes after its data is decoded
// straight from the block's memory (never written); others are copied once.
// Pictures come from a small pool of pixel buffers: a delivered buffer is
// reused once nobody but the session holds it. With
// kCVPixelBufferPackedHeapBlockKey true in the destination attributes each
// picture gets a new buffer made with them instead, which the session holds
// alone during the callback: the callback may take its block
// (cv_pixel_buffer_take_block).
OSStatus VTDecompressionSessionDecodeFrame(VTDecompressionSessionRef session, CMSampleBufferRef sampleBuffer,
                                           VTDecodeFrameFlags decodeFlags, void* sourceFrameRefCon,
                                           VTDecodeInfoFlags* infoFlagsOut);

// Returns once every picture of the samples given so far was delivered,
// delayed ones included. Decoding continues afterwards from the next key
// frame (references are not kept across the wait).
OSStatus VTDecompressionSessionWaitForAsynchronousFrames(VTDecompressionSessionRef session);

// Ends the session: no callback runs after it returns; later calls answer
// kVTInvalidSessionErr. CFRelease of a valid session invalidates it.
void VTDecompressionSessionInvalidate(VTDecompressionSessionRef session);

}  // namespace vorla::platform
