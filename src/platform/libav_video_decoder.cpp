/*
 * Runs a libavcodec decoder behind plain functions. video_decoder_open builds the context from
 * VideoDecoderSettings. video_decoder_send wraps or copies each CompressedSample into the reused
 * packet and submits it. video_decoder_receive pulls a frame into the reused AVFrame and reports
 * its size and timing. video_decoder_convert scales that same frame to NV12 through a scaler
 * cached by ScalerKey, so convert must follow a successful receive and precede the next one.
 */
#include "platform/libav_video_decoder.h"

#include <cstring>
#include <utility>

#include "base/fault.h"

namespace vorla::platform {

namespace {

// libavcodec may read up to AV_INPUT_BUFFER_PADDING_SIZE bytes past a packet. The caller's memory
// is borrowed only when that span is readable (checked by the caller) and all zero.
bool zero_tail(const uint8_t* tail) {
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i)
        if (tail[i]) return false;
    return true;
}

bool full_range_picture(const AVFrame& f) {
    auto format = AVPixelFormat(f.format);
    // YUVJ formats count as full range even when color_range does not say so.
    return f.color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
           format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}

// The scaler from the picture to NV12 in the wanted range: full-range
// pictures come out in video range and the other way round. NULL when
// libswscale refuses.
SwsContext* scaler_for(LibavVideoDecoder& d, const AVFrame& f, bool dst_full) {
    ScalerKey key{f.width, f.height, f.format, full_range_picture(f)};
    // The key holds the picture's width, height, format and source range. A match returns the
    // cached scaler untouched.
    if (d.scaler && key == d.scaler_key) return d.scaler;
    libav().sws_freeContext(d.scaler);
    d.scaler = libav().sws_alloc_context();
    // Allocation failure aborts the process; an option or init failure below only yields null.
    if (!d.scaler) abort_out_of_memory(sizeof(void*));
    d.scaler_key = key;
    const std::pair<const char*, int64_t> options[] = {
        {"srcw", f.width},       {"srch", f.height},        {"src_format", f.format},
        {"dstw", f.width},       {"dsth", f.height},        {"dst_format", AV_PIX_FMT_NV12},
        {"sws_flags", SWS_BICUBIC}, {"src_range", key.full_range}, {"dst_range", dst_full},
    };
    bool ok = true;
    // The first failing option stops the rest; the range options take 1 for full range and 0 for
    // video range.
    for (const auto& [name, value] : options) ok = ok && libav().av_opt_set_int(d.scaler, name, value, 0) >= 0;
    if (!ok || libav().sws_init_context(d.scaler, nullptr, nullptr) < 0) {
        libav().sws_freeContext(d.scaler);
        // Resetting to null makes the next call build a scaler again, since a match needs a scaler
        // present.
        d.scaler = nullptr;
    }
    return d.scaler;
}

}  // namespace

