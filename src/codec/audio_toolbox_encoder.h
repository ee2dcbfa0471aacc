// AudioToolboxEncoder: the AudioEncoder that turns interleaved 32-bit float
// PCM into AAC packets through an audio converter. It buffers the PCM it is
// given, lets the converter pull whole sample frames from that buffer in
// place, takes one packet per converter call, stamps it with the time of
// the audio it carries, and reads the converter's magic cookie (the 2-byte
// AudioSpecificConfig) once as the stream's codec configuration.
//
// Timestamps: every packet holds 1024 frames, and the decoded stream begins
// with the converter's priming (its PrimeInfo leadingFrames, read with the
// first packet), so the k-th packet (from 0) carries the audio from source
// frame k x 1024 - priming on: pts = first_pts + that x den / (num x rate),
// duration = 1024 x den / (num x rate), in 128-bit arithmetic rounded
// toward zero, the final addition saturating. The packet that carries the
// first frame pushed is stamped first_pts, the priming packets before it
// earlier, as a decoder plays them; how far the converter reads ahead of
// its output does not enter. The first flush ends the input: the partial
// block and the frames the converter holds come out as the packets that
// follow.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "codec/backends.h"
#include "platform/audio_toolbox.h"

namespace vorla {

// The pts and duration of a packet whose audio starts at source frame
// `start` (negative for priming), by the formula above; a time base
// numerator or sample rate of 0 gives first_pts and duration 0.
struct AacStamp {
    int64_t pts;
    uint64_t duration;
};
AacStamp aac_packet_stamp(int64_t first_pts, int64_t start, uint64_t time_base_num, uint32_t time_base_den,
                          uint32_t sample_rate);

class AudioToolboxEncoder final : public AudioEncoder {
public:
    static CodecOutput<std::unique_ptr<AudioEncoder>> create(const AudioEncoderConfig& config);
    ~AudioToolboxEncoder() override;

    const StreamInfo& stream_info() override { return stream_info_; }
    CodecResult send_frame(const PcmFrame& frame) override;
    CodecOutput<Packet> receive_packet() override;
    CodecResult flush() override;

private:
    AudioToolboxEncoder() = default;
    CodecResult pump(bool end_of_input);
    void read_cookie();
    void read_priming();

    std::optional<int64_t> first_pts_;
    std::vector<uint8_t> pcm_;
    std::deque<Packet> queue_;
    StreamInfo stream_info_;
    platform::AudioConverterRef converter_ = nullptr;
    uint64_t time_base_num_ = 0;
    uint32_t time_base_den_ = 0;
    uint64_t consumed_ = 0;
    int64_t packets_out_ = 0;               // packets the converter delivered, lost ones too
    std::optional<uint32_t> priming_;       // read with the first packet
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 0;
    bool cookie_read_ = false;
    bool flushed_ = false;
};

}  // namespace vorla
