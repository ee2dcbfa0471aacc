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

#include <cstdlib>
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

// A picture whose packed NV12 bytes lie in one block from checked_malloc,
// ready to pass to a host that releases it with free(). `frame.payload` is
// left empty; `bytes` frees the block if nobody takes it.
struct Nv12BlockFrame {
    DecodedVideoFrame frame;
    std::unique_ptr<uint8_t, decltype(&std::free)> bytes{nullptr, &std::free};
    size_t len = 0;
};

// The next picture of a copy-mode decoder made by create_video_decoder with
// its bytes in the block they were written to when decoded: no further copy.
// receive_frame() on the same decoder copies the block into a SharedBytes.
CodecOutput<Nv12BlockFrame> receive_nv12_block(VideoDecoder& decoder);

// send_packet() of `head` (its payload ignored) with `payload` borrowed for
// the call: the bytes go straight into the block the platform decodes from,
// the one copy a packet needs.
CodecResult send_packet_bytes(VideoDecoder& decoder, const Packet& head, std::span<const uint8_t> payload);

// The decode flags every packet goes to the session with: asynchronous
// decompression with pictures in presentation order.
inline constexpr uint32_t kDecodeFlagsAsyncTemporal = 1 | 8;

// "[01, 64, 00, 1f]": the first `limit` bytes as the log lines list them.
std::string log_byte_list(std::span<const uint8_t> bytes, size_t limit);

}  // namespace vorla