DecoderOpen video_decoder_open(LibavVideoDecoder& d, const VideoDecoderSettings& p) {
    const AVCodec* decoder = libav().avcodec_find_decoder_by_name(p.decoder);
    if (!decoder) return DecoderOpen::NoDecoder;
    AVCodecContext* ctx = libav().avcodec_alloc_context3(decoder);
    if (!ctx) abort_out_of_memory(sizeof(AVCodecContext));
    silence(ctx);
    ctx->width = p.width;
    ctx->height = p.height;
    ctx->max_pixels = kMaxPicturePixels;
    // Frame threads would hold pictures back until the wait; slices only.
    ctx->thread_count = 0;
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->codec_tag = p.codec_tag;
    // The copy ends in zeroed padding, and the context owns it from here on.
    if (!p.extradata.empty()) {
        ctx->extradata =
            static_cast<uint8_t*>(libav().av_mallocz(p.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) abort_out_of_memory(p.extradata.size());
        memcpy(ctx->extradata, p.extradata.data(), p.extradata.size());
        ctx->extradata_size = int(p.extradata.size());
    }
    // On refusal the context is freed together with the copied extradata, and d stays untouched.
    if (libav().avcodec_open2(ctx, decoder, nullptr) < 0) {
        libav().avcodec_free_context(&ctx);
        return DecoderOpen::Refused;
    }
    d.context = ctx;
    d.packet = libav().av_packet_alloc();
    d.frame = libav().av_frame_alloc();
    if (!d.packet || !d.frame) abort_out_of_memory(sizeof(AVFrame));
    return DecoderOpen::Ok;
}

void video_decoder_set_timescale(LibavVideoDecoder& d, int timescale) {
    d.context->pkt_timebase = AVRational{1, timescale};
}

bool video_decoder_send(LibavVideoDecoder& d, const CompressedSample& sample) {
    size_t length = sample.bytes.size();
    auto* bytes = const_cast<uint8_t*>(sample.bytes.data());
    // retain runs before av_buffer_create so that release, called when libavcodec drops the last
    // reference, balances it. The buffer size includes the padding.
    if (sample.tail >= AV_INPUT_BUFFER_PADDING_SIZE && zero_tail(bytes + length)) {
        sample.retain(sample.owner);
        d.packet->buf = libav().av_buffer_create(bytes, length + AV_INPUT_BUFFER_PADDING_SIZE, sample.release,
                                                 sample.owner, AV_BUFFER_FLAG_READONLY);
        if (!d.packet->buf) abort_out_of_memory(sizeof(AVBufferRef));
        d.packet->data = bytes;
        d.packet->size = int(length);
    } else {
        if (libav().av_new_packet(d.packet, int(length)) < 0) abort_out_of_memory(length);
        memcpy(d.packet->data, bytes, length);
    }
    d.packet->pts = sample.pts;
    d.packet->dts = sample.dts;
    d.packet->duration = sample.duration;
    int r = libav().avcodec_send_packet(d.context, d.packet);
    // The packet is emptied right after sending, so it is ready for the next sample.
    libav().av_packet_unref(d.packet);
    // EAGAIN counts as accepted: the decoder is full and its pictures are waiting.
    return r >= 0 || r == AVERROR(EAGAIN);
}

DecoderOutput video_decoder_receive(LibavVideoDecoder& d, DecodedPicture* out) {
    libav().av_frame_unref(d.frame);
    int r = libav().avcodec_receive_frame(d.context, d.frame);
    // EOF after a drain is reported as NeedsInput, the same as an empty decoder.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return DecoderOutput::NeedsInput;
    if (r < 0) return DecoderOutput::Error;
    const AVFrame& f = *d.frame;
    *out = {f.width, f.height, f.best_effort_timestamp != AV_NOPTS_VALUE ? f.best_effort_timestamp : f.pts,
            f.pkt_duration > 0 ? f.pkt_duration : 0};
    return DecoderOutput::Picture;
}

bool video_decoder_convert(LibavVideoDecoder& d, uint8_t* const planes[2], const int strides[2], bool full_range) {
    const AVFrame& f = *d.frame;
    if (!scaler_for(d, f, full_range)) return false;
    uint8_t* dst[4] = {planes[0], planes[1], nullptr, nullptr};
    int dst_strides[4] = {strides[0], strides[1], 0, 0};
    // The whole height is converted in one call. sws_scale returns the rows it wrote, so 0 means
    // failure.
    return libav().sws_scale(d.scaler, f.data, f.linesize, 0, f.height, dst, dst_strides) > 0;
}

bool video_decoder_end(LibavVideoDecoder& d) { return libav().avcodec_send_packet(d.context, nullptr) >= 0; }

void video_decoder_reset(LibavVideoDecoder& d) { libav().avcodec_flush_buffers(d.context); }

void video_decoder_close(LibavVideoDecoder& d) {
    libav().avcodec_free_context(&d.context);
    libav().av_packet_free(&d.packet);
    libav().av_frame_free(&d.frame);
    // This call takes the pointer itself, not its address, so the field is cleared by hand.
    libav().sws_freeContext(d.scaler);
    d.scaler = nullptr;
}

}  // namespace vorla::platform
