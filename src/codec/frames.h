// The raw frames that pass between the pipeline exports and the codec
// backends: pictures and PCM going in, decoded pictures and PCM coming out.
#pragma once

#include <cstdint>
#include <variant>

#include "base/shared_bytes.h"

namespace vorla {

// The one sample format the audio backends take and give.
inline constexpr uint8_t kSampleFormatF32Interleaved = 2;
// The one pixel format the video decoder gives.
inline constexpr uint8_t kPixelFormatNv12 = 0;

// A picture the platform holds. The library borrows it for one call and
// neither retains nor releases it, but for the video encoder's first frame
// when that has no duration: it keeps it retained until the next frame or
// the flush. Only kind 3 (a CVPixelBufferRef in surface_handle) is
// understood by a backend; the other kinds are carried.
struct NativeSurface {
    uint32_t kind = 0;
    uint32_t surface_index = 0;     // kind 0
    uint64_t surface_handle = 0;    // kinds 0 to 5
    uint64_t surface_handle2 = 0;   // kind 5
    uint64_t surface_value = 0;     // kind 6
};

// The kinds a backend or a host names; the others (1, 2, 4) carry one
// handle, as kNativeSurfacePixelBuffer does.
inline constexpr uint32_t kNativeSurfaceIndexed = 0;      // surface_index and surface_handle
inline constexpr uint32_t kNativeSurfacePixelBuffer = 3;  // a CVPixelBufferRef in surface_handle
inline constexpr uint32_t kNativeSurfaceHandlePair = 5;   // surface_handle and surface_handle2
inline constexpr uint32_t kNativeSurfaceValue = 6;        // surface_value alone
inline constexpr uint32_t kNativeSurfaceKindMax = kNativeSurfaceValue;

// The fields each kind carries, by kind. A surface that comes from a host's
// record must have every handle its kind carries non-zero; a value may be
// anything. Fields a kind does not carry are 0.
struct NativeSurfaceFields {
    bool index;    // surface_index
    bool handle;   // surface_handle
    bool handle2;  // surface_handle2
    bool value;    // surface_value
};
inline constexpr NativeSurfaceFields kNativeSurfaceFields[kNativeSurfaceKindMax + 1] = {
    {true, true, false, false},   // kNativeSurfaceIndexed
    {false, true, false, false},  // 1
    {false, true, false, false},  // 2
    {false, true, false, false},  // kNativeSurfacePixelBuffer
    {false, true, false, false},  // 4
    {false, true, true, false},   // kNativeSurfaceHandlePair
    {false, false, false, true},  // kNativeSurfaceValue
};

// A raw picture for VideoEncoder::send_frame.
struct VideoFrame {
    int64_t pts = 0;                // ticks of the encoder's time base
    uint64_t duration = 0;          // ticks, 0 for none: the packet's; the first one sets the rate
    std::variant<SharedBytes, NativeSurface> payload;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t pixel_format = 0;       // carried unchanged; no backend reads it
};

// Interleaved PCM for AudioEncoder::send_frame.
struct PcmFrame {
    SharedBytes samples;
    int64_t pts = 0;                // ticks of the encoder's time base
    uint64_t duration = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint8_t sample_format = kSampleFormatF32Interleaved;
};

// A picture from VideoDecoder::receive_frame: packed NV12 bytes, or a
// NativeSurface of kind 3.
struct DecodedVideoFrame {
    int64_t pts = 0;
    uint64_t duration = 0;
    std::variant<SharedBytes, NativeSurface> payload;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t pixel_format = kPixelFormatNv12;
};

// PCM from the software Opus decoder: interleaved 32-bit floats.
struct DecodedAudioFrame {
    SharedBytes samples;
    int64_t pts = 0;
    uint64_t duration = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint8_t sample_format = kSampleFormatF32Interleaved;
};

}  // namespace vorla
