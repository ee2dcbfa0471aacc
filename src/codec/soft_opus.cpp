/*
 * Encodes and decodes Opus audio through libopus. Both create functions first turn the configured
 * rational duration into samples per channel with opus_frame_size, so a bad duration fails before
 * any libopus state exists. The encoder path is send_frame, then encode, which copies exactly one
 * frame of float PCM into a reused buffer, encodes it into a scratch buffer and queues one Packet;
 * receive_packet then takes packets oldest first. flush only sets the closed flag, because every
 * frame is encoded during its own send. The decoder path is push_packet, which decodes one packet
 * (or conceals a lost one) and queues one frame for poll_frame to take.
 */
#include "codec/soft_opus.h"

#include <opus.h>

#include <algorithm>
#include <cstring>

namespace vorla {

namespace {

// The byte limit libopus is given for one encoded packet, and the size of the scratch buffer it
// writes into.
constexpr size_t kMaxPacket = 4000;
// The longest frame one Opus packet can carry: 120 ms.
constexpr uint64_t kMaxPacketMsec = 120;

// The final return is only reached for a value outside the three enumerators.
constexpr int application_value(OpusApplication a) {
    switch (a) {
        case OpusApplication::Voip: return OPUS_APPLICATION_VOIP;
        case OpusApplication::Audio: return OPUS_APPLICATION_AUDIO;
        case OpusApplication::RestrictedLowDelay: return OPUS_APPLICATION_RESTRICTED_LOWDELAY;
    }
    return OPUS_APPLICATION_AUDIO;
}

// Keeps libopus's negative code together with its library text, for callers that want more than
// CodecError::Backend.
SoftOpusError libopus_error(int code) {
    SoftOpusError e = SoftOpusError::of(SoftOpusErrorKind::Libopus);
    e.libopus_code = code;
    e.text = opus_strerror(code);
    return e;
}

SoftOpusError bad_frame_duration(uint64_t num, uint32_t den, uint32_t rate) {
    SoftOpusError e = SoftOpusError::of(SoftOpusErrorKind::BadFrameDuration);
    e.duration_num = num;
    e.duration_den = den;
    e.sample_rate = rate;
    return e;
}

}  // namespace

// Example: 1/50 s at 48000 Hz gives product 48000, which 50 divides exactly, so the result is 960.
// 1/7 s at 48000 Hz leaves remainder 1 and is rejected. product < den rejects a result of 0, and
// the last test keeps the result small enough for libopus's int frame size.
std::variant<uint64_t, SoftOpusError> opus_frame_size(uint64_t num, uint32_t den, uint32_t rate) {
    uint64_t product = 0;
    if (den == 0 || __builtin_mul_overflow(num, uint64_t(rate), &product) || product % den != 0 ||
        product < den || product / den >= (uint64_t(1) << 31))
        return bad_frame_duration(num, den, rate);
    return product / den;
}

// ---- encoder ----

std::variant<std::unique_ptr<SoftOpusEncoder>, SoftOpusError> SoftOpusEncoder::create(
    const SoftOpusEncoderConfig& config) {
    auto size = opus_frame_size(config.frame_duration_num, config.frame_duration_den,
                                config.sample_rate);
    // Returning here is safe because no libopus state has been made yet.
    if (auto* e = std::get_if<SoftOpusError>(&size)) return *e;

    int error = OPUS_OK;
    // The rate is clamped because libopus takes an opus_int32; libopus itself reports a rate it
    // does not take through `error`.
    OpusEncoder* state = opus_encoder_create(int32_t(std::min<uint32_t>(config.sample_rate, INT32_MAX)),
                                             config.channels,
                                             application_value(config.application), &error);
    if (!state) return libopus_error(error);

    int r = OPUS_OK;
    // Each ctl runs only while the previous ones succeeded. The packet loss percentage is set only
    // together with in-band FEC.
    if (config.bitrate)
        r = opus_encoder_ctl(state, OPUS_SET_BITRATE(int32_t(std::min<uint32_t>(*config.bitrate, INT32_MAX))));
    if (r >= 0 && config.inband_fec) {
        r = opus_encoder_ctl(state, OPUS_SET_INBAND_FEC(1));
        if (r >= 0) r = opus_encoder_ctl(state, OPUS_SET_PACKET_LOSS_PERC(config.packet_loss_percent));
    }
    // No encoder owns the state yet, so it has to be destroyed here.
    if (r < 0) {
        opus_encoder_destroy(state);
        return libopus_error(r);
    }

    std::unique_ptr<SoftOpusEncoder> enc(new SoftOpusEncoder());
    enc->encoder_ = state;
    enc->frame_size_ = std::get<uint64_t>(size);
    enc->sample_rate_ = config.sample_rate;
    enc->channels_ = config.channels;
    enc->stream_info_ = StreamInfo::audio(CodecId::Opus, config.channels, 0, config.sample_rate,
                                          {config.frame_duration_num, config.frame_duration_den},
                                          {});
    return enc;
}

SoftOpusEncoder::~SoftOpusEncoder() { opus_encoder_destroy(encoder_); }

std::optional<SoftOpusError> SoftOpusEncoder::encode(const PcmFrame& frame) {
    if (closed_) return SoftOpusError::of(SoftOpusErrorKind::Closed);
    if (frame.sample_format != kSampleFormatF32Interleaved)
        return SoftOpusError::of(SoftOpusErrorKind::UnsupportedSampleFormat);
    if (frame.sample_rate != sample_rate_ || frame.channels != channels_)
        return SoftOpusError::of(SoftOpusErrorKind::StreamMismatch);
    // Below 2^31 x 2^16 x 4: no overflow.
    const uint64_t samples = uint64_t(channels_) * frame_size_;
    // Four bytes per float sample. Example: stereo with 960 samples per channel is 1920 samples,
    // so 7680 bytes.
    const uint64_t expected = samples * 4;
    if (frame.samples.size() != expected) {
        SoftOpusError e = SoftOpusError::of(SoftOpusErrorKind::BadInputLength);
        e.frame_size = frame_size_;
        e.expected_len = expected;
        e.given_len = frame.samples.size();
        return e;
    }
    // The frame's own length bounds these buffers.
    if (pcm_.size() != samples) pcm_.resize(samples);
    if (packet_buffer_.empty()) packet_buffer_.resize(kMaxPacket);
    // The guard skips memcpy when the frame is empty.
    if (expected) memcpy(pcm_.data(), frame.samples.data(), expected);

    // frame_size_ fits an int because opus_frame_size keeps it below 2^31.
    const opus_int32 n = opus_encode_float(encoder_, pcm_.data(), int(frame_size_),
                                           packet_buffer_.data(), opus_int32(kMaxPacket));
    if (n < 0) return libopus_error(n);

    // Each Opus packet decodes on its own, so every packet is a key frame and its dts equals its
    // pts.
    Packet p;
    p.payload = SharedBytes::copy(packet_buffer_.data(), size_t(n));
    p.pts = frame.pts;
    p.dts = frame.pts;
    p.duration = frame.duration;
    p.track_id = stream_info_.track_id;
    p.keyframe = true;
    p.discard = false;
    packets_.push_back(std::move(p));
    return std::nullopt;
}

CodecResult SoftOpusEncoder::send_frame(const PcmFrame& frame) {
    auto e = encode(frame);
    if (e) return to_codec_error(*e);
    return kCodecOk;
}

// take_oldest gives no item on an empty queue, and that is reported as none.
CodecOutput<Packet> SoftOpusEncoder::receive_packet() { return {take_oldest(packets_), kCodecOk}; }

// Nothing is held back, so flush only closes. Afterwards encode answers Closed, and a second flush
// returns OK again.
CodecResult SoftOpusEncoder::flush() {
    closed_ = true;
    return kCodecOk;
}

CodecOutput<std::unique_ptr<AudioEncoder>> open_soft_opus_encoder(const AudioEncoderConfig& config) {
    using Out = CodecOutput<std::unique_ptr<AudioEncoder>>;
    // Only Opus with interleaved float input is made here.
    if (config.codec != CodecId::Opus || config.sample_format != kSampleFormatF32Interleaved)
        return Out::failed(CodecError::Unsupported);
    SoftOpusEncoderConfig c;
    // A bitrate of 0 leaves the optional empty, so libopus keeps its own default.
    if (config.bitrate != 0) c.bitrate = config.bitrate;
    // For Opus, the configuration's fraction is the duration of one frame.
    c.frame_duration_num = config.fraction.num;
    c.frame_duration_den = config.fraction.den;
    c.sample_rate = config.sample_rate;
    c.channels = config.channels;
    c.inband_fec = false;
    c.application = OpusApplication::Audio;
    c.packet_loss_percent = 0;
    auto made = SoftOpusEncoder::create(c);
    if (auto* e = std::get_if<SoftOpusError>(&made)) return Out::failed(to_codec_error(*e));
    return Out::of(std::move(std::get<std::unique_ptr<SoftOpusEncoder>>(made)));
}

// ---- decoder ----

std::variant<std::unique_ptr<SoftOpusDecoder>, SoftOpusError> SoftOpusDecoder::create(
    const SoftOpusDecoderConfig& config) {
    auto size = opus_frame_size(config.max_frame_duration_num, config.max_frame_duration_den,
                                config.sample_rate);
    if (auto* e = std::get_if<SoftOpusError>(&size)) return *e;

    int error = OPUS_OK;
    OpusDecoder* state =
        opus_decoder_create(int32_t(std::min<uint32_t>(config.sample_rate, INT32_MAX)),
                            config.channels, &error);
    if (!state) return libopus_error(error);

    std::unique_ptr<SoftOpusDecoder> dec(new SoftOpusDecoder());
    dec->decoder_ = state;
    dec->max_frame_size_ = std::get<uint64_t>(size);
    dec->sample_rate_ = config.sample_rate;
    dec->channels_ = config.channels;
    return dec;
}

SoftOpusDecoder::~SoftOpusDecoder() { opus_decoder_destroy(decoder_); }

std::optional<SoftOpusError> SoftOpusDecoder::push_packet(std::span<const uint8_t> payload,
                                                          int64_t pts, uint64_t duration) {
    if (closed_) return SoftOpusError::of(SoftOpusErrorKind::Closed);
    // A coded packet never decodes to more than 120 ms, so its buffer needs
    // no more whatever the configured maximum; concealment fills the whole
    // maximum frame.
    const bool conceal = payload.empty();
    // Example at 48000 Hz: with a maximum of 1/10 s, both paths use 4800 samples. With a maximum
    // of 1/5 s, concealment uses 9600 samples, but a coded packet uses only 5760 (120 ms).
    const uint64_t frame_size =
        conceal ? max_frame_size_
                : std::min(max_frame_size_, uint64_t(sample_rate_) * kMaxPacketMsec / 1000);
    const uint64_t samples = frame_size * channels_;
    // pcm_ only grows, so after the largest frame it is never reallocated.
    if (pcm_.size() < samples) pcm_.resize(samples);

    // A null payload with length 0 asks libopus for concealment. The last argument 0 turns off FEC
    // decoding.
    const int n = opus_decode_float(decoder_, conceal ? nullptr : payload.data(),
                                    opus_int32(payload.size()), pcm_.data(), int(frame_size), 0);
    if (n < 0) return libopus_error(n);

    // n is in samples per channel. Example: 960 stereo samples become 960 × 2 × 4 = 7680 bytes.
    std::vector<uint8_t> bytes(size_t(n) * channels_ * sizeof(float));
    if (!bytes.empty()) memcpy(bytes.data(), pcm_.data(), bytes.size());
    DecodedAudioFrame f;
    f.samples = SharedBytes::adopt(std::move(bytes));
    f.pts = pts;
    f.duration = duration;
    f.sample_rate = sample_rate_;
    f.channels = channels_;
    f.sample_format = kSampleFormatF32Interleaved;
    frames_.push_back(std::move(f));
    return std::nullopt;
}

// Frames come out in the order their packets were pushed.
std::optional<DecodedAudioFrame> SoftOpusDecoder::poll_frame() { return take_oldest(frames_); }

}  // namespace vorla
