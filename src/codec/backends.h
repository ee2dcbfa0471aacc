// The abstract codec backend interfaces. Each implementation is one boxed
// object; its destructor is the drop operation (releases every platform
// object it owns, valid in any state), the virtual functions follow in slot
// order.
//
// The contract every implementation keeps:
//  - a send borrows its input; a backend that needs the bytes later shares
//    or copies them;
//  - output is queued inside the backend and taken oldest first; none means
//    the queue is empty now; output may lag input by any amount;
//  - flush ends the input: when it returns, the output for the input given
//    so far is queued. After the first flush, whatever its result, every
//    send answers Closed, receives keep handing out what is queued, and a
//    second flush succeeds and does nothing;
//  - stream_info may change as output arrives (codec configuration with
//    the first output): ask again after receiving.
#pragma once

#include <cstdint>

#include "base/media.h"
#include "codec/codec_error.h"
#include "codec/frames.h"

namespace vorla {

// What every boxed backend shares: the drop operation.
struct CodecBackend {
    virtual ~CodecBackend() = default;
};

struct VideoDecoder : CodecBackend {
    // Valid until the next call on the decoder.
    virtual const StreamInfo& stream_info() = 0;
    virtual CodecResult send_packet(const Packet& packet) = 0;
    virtual CodecOutput<DecodedVideoFrame> receive_frame() = 0;
    virtual CodecResult flush() = 0;
};

struct VideoEncoder : CodecBackend {
    virtual const StreamInfo& stream_info() = 0;
    virtual CodecResult send_frame(const VideoFrame& frame) = 0;
    virtual CodecOutput<Packet> receive_packet() = 0;
    virtual CodecResult flush() = 0;
    virtual CodecResult set_bitrate(uint32_t bitrate) = 0;
};

struct AudioEncoder : CodecBackend {
    virtual const StreamInfo& stream_info() = 0;
    virtual CodecResult send_frame(const PcmFrame& frame) = 0;
    virtual CodecOutput<Packet> receive_packet() = 0;
    virtual CodecResult flush() = 0;
};

// What an audio encoder is made from. For AAC `fraction` is the time base
// of the packet timestamps; for Opus the duration of one encoded frame in
// seconds.
struct AudioEncoderConfig {
    TimeBase fraction;
    uint32_t sample_rate = 0;
    uint32_t bitrate = 0;  // 0: the backend's default
    uint16_t channels = 0;
    CodecId codec = CodecId::Aac;
    uint8_t sample_format = kSampleFormatF32Interleaved;
};

}  // namespace vorla
