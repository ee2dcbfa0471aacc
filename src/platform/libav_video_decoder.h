// Video decoding over libavcodec (h264, hevc, libdav1d, vp9, prores), for
// the decompression session (video_toolbox_decompression.cpp), which
// translates its calls into these.
//
// The engine opens one decoder context (slice threads only, so no picture
// waits for a later packet; pictures capped at kMaxPicturePixels), takes
// one compressed sample at a time, either from the owner's memory when that
// has libavcodec's zero tail (held until the decoder lets go) or as a
// padded copy, and gives decoded pictures back one at a time, each
// convertible by libswscale into NV12 planes the owner provides, in video
// or full range. The end drains the context and leaves it ready for new
// input.
//
// It owns the context, the packet, the current picture and the scaler
// (made again when a picture's size, format or range changes);
// video_decoder_close frees them. One caller at a time.
#pragma once

#include <cstdint>
#include <span>

#include "platform/libav.h"

namespace vorla::platform {

struct VideoDecoderSettings {
    const char* decoder = nullptr;
    int width = 0, height = 0;
    uint32_t codec_tag = 0;                 // 0: none
    std::span<const uint8_t> extradata;     // copied
};

// What the scaler was made for; a picture that differs makes a new one.
struct ScalerKey {
    int width = 0, height = 0, format = -1;
    bool full_range = false;
    bool operator==(const ScalerKey&) const = default;
};

struct LibavVideoDecoder {
    AVCodecContext* context = nullptr;  // nullptr: closed
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;
    ScalerKey scaler_key;
};

enum class DecoderOpen : uint8_t { Ok, NoDecoder, Refused };

DecoderOpen video_decoder_open(LibavVideoDecoder& d, const VideoDecoderSettings& settings);

// The time base of the timestamps given: 1/timescale.
void video_decoder_set_timescale(LibavVideoDecoder& d, int timescale);

// One compressed sample. When `tail` bytes after it are readable and the
// first AV_INPUT_BUFFER_PADDING_SIZE of them are zero, the decoder reads
// the owner's memory: it calls retain(owner) and, once it lets go,
// release(owner). Else the bytes are copied.
struct CompressedSample {
    std::span<const uint8_t> bytes;
    size_t tail = 0;
    int64_t pts = AV_NOPTS_VALUE, dts = AV_NOPTS_VALUE, duration = 0;
    void* owner = nullptr;
    void (*retain)(void* owner) = nullptr;
    void (*release)(void* owner, uint8_t*) = nullptr;
};

// False when the decoder refuses the sample (a full decoder is not a
// refusal: its pictures are then waiting).
bool video_decoder_send(LibavVideoDecoder& d, const CompressedSample& sample);

enum class DecoderOutput : uint8_t { Picture, NeedsInput, Error };

struct DecodedPicture {
    int width = 0, height = 0;
    int64_t pts = AV_NOPTS_VALUE;  // the best-effort timestamp, else the pts
    int64_t duration = 0;          // 0: unknown
};

// The next picture (the engine's, until the next receive) or why there is
// none; the end of a drained decoder is NeedsInput.
DecoderOutput video_decoder_receive(LibavVideoDecoder& d, DecodedPicture* out);

// The current picture as NV12 into the planes (luma and interleaved
// chroma, the picture's size); false when libswscale refuses.
bool video_decoder_convert(LibavVideoDecoder& d, uint8_t* const planes[2], const int strides[2], bool full_range);

// Sends the end; false when the decoder refuses. video_decoder_reset
// then makes it ready for new input.
bool video_decoder_end(LibavVideoDecoder& d);
void video_decoder_reset(LibavVideoDecoder& d);

void video_decoder_close(LibavVideoDecoder& d);

}  // namespace vorla::platform
