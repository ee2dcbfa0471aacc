// Video encoding over libavcodec (libx264, libx265, prores_ks), for the
// compression session (video_toolbox.cpp), which translates its calls into
// these.
//
// The engine opens one encoder context from its settings (time base
// 1/timescale, global headers, rate control at a constant frame rate),
// takes NV12 pictures (shared with their owner when the encoder takes NV12,
// else converted by libswscale into the engine's own picture) and gives
// packets back one at a time, valid until the next receive or close. The
// end drains the context; libx264 and libx265 cannot continue after that,
// so the owner closes the engine and opens a new one for the next picture.
//
// It owns the context, the scaler, the converted picture and the packet;
// video_encoder_close frees them. One caller at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/libav.h"
#include "platform/video_family.h"

namespace vorla::platform {

// What a compression session's properties ask of the encoder; -1 = not set.
struct EncoderProperties {
    int real_time = -1;
    int allow_reordering = -1;
    int64_t expected_frame_rate = -1;
    int64_t max_key_frame_interval = -1;
    int64_t average_bit_rate = -1;
    bool profile_set = false;
};

struct VideoEncoderSettings {
    VideoFamily family = VideoFamily::H264;
    const char* encoder = nullptr;
    EncoderPicture picture = EncoderPicture::Nv12;
    int prores_profile = -1;
    int width = 0, height = 0;
    int timescale = 0;  // of the pts given
    bool full_range = false;
    EncoderProperties properties;
    // The first picture's duration, value / timescale seconds (value <= 0:
    // none): the frame rate the stream announces and rate control runs at.
    int64_t first_duration = 0;
    int first_duration_scale = 0;
};

struct LibavVideoEncoder {
    VideoFamily family = VideoFamily::H264;
    int width = 0, height = 0;
    bool every_key_frame = false;  // each picture goes in as an IDR
    AVCodecContext* context = nullptr;  // nullptr: closed
    SwsContext* scaler = nullptr;       // nullptr for NV12 encoders
    AVFrame* converted = nullptr;
    AVPacket* packet = nullptr;
};

enum class EncoderOpen : uint8_t { Ok, NoEncoder, Refused };

EncoderOpen video_encoder_open(LibavVideoEncoder& e, const VideoEncoderSettings& settings);

// The parameter sets of the open H.264 / HEVC encoder's extradata, the
// first of each kind in record order (SPS, PPS; VPS, SPS, PPS); empty when
// one is missing.
std::vector<std::vector<uint8_t>> video_encoder_parameter_sets(const LibavVideoEncoder& e);

// An NV12 picture of the engine's size. When the engine shares it, it
// calls retain(owner) and, once the encoder lets go, release(owner).
struct Nv12Picture {
    const uint8_t* planes[2];
    int strides[2];
    void* owner;
    void (*retain)(void* owner);
    void (*release)(void* owner, uint8_t*);
};

// Sends the picture at `pts` (ticks of 1/timescale); false when the encoder
// refuses it.
bool video_encoder_send(LibavVideoEncoder& e, const Nv12Picture& picture, int64_t pts);

enum class EncoderOutput : uint8_t { Packet, NeedsInput, Error };

// A packet of the engine's, valid until the next receive or close.
struct EncodedPacket {
    std::span<const uint8_t> bytes;
    int64_t pts = 0;
    bool keyframe = false;
};

// The next packet or why there is none; the end of a drained encoder is
// NeedsInput.
EncoderOutput video_encoder_receive(LibavVideoEncoder& e, EncodedPacket* out);

// Sends the end; false when the encoder refuses.
bool video_encoder_end(LibavVideoEncoder& e);

void video_encoder_close(LibavVideoEncoder& e);

}  // namespace vorla::platform
