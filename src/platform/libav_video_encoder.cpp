#include "platform/libav_video_encoder.h"

#include <algorithm>
#include <string>

#include "base/fault.h"
#include "bitstream/nal.h"

namespace vorla::platform {

namespace {

AVPixelFormat av_pixel_format(EncoderPicture p) {
    switch (p) {
        case EncoderPicture::Nv12: return AV_PIX_FMT_NV12;
        case EncoderPicture::Yuv420p: return AV_PIX_FMT_YUV420P;
        case EncoderPicture::Yuv422p10: return AV_PIX_FMT_YUV422P10LE;
        case EncoderPicture::Yuv444p10: return AV_PIX_FMT_YUV444P10LE;
    }
    return AV_PIX_FMT_NV12;
}

std::string x265_params(const EncoderProperties& p) {
    std::string params = "log-level=none:open-gop=0:scenecut=0";
    if (p.max_key_frame_interval == 1) params += ":keyint=2";
    else if (p.max_key_frame_interval > 0) params += ":keyint=" + std::to_string(p.max_key_frame_interval);
    if (p.allow_reordering == 0) params += ":bframes=0";
    return params;
}

// Rate control, and the frame rate the stream announces (the VUI timing of
// H.264 and HEVC), run at a constant frame rate: the one the first frame's
// duration gives (30000/1001 for 1001/30000 s), unless that is implausible
// and the expected rate is not; the expected rate when the frame has no
// duration; none when neither says.
constexpr int64_t kMaxPlausibleFrameRate = 1000;

// The rates cameras, films and broadcasts run at, the plain ones first.
constexpr AVRational kCommonFrameRates[] = {
    {24, 1},   {25, 1},    {30, 1},   {48, 1},           {50, 1},           {60, 1},           {90, 1},
    {100, 1},  {120, 1},   {144, 1},  {240, 1},          {24000, 1001},     {30000, 1001},     {48000, 1001},
    {60000, 1001}, {120000, 1001},
};

// The rate of frames `value` ticks of 1/`timescale` long. A duration that
// is the spacing of timestamps rounded to whole ticks (33 or 34 for 30
// frames a second in milliseconds) is less than a tick off the frames' own:
// the first common rate (plain ones first) whose frames span two ticks or
// more (so that timestamps this fine can tell them apart) and last less
// than a tick from `value` is the one meant; otherwise the duration's own
// rate.
AVRational rate_of_duration(int64_t value, int timescale) {
    for (const AVRational& r : kCommonFrameRates) {
        // In ticks the frame lasts timescale x den / num: |that - value| < 1
        // and that >= 2, multiplied out by num.
        const __int128 span = __int128(timescale) * r.den;
        const __int128 off = span - __int128(value) * r.num;
        if (span >= 2 * __int128(r.num) && (off < 0 ? -off : off) < r.num) return r;
    }
    AVRational rate{0, 1};
    libav().av_reduce(&rate.num, &rate.den, timescale, value, 1 << 30);
    return rate;
}

AVRational rate_control_frame_rate(const VideoEncoderSettings& settings) {
    const EncoderProperties& p = settings.properties;
    AVRational from_duration{0, 1};
    if (settings.first_duration > 0 && settings.first_duration_scale > 0)
        from_duration = rate_of_duration(settings.first_duration, settings.first_duration_scale);
    bool hint = p.expected_frame_rate > 0 && p.expected_frame_rate <= kMaxPlausibleFrameRate;
    bool plausible = from_duration.num > 0 && from_duration.num <= kMaxPlausibleFrameRate * int64_t(from_duration.den);
    if (plausible || (from_duration.num > 0 && !hint)) return from_duration;
    if (hint) return AVRational{int(p.expected_frame_rate), 1};
    return AVRational{0, 1};
}

void set_options(const VideoEncoderSettings& settings, AVCodecContext* ctx, AVRational frame_rate,
                 AVDictionary** options) {
    const EncoderProperties& p = settings.properties;
    switch (settings.family) {
        case VideoFamily::H264:
            if (p.profile_set) libav().av_dict_set(options, "profile", "baseline", 0);
            if (p.real_time == 1) libav().av_dict_set(options, "tune", "zerolatency", 0);
            // Rate control from the expected frame rate, not from the
            // timestamps; key frames only where the interval puts them.
            libav().av_dict_set(options, "x264-params", frame_rate.num > 0 ? "scenecut=0:force-cfr=1" : "scenecut=0",
                                0);
            break;
        case VideoFamily::Hevc:
            if (p.profile_set) libav().av_dict_set(options, "profile", "main", 0);
            if (p.real_time == 1) libav().av_dict_set(options, "tune", "zerolatency", 0);
            libav().av_dict_set(options, "x265-params", x265_params(p).c_str(), 0);
            if (p.max_key_frame_interval == 1) libav().av_dict_set(options, "forced-idr", "1", 0);
            break;
        case VideoFamily::ProRes:
            libav().av_dict_set_int(options, "profile", settings.prores_profile, 0);
            break;
        case VideoFamily::Av1:
        case VideoFamily::Vp9:
            break;  // decoded only
    }
    if (settings.family != VideoFamily::ProRes) {
        if (p.max_key_frame_interval > 0) ctx->gop_size = int(p.max_key_frame_interval);
        if (p.allow_reordering == 0) ctx->max_b_frames = 0;
        // libx264 and libx265 count in kbit/s: a rate under 1000 would be 0,
        // which libx264 refuses to open with (leaking its settings each time).
        if (p.average_bit_rate > 0) ctx->bit_rate = std::max<int64_t>(p.average_bit_rate, 1000);
    }
    if (frame_rate.num > 0) ctx->framerate = frame_rate;
}

}  // namespace

EncoderOpen video_encoder_open(LibavVideoEncoder& e, const VideoEncoderSettings& p) {
    const AVCodec* encoder = libav().avcodec_find_encoder_by_name(p.encoder);
    if (!encoder) return EncoderOpen::NoEncoder;
    AVCodecContext* ctx = libav().avcodec_alloc_context3(encoder);
    if (!ctx) abort_out_of_memory(sizeof(AVCodecContext));
    silence(ctx);
    const AVPixelFormat format = av_pixel_format(p.picture);
    ctx->width = p.width;
    ctx->height = p.height;
    ctx->pix_fmt = format;
    ctx->time_base = AVRational{1, p.timescale};
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->color_range = p.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    AVDictionary* options = nullptr;
    set_options(p, ctx, rate_control_frame_rate(p), &options);
    int opened = libav().avcodec_open2(ctx, encoder, &options);
    libav().av_dict_free(&options);
    if (opened < 0) {
        libav().avcodec_free_context(&ctx);
        return EncoderOpen::Refused;
    }
    e.family = p.family;
    e.width = p.width;
    e.height = p.height;
    // An interval of 1 is asked of x265 as 2 with every frame forced to
    // IDR: x265 signals an all-intra stream as Main Intra (a
    // range-extensions profile), not the Main profile asked for.
    e.every_key_frame = p.family == VideoFamily::Hevc && p.properties.max_key_frame_interval == 1;
    e.context = ctx;
    e.packet = libav().av_packet_alloc();
    if (!e.packet) abort_out_of_memory(sizeof(AVPacket));
    if (format != AV_PIX_FMT_NV12) {
        e.scaler = libav().sws_getContext(p.width, p.height, AV_PIX_FMT_NV12, p.width, p.height, format,
                                          SWS_BILINEAR, nullptr, nullptr, nullptr);
        e.converted = libav().av_frame_alloc();
        if (!e.scaler || !e.converted) {
            video_encoder_close(e);
            return EncoderOpen::Refused;
        }
        e.converted->format = format;
        e.converted->width = p.width;
        e.converted->height = p.height;
        if (libav().av_frame_get_buffer(e.converted, 0) < 0) {
            video_encoder_close(e);
            return EncoderOpen::Refused;
        }
    }
    return EncoderOpen::Ok;
}

std::vector<std::vector<uint8_t>> video_encoder_parameter_sets(const LibavVideoEncoder& e) {
    std::span<const uint8_t> extradata(e.context->extradata, size_t(e.context->extradata_size));
    const NalCodec codec = nal_codec(e.family);
    std::span<const unsigned> types = parameter_set_types(codec);
    std::vector<std::vector<uint8_t>> sets(types.size());
    NalIterator it(extradata);
    while (auto nal = next_nal(it)) {
        unsigned type = nal_type(codec, (*nal)[0]);
        for (size_t i = 0; i < types.size(); ++i)
            if (type == types[i] && sets[i].empty()) sets[i].assign(nal->begin(), nal->end());
    }
    for (const auto& set : sets)
        if (set.empty()) return {};
    return sets;
}

bool video_encoder_send(LibavVideoEncoder& e, const Nv12Picture& picture, int64_t pts) {
    AVFrame* wrapped = libav().av_frame_alloc();
    if (!wrapped) abort_out_of_memory(sizeof(AVFrame));
    AVFrame* frame = e.converted;
    bool ok = true;
    if (!e.scaler) {
        // The planes are shared: the frame holds the picture's owner.
        wrapped->format = AV_PIX_FMT_NV12;
        wrapped->width = e.width;
        wrapped->height = e.height;
        for (int i = 0; i < 2; ++i) {
            wrapped->data[i] = const_cast<uint8_t*>(picture.planes[i]);
            wrapped->linesize[i] = picture.strides[i];
        }
        picture.retain(picture.owner);
        wrapped->buf[0] = libav().av_buffer_create(const_cast<uint8_t*>(picture.planes[0]), 0, picture.release,
                                                   picture.owner, AV_BUFFER_FLAG_READONLY);
        if (!wrapped->buf[0]) abort_out_of_memory(sizeof(AVBufferRef));
        frame = wrapped;
    } else if (libav().av_frame_make_writable(e.converted) < 0) {
        ok = false;
    } else {
        libav().sws_scale(e.scaler, picture.planes, picture.strides, 0, e.height, e.converted->data,
                          e.converted->linesize);
    }
    if (ok) {
        frame->pts = pts;
        frame->pict_type = e.every_key_frame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        ok = libav().avcodec_send_frame(e.context, frame) >= 0;
    }
    libav().av_frame_free(&wrapped);
    return ok;
}

EncoderOutput video_encoder_receive(LibavVideoEncoder& e, EncodedPacket* out) {
    libav().av_packet_unref(e.packet);
    int r = libav().avcodec_receive_packet(e.context, e.packet);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return EncoderOutput::NeedsInput;
    if (r < 0) return EncoderOutput::Error;
    *out = {{e.packet->data, size_t(e.packet->size)}, e.packet->pts, (e.packet->flags & AV_PKT_FLAG_KEY) != 0};
    return EncoderOutput::Packet;
}

bool video_encoder_end(LibavVideoEncoder& e) { return libav().avcodec_send_frame(e.context, nullptr) >= 0; }

void video_encoder_close(LibavVideoEncoder& e) {
    libav().avcodec_free_context(&e.context);
    libav().sws_freeContext(e.scaler);
    e.scaler = nullptr;
    libav().av_frame_free(&e.converted);
    libav().av_packet_free(&e.packet);
}

}  // namespace vorla::platform
