// AAC-LC encoding over libavcodec's native "aac" encoder, for the audio
// converter (audio_toolbox.cpp), which translates its calls into these.
//
// The engine takes interleaved 32-bit float PCM, gathers it into planar
// blocks of 1024 frames (one AAC frame each) and sends each full block to
// the encoder; the end sends the partial block and drains. Packets come
// out one at a time, raw (no ADTS), in the engine's own packet, valid until
// the next receive or close. The encoder delays its output by one block,
// and its decoded output starts with aac_priming() frames of padding: the
// k-th packet carries the audio from frame k x 1024 - priming on.
//
// It owns the codec context (opened once, at the first use), the block and
// the packet; aac_close frees them. Not thread-safe: one caller at a time.
#pragma once

#include <cstdint>
#include <span>

#include "platform/libav.h"

namespace vorla::platform {

inline constexpr int kAacFramesPerPacket = 1024;

struct AacEngine {
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    uint32_t bitrate = 128000;      // fixed once opened
    AVCodecContext* ctx = nullptr;  // nullptr until aac_open
    AVFrame* block = nullptr;       // planar float accumulator of one block
    AVPacket* packet = nullptr;
    int filled = 0;                 // frames in `block`
    int64_t next_pts = 0;           // frames sent to the encoder
    bool drain_sent = false;        // the end was sent to the encoder
    bool finished = false;          // the encoder has no more packets
};

// True for a rate of the AAC rate table and 1 to 6 or 8 channels.
bool aac_supported(uint32_t sample_rate, uint32_t channels);

// Opens the encoder unless it is open; false when libavcodec refuses (the
// engine stays closed).
bool aac_open(AacEngine& e);

// The AudioSpecificConfig of the open encoder (2 bytes: object type, rate
// index, channel configuration, GA flags).
std::span<const uint8_t> aac_config(const AacEngine& e);

// The frames of priming at the front of the open encoder's output: its
// initial padding, which decoders take as the stream's delay.
int aac_priming(const AacEngine& e);

// The frames that complete the current block.
inline int aac_room(const AacEngine& e) { return kAacFramesPerPacket - e.filled; }

// Adds `frames` (at most aac_room) interleaved frames; a full block goes to
// the encoder. False when the encoder refuses.
bool aac_push(AacEngine& e, const float* interleaved, int frames);

// Sends the partial block and the end; false when the encoder refuses or
// the end was sent already.
bool aac_end(AacEngine& e);

enum class AacOutput : uint8_t { Packet, NeedsInput, Finished, Error };

// The next packet (in e.packet) or why there is none.
AacOutput aac_receive(AacEngine& e);

void aac_close(AacEngine& e);

}  // namespace vorla::platform
