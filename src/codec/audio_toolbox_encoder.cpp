/*
 * Feeds buffered float PCM to an AudioToolbox converter through a pull callback and queues the AAC
 * packets it returns. send_frame appends PCM and calls pump, which asks for one packet per
 * converter call until none comes; the callback hands out whole sample frames from pcm_ in place,
 * and pump then drops the bytes taken. The first packet triggers reading the priming and, until
 * that succeeds, the magic cookie; flush pumps once more with end_of_input so the converter
 * drains.
 */
#include "codec/audio_toolbox_encoder.h"

#include <cstring>
#include <limits>

#include "base/saturating.h"
#include "platform/libav_loader.h"

namespace vorla {

using namespace vorla::platform;

namespace {

// Room for one output packet per converter call; a reported packet size beyond it is treated as a
// backend fault.
constexpr uint32_t kOutputBytes = 8192;
constexpr uint32_t kCookieBytes = 64;
constexpr int64_t kFramesPerPacket = 1024;
constexpr uint32_t kDefaultBitrate = 128000;

// What the input procedure is handed for one converter call.
struct InputCursor {
    const uint8_t* start;
    uint64_t available;
    uint64_t taken;
    uint32_t bytes_per_frame;
    uint32_t channels;
    bool end_of_input;  // with nothing left, end the input instead of waiting
};

OSStatus supply_pcm(AudioConverterRef, UInt32* packets, AudioBufferList* data,
                    AudioStreamPacketDescription**, void* user) {
    auto* cur = static_cast<InputCursor*>(user);
    // Only whole sample frames go out, never more bytes than a UInt32 holds: with 2 channels (8
    // bytes a frame) and 20 bytes left, 2 frames are offered and 4 bytes stay.
    const uint64_t left = cur->available > cur->taken ? cur->available - cur->taken : 0;
    const uint64_t whole =
        cur->bytes_per_frame ? std::min<uint64_t>(left, 0xFFFFFFFFu) / cur->bytes_per_frame : 0;
    if (whole == 0) {
        *packets = 0;
        // At end of input, zero packets with noErr tells the converter the data is over so it
        // drains; otherwise the non-zero status stops this converter call without ending the
        // stream, and the remaining bytes wait in pcm_ for the next send_frame.
        return cur->end_of_input ? noErr : 1;
    }
    const uint64_t n = std::min<uint64_t>(whole, *packets);
    const uint64_t bytes = n * cur->bytes_per_frame;
    data->mNumberBuffers = 1;
    // The buffer points into pcm_ itself, so pcm_ must not change until the converter call
    // returns, which pump keeps by erasing only after its loop.
    data->mBuffers[0] = {cur->channels, UInt32(bytes),
                         const_cast<uint8_t*>(cur->start + cur->taken)};
    *packets = UInt32(n);
    cur->taken += bytes;
    return noErr;
}

AudioStreamBasicDescription pcm_description(uint32_t rate, uint16_t channels) {
    return {double(rate), kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
            4u * channels, 1, 4u * channels, channels, 32, 0};
}

AudioStreamBasicDescription aac_description(uint32_t rate, uint16_t channels) {
    return {double(rate), kAudioFormatMPEG4AAC, 0, 0, uint32_t(kFramesPerPacket), 0, channels, 0, 0};
}

// frames x den / (num x rate), rounded toward zero, saturated.
int64_t to_ticks(int64_t frames, uint32_t den, uint64_t num, uint32_t rate) {
    // num is 64 bits and rate 32, so their product fits 128 bits; with a 1/90000 time base at
    // 48000 Hz, 1024 frames give 1024 x 90000 / 48000 = 1920 ticks.
    return rescale_toward_zero(frames, den, __int128(num) * rate);
}

}  // namespace

CodecOutput<std::unique_ptr<AudioEncoder>> AudioToolboxEncoder::create(
    const AudioEncoderConfig& config) {
    using Out = CodecOutput<std::unique_ptr<AudioEncoder>>;
    if (config.fraction.den == 0 || config.channels == 0 || config.sample_rate == 0)
        return Out::failed(CodecError::InvalidInput);
    if (config.sample_format != kSampleFormatF32Interleaved)
        return Out::failed(CodecError::Unsupported);
    if (!libav_available()) return Out::failed(CodecError::NoBackend);

    const auto in = pcm_description(config.sample_rate, config.channels);
    const auto out = aac_description(config.sample_rate, config.channels);
    AudioConverterRef converter = nullptr;
    if (AudioConverterNew(&in, &out, &converter) != noErr || !converter)
        return Out::failed(CodecError::Backend);
    // A rate the converter refuses leaves its own choice in force.
    const UInt32 rate = config.bitrate ? config.bitrate : kDefaultBitrate;
    AudioConverterSetProperty(converter, kAudioConverterEncodeBitRate, sizeof rate, &rate);

    std::unique_ptr<AudioToolboxEncoder> e(new AudioToolboxEncoder());
    e->converter_ = converter;
    // The codec configuration stays empty until a packet's magic cookie is read.
    e->stream_info_ = StreamInfo::audio(CodecId::Aac, config.channels, 0, config.sample_rate,
                                        config.fraction, {});
    e->time_base_num_ = config.fraction.num;
    e->time_base_den_ = config.fraction.den;
    e->sample_rate_ = config.sample_rate;
    e->channels_ = config.channels;
    return Out::of(std::move(e));
}

AudioToolboxEncoder::~AudioToolboxEncoder() { AudioConverterDispose(converter_); }

CodecResult AudioToolboxEncoder::send_frame(const PcmFrame& frame) {
    if (flushed_) return CodecError::Closed;
    if (frame.sample_rate != sample_rate_ || frame.channels != channels_)
        return CodecError::InvalidInput;
    if (frame.sample_format != kSampleFormatF32Interleaved) return CodecError::Unsupported;
    const size_t bytes_per_frame = 4u * channels_;
    if (frame.samples.empty() || frame.samples.size() % bytes_per_frame != 0)
        return CodecError::InvalidInput;
    // Only the first accepted frame's pts is kept; later stamps come from counting packets, so
    // gaps in input pts never reach the output.
    if (!first_pts_) first_pts_ = frame.pts;
    pcm_.insert(pcm_.end(), frame.samples.data(), frame.samples.data() + frame.samples.size());
    return pump(false);
}

void AudioToolboxEncoder::read_cookie() {
    uint8_t cookie[kCookieBytes];
    UInt32 size = kCookieBytes;
    if (AudioConverterGetProperty(converter_, kAudioConverterCompressionMagicCookie, &size,
                                  cookie) != noErr ||
        size < 1 || size > kCookieBytes)
        return;
    stream_info_.codec_config = SharedBytes::copy(cookie, size);
    cookie_read_ = true;
}

// The converter's priming; none (0) when it does not say. Read once, so
// every packet is stamped by the same rule.
void AudioToolboxEncoder::read_priming() {
    AudioConverterPrimeInfo prime{};
    UInt32 size = sizeof prime;
    const bool known = AudioConverterGetProperty(converter_, kAudioConverterPrimeInfo, &size, &prime) == noErr &&
                       size == sizeof prime;
    // priming_ becomes set even when unknown, so pump does not ask again.
    priming_ = known ? prime.leadingFrames : 0;
}

AacStamp aac_packet_stamp(int64_t first_pts, int64_t start, uint64_t time_base_num, uint32_t time_base_den,
                          uint32_t sample_rate) {
    if (time_base_num == 0 || sample_rate == 0) return {first_pts, 0};
    // With first_pts 0, priming 1000, time base 1/48000 at 48000 Hz, packet 0 gets pts -1000,
    // packet 1 gets 24, each with duration 1024.
    return {sat_add_i64(first_pts, to_ticks(start, time_base_den, time_base_num, sample_rate)),
            uint64_t(to_ticks(kFramesPerPacket, time_base_den, time_base_num, sample_rate))};
}

CodecResult AudioToolboxEncoder::pump(bool end_of_input) {
    const uint32_t bytes_per_frame = 4u * channels_;
    CodecResult result = kCodecOk;
    for (;;) {
        InputCursor cursor{pcm_.data() + consumed_, pcm_.size() - consumed_, 0, bytes_per_frame,
                           channels_, end_of_input};
        alignas(16) uint8_t output[kOutputBytes] = {};
        AudioBufferList list{1, {{channels_, kOutputBytes, output}}};
        AudioStreamPacketDescription description{};
        UInt32 packets = 1;
        const OSStatus status = AudioConverterFillComplexBuffer(
            converter_, supply_pcm, &cursor, &packets, &list, &description);
        // Bytes the callback handed out count as consumed even when no packet came back.
        consumed_ += cursor.taken;
        // No packet means the converter needs more input or, at end of input, has nothing left.
        if (packets == 0) break;
        if (!priming_) read_priming();
        // The packet's audio starts here, whether or not it can be kept.
        const int64_t start = sat_sub_i64(sat_mul_i64(packets_out_++, kFramesPerPacket), int64_t(*priming_));
        const UInt32 size = list.mBuffers[0].mDataByteSize;
        // The packet is dropped; packets already queued stay, and the consumed bytes are still
        // erased below.
        if (size < 1 || size > kOutputBytes) {
            result = CodecError::Backend;
            break;
        }
        Packet p;
        p.payload = SharedBytes::copy(output, size);
        if (!cookie_read_) read_cookie();
        const AacStamp stamp =
            aac_packet_stamp(first_pts_.value_or(0), start, time_base_num_, time_base_den_, sample_rate_);
        p.pts = stamp.pts;
        p.dts = p.pts;
        p.duration = stamp.duration;
        p.track_id = 0;
        p.keyframe = true;
        p.discard = false;
        queue_.push_back(std::move(p));
        // A non-zero status, including the callback's 1 when input ran short, still delivered this
        // packet and ends the loop.
        if (status != noErr) break;
    }
    if (consumed_ != 0) {
        // Erasing the taken prefix only after the loop keeps the callback's pointers valid, and
        // resetting consumed_ restarts offsets at 0.
        pcm_.erase(pcm_.begin(), pcm_.begin() + ptrdiff_t(consumed_));
        consumed_ = 0;
    }
    return result;
}

CodecOutput<Packet> AudioToolboxEncoder::receive_packet() { return {take_oldest(queue_), kCodecOk}; }

CodecResult AudioToolboxEncoder::flush() {
    // A second flush does nothing; flushed_ makes send_frame return Closed from now on.
    if (flushed_) return kCodecOk;
    flushed_ = true;
    return pump(true);
}

}  // namespace vorla
