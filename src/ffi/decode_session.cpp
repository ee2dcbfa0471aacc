// Video decode session exports: the decoder configuration record and the
// session that turns pushed packets into polled NV12 pictures.
#include <cstring>
#include <optional>

#include "base/fault.h"
#include "codec/videotoolbox_decoder.h"
#include "ffi/export.h"
#include "ffi/pipeline.h"
#include "ffi/records.h"

using namespace vorla;

// The handle owns the decoder; Poisonable provides the poisoned flag that VORLA_CHECK_HANDLE tests
// before each export body.
struct vorla_decode_session final : Poisonable {
    std::unique_ptr<VideoDecoder> decoder;
};

namespace {

// Builds the decoder configuration from the C record; the codec value is narrowed to 8 bits before
// it becomes a CodecId, so 257 becomes 1.
VideoDecoderConfig decoder_config_from_c(const vorla_auto_video_decode_config& in) {
    VideoDecoderConfig c;
    c.codec_config = SharedBytes::copy(input_span(in.config, in.config_len));
    c.time_base = {in.time_base.time_base_num, in.time_base.time_base_den};
    c.width = in.width;
    c.height = in.height;
    // The decode configuration always sets this to true, whatever the host passes.
    c.copy_out = true;
    c.option_flag = uint8_t(in.option_flag);
    c.codec = CodecId(uint8_t(in.codec));
    return c;
}

}  // namespace

// Fills a record the caller owns. It is zeroed first, so any field not set here is 0. The config
// pointer is stored as given, so those bytes must stay valid until the open that reads them.
VORLA_EXPORT vorla_auto_video_decode_config* vorla_auto_video_decode_config_new(
    vorla_auto_video_decode_config* cfg, uint32_t codec, uint32_t width, uint32_t height, uint64_t time_base_num,
    uint32_t time_base_den, const uint8_t* config, size_t config_len) {
    *cfg = {};
    cfg->codec = codec;
    cfg->width = width;
    cfg->height = height;
    cfg->time_base = {time_base_num, time_base_den};
    cfg->option_flag = 0;
    cfg->config = config;
    cfg->config_len = config_len;
    return cfg;
}

VORLA_EXPORT uint32_t vorla_decode_session_open(const vorla_auto_video_decode_config* cfg,
                                                vorla_decode_session** out) {
    // guarded_open hands the lambda the dereferenced record; a refused result yields only a
    // status, and a made one yields the handle.
    return guarded_open(cfg, out, [](const vorla_auto_video_decode_config& in) {
        using Result = Opened<vorla_decode_session>;
        // The codec-config bytes are checked before any decoder is built, so a bad pair never
        // reaches create_video_decoder.
        if (bad_bytes(in.config, in.config_len)) return Result::refused(kPipeline.invalid_argument);
        auto made = create_video_decoder(decoder_config_from_c(in));
        // Decoder-creation errors map through the decoder side of the codec status table.
        if (auto* e = std::get_if<CodecError>(&made)) return Result::refused(to_status(*e, CodecSide::Decoder));
        auto handle = std::make_unique<vorla_decode_session>();
        handle->decoder = std::move(std::get<std::unique_ptr<VideoDecoder>>(made));
        return Result::made(std::move(handle));
    });
}

VORLA_EXPORT uint32_t vorla_decode_session_push_packet(vorla_decode_session* s, const vorla_packet* packet) {
    // Checks run in the order pointers, then poisoned, then packet bytes, so a NULL packet answers
    // invalid argument even on a poisoned session.
    VORLA_CHECK_HANDLE(kPipeline, s, packet);
    if (bad_bytes(packet->data, packet->len)) return kPipeline.invalid_argument;
    // The body runs under guarded with s, so a fault in the decoder marks this session poisoned.
    return guarded(kPipeline, s, [&]() -> uint32_t {
        // The payload is copied once, by the decoder, into the block it decodes from.
        std::span<const uint8_t> payload = input_span(packet->data, packet->len);
        return to_status(send_packet_bytes(*s->decoder, packet_head_from_c(*packet), payload), CodecSide::Decoder);
    });
}

// has is set to 0 when no picture is ready, and to 1 once out is filled; an error returns before
// either is written.
VORLA_EXPORT uint32_t vorla_decode_session_poll_frame(vorla_decode_session* s, vorla_frame* out, uint8_t* has) {
    VORLA_CHECK_HANDLE(kPipeline, s, out, has);
    return guarded(kPipeline, s, [&]() -> uint32_t {
        auto got = receive_nv12_block(*s->decoder);
        if (got.error) return to_status(*got.error, CodecSide::Decoder);
        if (!got.item) {
            *has = 0;
            return code(PipelineStatus::Ok);
        }
        Nv12BlockFrame& p = *got.item;
        out->pts = p.frame.pts;
        out->duration = int64_t(p.frame.duration);
        // The video picture travels in the audio-shaped record: width goes to sample_rate and
        // height to channels, so a 1920x1080 picture reads as sample_rate 1920 and channels 1080.
        out->sample_rate = p.frame.width;
        out->channels = p.frame.height;
        out->format = p.frame.pixel_format;
        out->len = p.len;
        // Ownership of the pixel block passes to the host here; it must hand the record to a frame
        // free function, or the block stays allocated.
        out->data = p.bytes.release();  // the host frees it with the frame free function
        *has = 1;
        return code(PipelineStatus::Ok);
    });
}

// Flush goes through the same handle checks and fault guard as push and poll.
VORLA_EXPORT uint32_t vorla_decode_session_flush(vorla_decode_session* s) {
    VORLA_CHECK_HANDLE(kPipeline, s);
    return guarded(kPipeline, s, [&]() -> uint32_t { return to_status(s->decoder->flush(), CodecSide::Decoder); });
}

// delete on NULL does nothing, so closing a NULL session is allowed.
VORLA_EXPORT void vorla_decode_session_close(vorla_decode_session* s) { delete s; }
