// AudioToolboxEncoder: the AudioEncoder that turns interleaved 32-bit float
// PCM into AAC packets through an audio converter. It buffers the PCM it is
// given, lets the converter pull whole sample frames from that buffer in
// place, takes one packet per converter call, stamps it from the count of
// frames consumed, and reads the converter's magic cookie (the 2-byte
// AudioSpecificConfig) once as the stream's codec configuration.
//
// Timestamps: with `before` = frames consumed minus 1024 (0 below that),
// pts = first_pts + before x den / (num x rate) and duration = 1024 x den /
// (num x rate), in 128-bit arithmetic, the final addition saturating. The
// first flush ends the input: the partial block and the frames the
// converter holds come out as packets whose pts continue by one duration
// each.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "codec/backends.h"
#include "platform/audio_toolbox.h"

namespace vorla {

// The pts and duration of a packet made once `frames_in` sample frames were
// consumed, by the formula above; a time base numerator or sample rate of 0
// gives first_pts and duration 0.
struct AacStamp {
    int64_t pts;
    uint64_t duration;
};
AacStamp aac_packet_stamp(int64_t first_pts, uint64_t frames_in, uint64_t time_base_num,
                          uint32_t time_base_den, uint32_t sample_rate);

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
    void stamp(Packet& p, bool draining);

    std::optional<int64_t> first_pts_;
    std::vector<uint8_t> pcm_;
    std::deque<Packet> queue_;
    StreamInfo stream_info_;
    platform::AudioConverterRef converter_ = nullptr;
    uint64_t time_base_num_ = 0;
    uint32_t time_base_den_ = 0;
    uint64_t consumed_ = 0;
    uint64_t frames_in_ = 0;
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 0;
    bool cookie_read_ = false;
    bool flushed_ = false;
    std::optional<int64_t> last_pts_;
};

}  // namespace vorla
