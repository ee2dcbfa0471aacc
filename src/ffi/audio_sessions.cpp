// Audio encode session (AAC or Opus) and audio decode session (Opus)
// exports. The encode session is one boxed AudioEncoder without a poisoned
// flag; the decode session holds a SoftOpusDecoder and the flag.
#include "codec/audio_toolbox_encoder.h"
#include "codec/soft_opus.h"
#include "ffi/export.h"
#include "ffi/pipeline.h"
#include "ffi/records.h"

using namespace vorla;

// Unlike the encode session, this handle carries the poisoned flag. Its functions pass it to
// VORLA_CHECK_HANDLE and guarded, while the encode functions use any_null and pass nullptr to
// guarded.
struct vorla_audio_decode_session final : Poisonable {
    explicit vorla_audio_decode_session(std::unique_ptr<SoftOpusDecoder> d)
        : decoder(std::move(d)) {}
    std::unique_ptr<SoftOpusDecoder> decoder;
};

namespace {

// The tag written into a stream-info record, and only on success.
constexpr uint32_t kStreamTag = 11;

// Every encode-side result goes through this, so codec errors map with the encoder side.
uint32_t encoder_status(const CodecResult& r) { return to_status(r, CodecSide::Encoder); }

CodecOutput<std::unique_ptr<AudioEncoder>> make_audio_encoder(const AudioEncoderConfig& config) {
    // A weak test hook with a null address outside test builds. When it returns no encoder, the
    // real factory below is used.
    if (&testing::take_test_audio_encoder != nullptr) {
        if (auto fake = testing::take_test_audio_encoder(config))
            return CodecOutput<std::unique_ptr<AudioEncoder>>::of(std::move(fake));
    }
    // Opus goes to the software encoder. Any other codec, which after the open checks can only be
    // AAC, goes to AudioToolbox.
    return config.codec == CodecId::Opus ? open_soft_opus_encoder(config)
                                         : AudioToolboxEncoder::create(config);
}

void packet_to_pipeline_c(Packet&& packet, vorla_pipeline_ffi_packet* out) {
    // The packet is moved into a local so its payload is released when this returns, after
    // copy_out has copied its bytes for the caller.
    Packet p = std::move(packet);
    out->pts = p.pts;
    out->dts = p.dts;
    out->duration = static_cast<int64_t>(p.duration);
    out->keyframe = p.keyframe ? 1 : 0;
    out->discard = p.discard ? 1 : 0;
    out->len = p.payload.size();
    out->data = copy_out(p.payload.data(), p.payload.size());
}

}  // namespace

// ---- audio encode session ----

VORLA_EXPORT vorla_audio_encode_config* vorla_audio_encode_config_aac(vorla_audio_encode_config* cfg,
                                                                      uint32_t sample_rate,
                                                                      uint64_t time_base_num,
                                                                      uint32_t time_base_den) {
    *cfg = {};
    // The record was zeroed first. The AAC preset then fixes two channels and f32 samples, with
    // bitrate 0, whatever the caller wanted.
    cfg->codec = VORLA_CODEC_AAC;
    cfg->sample_rate = sample_rate;
    cfg->channels = 2;
    cfg->sample_format = VORLA_SAMPLE_FORMAT_F32;
    cfg->fraction = {time_base_num, time_base_den};
    cfg->bitrate = 0;
    return cfg;
}

VORLA_EXPORT vorla_audio_encode_config* vorla_audio_encode_config_opus(
    vorla_audio_encode_config* cfg, uint32_t sample_rate, uint16_t channels, uint64_t time_base_num,
    uint32_t time_base_den) {
    *cfg = {};
    // Unlike the AAC preset, Opus takes the caller's channel count.
    cfg->codec = VORLA_CODEC_OPUS;
    cfg->sample_rate = sample_rate;
    cfg->channels = channels;
    cfg->sample_format = VORLA_SAMPLE_FORMAT_F32;
    cfg->fraction = {time_base_num, time_base_den};
    cfg->bitrate = 0;
    return cfg;
}

