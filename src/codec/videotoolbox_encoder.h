// The VideoToolbox video encoder: raw 4:2:0 bi-planar frames (NV12 bytes or
// a caller's CVPixelBuffer) into H.264, HEVC or ProRes packets through a
// compression session, with the stream description a muxer needs (the avcC
// or hvcC record arrives with the first encoded frame).
//
// Packets: the sample's bytes as the session delivers them (4-byte
// length-prefixed NAL units for H.264 and HEVC), pts = dts = the frame's pts,
// duration = the frame's duration when it was positive (else 0), keyframe
// from the sample's NotSync attachment, track_id 0.
//
// The session's rate control and the frame rate the stream announces come
// from the first frame's duration. A first frame without one is held until
// the next frame arrives and goes in lasting the spacing of their pts (its
// packet carries that duration); a frame alone until the flush goes in
// without one, and the session takes the expected frame rate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/media.h"
#include "codec/backends.h"

namespace vorla {

// A device the caller names; only its presence matters to this encoder.
struct DeviceRef {
    uint32_t kind = 0;
    uint64_t handle = 0;
};

struct VideoEncoderConfig {
    std::optional<DeviceRef> device;
    TimeBase time_base;
    std::optional<bool> reserved_flag;  // carried, read by no backend
    uint32_t reserved_b = 0;
    uint32_t reserved_a = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitrate = 0;  // average bits per second; 0 = not set
    int32_t keyframe_interval = 1;
    bool full_range = false;  // '420f' input instead of '420v'
    bool raw_input = true;    // set by the factory: CPU bytes, else CVPixelBuffers
    uint8_t option_flag = 0;  // must be 0
    CodecId codec = CodecId::H264;
};

using VideoEncoderOrError = std::variant<std::unique_ptr<VideoEncoder>, CodecError>;

// With a device: CVPixelBuffer input, falling back to raw bytes when that
// cannot be built; without one: raw bytes only.
VideoEncoderOrError create_video_encoder(const VideoEncoderConfig& config);

// The expected frame rate set for a time base: den / num, 30 for num 0 or a
// quotient above 2^31 - 1, at least 1.
int32_t expected_frame_rate(TimeBase tb);

}  // namespace vorla
