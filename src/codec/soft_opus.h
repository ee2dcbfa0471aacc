// Software Opus over libopus: SoftOpusEncoder (an AudioEncoder: one packet
// per input frame of exactly frame_size samples per channel) and
// SoftOpusDecoder (one frame of interleaved floats per packet). Neither
// keeps audio across calls, starts a thread or holds a lock. Their buffers
// are allocated when first needed, so a large configuration costs nothing
// until frames of that size actually arrive.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "codec/backends.h"
#include "codec/codec_error.h"

struct OpusEncoder;
struct OpusDecoder;

namespace vorla {

enum class OpusApplication : uint8_t { Voip = 0, Audio = 1, RestrictedLowDelay = 2 };

struct SoftOpusEncoderConfig {
    std::optional<uint32_t> bitrate;  // absent: libopus's default
    uint64_t frame_duration_num = 0;  // one frame in seconds: num / den
    uint32_t frame_duration_den = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    bool inband_fec = false;
    OpusApplication application = OpusApplication::Audio;
    uint8_t packet_loss_percent = 0;  // given to libopus only with inband_fec
};

struct SoftOpusDecoderConfig {
    uint64_t max_frame_duration_num = 0;  // longest frame in seconds: num / den
    uint32_t max_frame_duration_den = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

// Samples per channel of a frame of num/den seconds at `rate`: accepted when
// den is not 0, num x rate does not overflow 64 bits, the division is exact,
// and the result is 1 .. 2^31 - 1. Otherwise BadFrameDuration.
std::variant<uint64_t, SoftOpusError> opus_frame_size(uint64_t num, uint32_t den, uint32_t rate);

class SoftOpusEncoder final : public AudioEncoder {
public:
    static std::variant<std::unique_ptr<SoftOpusEncoder>, SoftOpusError> create(
        const SoftOpusEncoderConfig& config);
    ~SoftOpusEncoder() override;

    const StreamInfo& stream_info() override { return stream_info_; }
    CodecResult send_frame(const PcmFrame& frame) override;
    CodecOutput<Packet> receive_packet() override;
    CodecResult flush() override;

    // send_frame with the error as the codec reports it.
    std::optional<SoftOpusError> encode(const PcmFrame& frame);

private:
    SoftOpusEncoder() = default;

    std::vector<float> pcm_;             // one frame, allocated at the first frame
    std::vector<uint8_t> packet_buffer_; // kMaxPacket bytes, allocated at the first frame
    std::deque<Packet> packets_;
    StreamInfo stream_info_;
    OpusEncoder* encoder_ = nullptr;
    uint64_t frame_size_ = 0;
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 0;
    bool closed_ = false;
};

// Makes the encoder for an audio encoder configuration whose codec is Opus.
CodecOutput<std::unique_ptr<AudioEncoder>> open_soft_opus_encoder(const AudioEncoderConfig& config);

class SoftOpusDecoder {
public:
    static std::variant<std::unique_ptr<SoftOpusDecoder>, SoftOpusError> create(
        const SoftOpusDecoderConfig& config);
    ~SoftOpusDecoder();
    SoftOpusDecoder(const SoftOpusDecoder&) = delete;
    SoftOpusDecoder& operator=(const SoftOpusDecoder&) = delete;

    // Decodes one packet and queues its frame. An empty payload asks libopus
    // for packet-loss concealment.
    std::optional<SoftOpusError> push_packet(std::span<const uint8_t> payload, int64_t pts,
                                             uint64_t duration);
    std::optional<DecodedAudioFrame> poll_frame();
    // Every later push answers Closed; queued frames stay.
    void close() { closed_ = true; }

private:
    SoftOpusDecoder() = default;

    std::vector<float> pcm_;  // grown to what a packet may decode into
    std::deque<DecodedAudioFrame> frames_;
    OpusDecoder* decoder_ = nullptr;
    uint64_t max_frame_size_ = 0;
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 0;
    bool closed_ = false;
};

}  // namespace vorla