VORLA_EXPORT uint32_t vorla_audio_encoder_open(const vorla_audio_encode_config* cfg,
                                               vorla_audio_encode_session** out) {
    return guarded_open(cfg, out, [](const vorla_audio_encode_config& c) {
        using R = Opened<vorla_audio_encode_session>;
        // The checks run in order: codec, then sample format, then rate and channels. An Opus
        // config with 0 channels gets InvalidInput, but an unknown codec with 0 channels gets
        // Unsupported.
        if (c.codec != VORLA_CODEC_AAC && c.codec != VORLA_CODEC_OPUS)
            return R::refused(code(PipelineStatus::Unsupported));
        if (c.sample_format != VORLA_SAMPLE_FORMAT_F32)
            return R::refused(code(PipelineStatus::Unsupported));
        if (c.sample_rate == 0 || c.channels == 0)
            return R::refused(code(PipelineStatus::InvalidInput));
        AudioEncoderConfig config;
        config.fraction = {c.fraction.time_base_num, c.fraction.time_base_den};
        config.sample_rate = c.sample_rate;
        config.bitrate = c.bitrate;
        config.channels = c.channels;
        // The C codec constant is cast directly to CodecId. The check above lets only the AAC and
        // Opus constants through.
        config.codec = static_cast<CodecId>(c.codec);
        config.sample_format = kSampleFormatF32Interleaved;
        auto made = make_audio_encoder(config);
        // A factory error becomes an encoder-side status and no session is made.
        if (made.error) return R::refused(encoder_status(made.error));
        return R::made(std::make_unique<vorla_audio_encode_session>(std::move(*made.item)));
    });
}

VORLA_EXPORT uint32_t vorla_audio_encode_session_push_pcm(vorla_audio_encode_session* h,
                                                          const vorla_frame* frame) {
    if (any_null(h, frame)) return kPipeline.invalid_argument;
    // The format is checked before the bytes, so a non-f32 frame reports Unsupported even when its
    // data pointer is bad too.
    if (frame->format != VORLA_SAMPLE_FORMAT_F32) return code(PipelineStatus::Unsupported);
    if (bad_bytes(frame->data, frame->len)) return kPipeline.invalid_argument;
    return guarded(kPipeline, nullptr, [&] {
        PcmFrame pcm;
        // The samples are copied into shared bytes, so the caller may reuse its buffer once the
        // call returns.
        pcm.samples = SharedBytes::copy(input_span(frame->data, frame->len));
        pcm.pts = frame->pts;
        pcm.duration = static_cast<uint64_t>(frame->duration);
        pcm.sample_rate = frame->sample_rate;
        // The channel count is narrowed to 16 bits. The duration above is cast from the signed C
        // field.
        pcm.channels = static_cast<uint16_t>(frame->channels);
        pcm.sample_format = kSampleFormatF32Interleaved;
        return encoder_status(h->backend->send_frame(pcm));
    });
}

VORLA_EXPORT uint32_t vorla_audio_encode_session_poll_packet(vorla_audio_encode_session* h,
                                                             vorla_pipeline_ffi_packet* out,
                                                             uint8_t* has) {
    if (any_null(h, out, has)) return kPipeline.invalid_argument;
    *out = {};
    *has = 0;
    // out and has were cleared before this, so an error or an empty poll leaves a zeroed packet
    // and has 0.
    return guarded(kPipeline, nullptr, [&] {
        auto r = h->backend->receive_packet();
        if (r.error) return encoder_status(r.error);
        // No packet ready yet is not an error: the status is Ok with has still 0.
        if (!r.item) return code(PipelineStatus::Ok);
        // After conversion the payload lives only in the copy at out->data.
        packet_to_pipeline_c(std::move(*r.item), out);
        *has = 1;
        return code(PipelineStatus::Ok);
    });
}

VORLA_EXPORT uint32_t vorla_audio_encode_session_flush(vorla_audio_encode_session* h) {
    if (any_null(h)) return kPipeline.invalid_argument;
    return guarded(kPipeline, nullptr, [&] { return encoder_status(h->backend->flush()); });
}

VORLA_EXPORT uint32_t vorla_audio_encode_session_stream_info(vorla_audio_encode_session* h,
                                                             vorla_pipeline_ffi_stream_info* out) {
    if (any_null(h, out)) return kPipeline.invalid_argument;
    // These defaults stay when the guarded block fails: codec AAC, a zero time base and no config.
    // stream_tag keeps whatever value the caller's record held.
    out->codec = VORLA_CODEC_AAC;
    out->time_base = {0, 0};
    out->sample_rate = 0;
    out->channels = 0;
    out->config = nullptr;
    out->config_len = 0;
    return guarded(kPipeline, nullptr, [&] {
        const StreamInfo& info = h->backend->stream_info();
        // A non-audio stream description reports SessionOther and leaves the defaults.
        if (info.kind != MediaKind::Audio) return code(PipelineStatus::SessionOther);
        // The config bytes are copied before any field is assigned, so a throwing copy_out leaves
        // the defaults.
        uint8_t* config = copy_out(info.codec_config.data(), info.codec_config.size());
        out->codec = static_cast<uint32_t>(info.codec);
        out->stream_tag = kStreamTag;
        out->time_base = {info.time_base.num, info.time_base.den};
        out->sample_rate = info.sample_rate;
        out->channels = info.channels;
        out->config = config;
        out->config_len = info.codec_config.size();
        return code(PipelineStatus::Ok);
    });
}

