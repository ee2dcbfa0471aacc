// The VideoToolbox video decoder: H.264, HEVC, AV1, VP9 and ProRes packets
// into pictures through a decompression session, handed out as packed NV12
// bytes (copy mode) or as the retained CVPixelBuffer itself (native mode).
//
// H.264 and HEVC take length-prefixed or Annex B packets (the bitstream
// helpers tell them apart); a decoder made without a configuration record
// starts its session at the first Annex B packet carrying parameter sets.
// Pictures are queued by the session's output callback, which may run on
// another thread; a picture that fails to decode is dropped silently.
// Packets flagged discard are decoded without output, so the pictures that
// reference them come out whole.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/media.h"
#include "base/shared_bytes.h"
#include "codec/backends.h"
#include "codec/videotoolbox_encoder.h"

namespace vorla {

struct VideoDecoderConfig {
    std::optional<DeviceRef> device;  // not read by this decoder
    SharedBytes codec_config;         // avcC, hvcC, av1C or vpcC body; may be empty
    TimeBase time_base;
    uint32_t width = 0;
    uint32_t height = 0;
    bool copy_out = true;
    uint8_t option_flag = 0;  // must be 0
    CodecId codec = CodecId::H264;
};

using VideoDecoderOrError = std::variant<std::unique_ptr<VideoDecoder>, CodecError>;

VideoDecoderOrError create_video_decoder(const VideoDecoderConfig& config);

// The decode flags every packet goes to the session with: asynchronous
// decompression with pictures in presentation order.
inline constexpr uint32_t kDecodeFlagsAsyncTemporal = 1 | 8;

// "[01, 64, 00, 1f]": the first `limit` bytes as the log lines list them.
std::string log_byte_list(std::span<const uint8_t> bytes, size_t limit);

}  // namespace vorla