// Shared with the auto encoder: both handles are one boxed backend.
VORLA_EXPORT void vorla_audio_encode_session_close(vorla_audio_encode_session* h) {
    // Deleted through the BackendHandle base, so the aliased auto-encoder close runs the same
    // delete on its own handle.
    BackendHandle* base = h;
    delete base;
}
extern "C" void vorla_auto_encoder_close(vorla_auto_encoder*)
    VORLA_ALIAS(vorla_audio_encode_session_close);

// ---- audio decode session ----

VORLA_EXPORT vorla_audio_decode_config* vorla_audio_decode_config_opus(
    vorla_audio_decode_config* cfg, uint32_t sample_rate, uint16_t channels, uint64_t time_base_num,
    uint32_t time_base_den) {
    *cfg = {};
    // The decode preset sets no sample format or bitrate. Those fields stay zero from the reset
    // above.
    cfg->codec = VORLA_CODEC_OPUS;
    cfg->sample_rate = sample_rate;
    cfg->channels = channels;
    cfg->fraction = {time_base_num, time_base_den};
    return cfg;
}

VORLA_EXPORT uint32_t vorla_audio_decode_session_open(const vorla_audio_decode_config* cfg,
                                                      vorla_audio_decode_session** out) {
    return guarded_open(cfg, out, [](const vorla_audio_decode_config& c) {
        using R = Opened<vorla_audio_decode_session>;
        // Only Opus decoding is offered. Rate and channels are checked only after the codec.
        if (c.codec != VORLA_CODEC_OPUS) return R::refused(code(PipelineStatus::Unsupported));
        if (c.sample_rate == 0 || c.channels == 0)
            return R::refused(code(PipelineStatus::InvalidInput));
        // The fields go in aggregate order: time base numerator, denominator, sample rate,
        // channels.
        SoftOpusDecoderConfig config{c.fraction.time_base_num, c.fraction.time_base_den,
                                     c.sample_rate, c.channels};
        auto made = SoftOpusDecoder::create(config);
        // The decoder factory's error type has its own to_status overload.
        if (auto* e = std::get_if<SoftOpusError>(&made)) return R::refused(to_status(*e));
        return R::made(std::make_unique<vorla_audio_decode_session>(
            std::move(std::get<std::unique_ptr<SoftOpusDecoder>>(made))));
    });
}

VORLA_EXPORT uint32_t vorla_audio_decode_session_push_packet(vorla_audio_decode_session* s,
                                                             const vorla_packet* packet) {
    VORLA_CHECK_HANDLE(kPipeline, s, packet);
    if (bad_bytes(packet->data, packet->len)) return kPipeline.invalid_argument;
    return guarded(kPipeline, s, [&] {
        Packet p = packet_from_c(*packet);
        // The decoder returns an optional error. A present error becomes its status and none
        // becomes Ok.
        auto e = s->decoder->push_packet(p.payload.span(), p.pts, p.duration);
        return e ? to_status(*e) : code(PipelineStatus::Ok);
    });
}

VORLA_EXPORT uint32_t vorla_audio_decode_session_poll_frame(vorla_audio_decode_session* s,
                                                            vorla_frame* out, uint8_t* has) {
    VORLA_CHECK_HANDLE(kPipeline, s, out, has);
    return guarded(kPipeline, s, [&] {
        auto f = s->decoder->poll_frame();
        // Unlike the encode poll, out is not cleared: with no frame only has is set to 0, and the
        // record keeps what the caller left.
        if (!f) {
            *has = 0;
            return code(PipelineStatus::Ok);
        }
        out->len = f->samples.size();
        out->data = copy_out(f->samples.data(), f->samples.size());
        // The frame's samples are dropped right after the copy, so only out->data holds them from
        // here on.
        f->samples = {};
        out->pts = f->pts;
        out->duration = static_cast<int64_t>(f->duration);
        out->sample_rate = f->sample_rate;
        out->channels = f->channels;
        // The format is the decoded frame's own, not a fixed value.
        out->format = f->sample_format;
        *has = 1;
        return code(PipelineStatus::Ok);
    });
}

VORLA_EXPORT uint32_t vorla_audio_decode_session_flush(vorla_audio_decode_session* s) {
    VORLA_CHECK_HANDLE(kPipeline, s);
    return guarded(kPipeline, s, [&] {
        // Flushing calls the decoder's close(). The session keeps the decoder, so later calls
        // still reach it.
        s->decoder->close();
        return code(PipelineStatus::Ok);
    });
}

// The concrete session is deleted directly. It is not aliased with any other handle type.
VORLA_EXPORT void vorla_audio_decode_session_close(vorla_audio_decode_session* s) { delete s; }
