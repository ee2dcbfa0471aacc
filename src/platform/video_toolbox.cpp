// VideoToolbox compression sessions over libavcodec.
//
// The encoder context opens with the first frame (time base 1/timescale of
// its pts) and closes when CompleteFrames drains it: libx264 and libx265
// cannot continue after a flush, so the next frame opens a new one. Every
// packet becomes one sample buffer: Annex B NAL units rewritten behind
// 4-byte lengths without access-unit delimiters, parameter sets (they live
// in the format description, built once per opened context from the
// extradata) or x264's settings SEI; ProRes frames pass unchanged.
#include "platform/video_toolbox.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "base/byte_writer.h"
#include "base/fault.h"
#include "bitstream/nal.h"
#include "platform/core_media_internal.h"
#include "platform/libav.h"
#include "platform/session_worker.h"
#include "platform/test_seams.h"
#include "platform/video_codecs.h"

namespace vorla::platform {

namespace {

constinit __CFString key_real_time{"RealTime", 8};
constinit __CFString key_allow_reordering{"AllowFrameReordering", 20};
constinit __CFString key_expected_frame_rate{"ExpectedFrameRate", 17};
constinit __CFString key_profile_level{"ProfileLevel", 12};
constinit __CFString key_max_key_frame_interval{"MaxKeyFrameInterval", 19};
constinit __CFString key_average_bit_rate{"AverageBitRate", 14};
constinit __CFString profile_h264_baseline{"H264_Baseline_AutoLevel", 23};
constinit __CFString profile_hevc_main{"HEVC_Main_AutoLevel", 19};

// The libavcodec picture format of an encoder's input.
AVPixelFormat av_pixel_format(EncoderPicture p) {
    switch (p) {
        case EncoderPicture::Nv12: return AV_PIX_FMT_NV12;
        case EncoderPicture::Yuv420p: return AV_PIX_FMT_YUV420P;
        case EncoderPicture::Yuv422p10: return AV_PIX_FMT_YUV422P10LE;
        case EncoderPicture::Yuv444p10: return AV_PIX_FMT_YUV444P10LE;
    }
    return AV_PIX_FMT_NV12;
}

// Properties as set; -1 = not set.
struct Properties {
    int real_time = -1;
    int allow_reordering = -1;
    int64_t expected_frame_rate = -1;
    int64_t max_key_frame_interval = -1;
    int64_t average_bit_rate = -1;
    bool profile_set = false;
};

// A frame given to the encoder and not yet back as a sample.
struct PendingFrame {
    int64_t pts;
    CMTime duration;
    void* refcon;
};

}  // namespace

struct OpaqueVTCompressionSession : CFObject {
    const VideoCodec* codec = nullptr;  // a row that encodes
    int32_t width = 0;
    int32_t height = 0;
    VTCompressionOutputCallback callback = nullptr;
    void* callback_refcon = nullptr;
    Properties properties;
    bool started = false;  // a frame was accepted: properties are fixed
    bool invalid = false;

    // Encoder state, touched only by the encoding thread.
    AVCodecContext* context = nullptr;
    SwsContext* scaler = nullptr;
    AVFrame* converted = nullptr;
    AVPacket* packet = nullptr;
    CMTimeScale timescale = 0;
    CMFormatDescriptionRef description = nullptr;
    std::deque<PendingFrame> pending;

    std::unique_ptr<SessionWorker> worker;  // threaded mode (test builds)

    OpaqueVTCompressionSession() : CFObject(kCFTypeIDCompressionSession, &free_object) {}
    static void free_object(CFObject* o);
};

const CFStringRef kVTCompressionPropertyKey_RealTime = &key_real_time;
const CFStringRef kVTCompressionPropertyKey_AllowFrameReordering = &key_allow_reordering;
const CFStringRef kVTCompressionPropertyKey_ExpectedFrameRate = &key_expected_frame_rate;
const CFStringRef kVTCompressionPropertyKey_ProfileLevel = &key_profile_level;
const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameInterval = &key_max_key_frame_interval;
const CFStringRef kVTCompressionPropertyKey_AverageBitRate = &key_average_bit_rate;
const CFStringRef kVTProfileLevel_H264_Baseline_AutoLevel = &profile_h264_baseline;
const CFStringRef kVTProfileLevel_HEVC_Main_AutoLevel = &profile_hevc_main;

namespace {

using Session = OpaqueVTCompressionSession;

Session* session_of(CFTypeRef obj) {
    return obj && CFGetTypeID(obj) == kCFTypeIDCompressionSession
               ? static_cast<Session*>(const_cast<void*>(obj))
               : nullptr;
}

// ---- the encoder context ----

void close_encoder(Session& s) {
    avcodec_free_context(&s.context);
    sws_freeContext(s.scaler);
    s.scaler = nullptr;
    av_frame_free(&s.converted);
    av_packet_free(&s.packet);
    if (s.description) CFRelease(s.description);
    s.description = nullptr;
    s.pending.clear();
}

// The parameter sets of the extradata, the first of each kind in the order
// of a configuration record (SPS, PPS; VPS, SPS, PPS); empty when one is
// missing.
std::vector<std::vector<UInt8>> parameter_sets(const AVCodecContext* ctx, VideoFamily family) {
    std::span<const uint8_t> extradata(ctx->extradata, size_t(ctx->extradata_size));
    const unsigned h264[] = {kAvcNalSps, kAvcNalPps}, hevc[] = {kHevcNalVps, kHevcNalSps, kHevcNalPps};
    std::span<const unsigned> types = family == VideoFamily::H264 ? std::span<const unsigned>(h264)
                                                                  : std::span<const unsigned>(hevc);
    std::vector<std::vector<UInt8>> sets(types.size());
    NalIterator it(extradata);
    while (auto nal = family == VideoFamily::H264 ? avc_next_nal(it) : hevc_next_nal(it)) {
        unsigned type = nal_type(nal_codec(family), (*nal)[0]);
        for (size_t i = 0; i < types.size(); ++i)
            if (type == types[i] && sets[i].empty()) sets[i].assign(nal->begin(), nal->end());
    }
    for (const auto& set : sets)
        if (set.empty()) return {};
    return sets;
}

// An interval of 1 is asked of x265 as 2 with every frame forced to IDR:
// x265 signals an all-intra stream as Main Intra (a range-extensions
// profile), not the Main profile asked for.
bool forces_every_key_frame(const Session& s) {
    return s.codec->family == VideoFamily::Hevc && s.properties.max_key_frame_interval == 1;
}

std::string x265_params(const Properties& p) {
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

AVRational rate_control_frame_rate(const Properties& p, CMTime first_duration) {
    AVRational from_duration{0, 1};
    if (cm_time_is_numeric(first_duration) && first_duration.value > 0)
        av_reduce(&from_duration.num, &from_duration.den, first_duration.timescale, first_duration.value, 1 << 30);
    bool hint = p.expected_frame_rate > 0 && p.expected_frame_rate <= kMaxPlausibleFrameRate;
    bool plausible = from_duration.num > 0 && from_duration.num <= kMaxPlausibleFrameRate * int64_t(from_duration.den);
    if (plausible || (from_duration.num > 0 && !hint)) return from_duration;
    if (hint) return AVRational{int(p.expected_frame_rate), 1};
    return AVRational{0, 1};
}

void set_options(const Session& s, AVCodecContext* ctx, AVRational frame_rate, AVDictionary** options) {
    const Properties& p = s.properties;
    switch (s.codec->family) {
        case VideoFamily::H264:
            if (p.profile_set) av_dict_set(options, "profile", "baseline", 0);
            if (p.real_time == 1) av_dict_set(options, "tune", "zerolatency", 0);
            // Rate control from the expected frame rate, not from the
            // timestamps; key frames only where the interval puts them.
            av_dict_set(options, "x264-params", frame_rate.num > 0 ? "scenecut=0:force-cfr=1" : "scenecut=0", 0);
            break;
        case VideoFamily::Hevc:
            if (p.profile_set) av_dict_set(options, "profile", "main", 0);
            if (p.real_time == 1) av_dict_set(options, "tune", "zerolatency", 0);
            av_dict_set(options, "x265-params", x265_params(p).c_str(), 0);
            if (p.max_key_frame_interval == 1) av_dict_set(options, "forced-idr", "1", 0);
            break;
        case VideoFamily::ProRes:
            av_dict_set_int(options, "profile", s.codec->prores_profile, 0);
            break;
        case VideoFamily::Av1:
        case VideoFamily::Vp9:
            break;  // decoded only
    }
    if (s.codec->family != VideoFamily::ProRes) {
        if (p.max_key_frame_interval > 0) ctx->gop_size = int(p.max_key_frame_interval);
        if (p.allow_reordering == 0) ctx->max_b_frames = 0;
        // libx264 and libx265 count in kbit/s: a rate under 1000 would be 0,
        // which libx264 refuses to open with (leaking its settings each time).
        if (p.average_bit_rate > 0) ctx->bit_rate = std::max<int64_t>(p.average_bit_rate, 1000);
    }
    if (frame_rate.num > 0) ctx->framerate = frame_rate;
}

OSStatus open_encoder(Session& s, CMTimeScale timescale, CMTime first_duration, OSType pixel_format) {
    const AVCodec* encoder = avcodec_find_encoder_by_name(s.codec->encoder);
    if (!encoder) return kVTCouldNotFindVideoEncoderErr;
    AVCodecContext* ctx = avcodec_alloc_context3(encoder);
    if (!ctx) abort_out_of_memory(sizeof(AVCodecContext));
    silence(ctx);
    ctx->width = s.width;
    ctx->height = s.height;
    ctx->pix_fmt = av_pixel_format(s.codec->picture);
    ctx->time_base = AVRational{1, timescale};
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->color_range = pixel_format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                           ? AVCOL_RANGE_JPEG
                           : AVCOL_RANGE_MPEG;
    AVDictionary* options = nullptr;
    set_options(s, ctx, rate_control_frame_rate(s.properties, first_duration), &options);
    int opened = avcodec_open2(ctx, encoder, &options);
    av_dict_free(&options);
    if (opened < 0) {
        avcodec_free_context(&ctx);
        return kVTVideoEncoderMalfunctionErr;
    }
    s.context = ctx;
    s.timescale = timescale;
    s.packet = av_packet_alloc();
    if (!s.packet) abort_out_of_memory(sizeof(AVPacket));
    if (av_pixel_format(s.codec->picture) != AV_PIX_FMT_NV12) {
        s.scaler = sws_getContext(s.width, s.height, AV_PIX_FMT_NV12, s.width, s.height,
                                  av_pixel_format(s.codec->picture), SWS_BILINEAR, nullptr, nullptr, nullptr);
        s.converted = av_frame_alloc();
        if (!s.scaler || !s.converted) {
            close_encoder(s);
            return kVTVideoEncoderMalfunctionErr;
        }
        s.converted->format = av_pixel_format(s.codec->picture);
        s.converted->width = s.width;
        s.converted->height = s.height;
        if (av_frame_get_buffer(s.converted, 0) < 0) {
            close_encoder(s);
            return kVTVideoEncoderMalfunctionErr;
        }
    }
    if (s.codec->family == VideoFamily::ProRes) {
        s.description = cm_video_format_description_make(s.codec->type, s.width, s.height, {}, 0, nullptr);
    } else {
        auto sets = parameter_sets(ctx, s.codec->family);
        if (sets.empty()) {
            close_encoder(s);
            return kVTVideoEncoderMalfunctionErr;
        }
        s.description = cm_video_format_description_make(s.codec->type, s.width, s.height,
                                                          std::move(sets), 4, nullptr);
    }
    return noErr;
}

// ---- packets to samples ----

bool dropped_unit(VideoFamily family, std::span<const uint8_t> nal) {
    if (family == VideoFamily::H264) {
        unsigned type = avc_nal_type(nal[0]);
        // AUD, SPS, PPS, and x264's settings (user data unregistered SEI).
        return type == kAvcNalAud || type == kAvcNalSps || type == kAvcNalPps ||
               (type == kAvcNalSei && nal.size() > 1 && nal[1] == 5);
    }
    unsigned type = hevc_nal_type(nal[0]);
    return type == kHevcNalAud || type == kHevcNalVps || type == kHevcNalSps || type == kHevcNalPps;
}

// The sample's bytes: the NAL units behind 4-byte lengths, or the packet.
std::vector<uint8_t>* sample_bytes(const Session& s, const AVPacket& pkt) {
    auto* out = new std::vector<uint8_t>;
    std::span<const uint8_t> in(pkt.data, size_t(pkt.size));
    if (s.codec->family == VideoFamily::ProRes) {
        out->assign(in.begin(), in.end());
        return out;
    }
    out->reserve(in.size() + 16);
    ByteWriter w(*out);
    NalIterator it(in);
    while (auto nal = s.codec->family == VideoFamily::H264 ? avc_next_nal(it) : hevc_next_nal(it)) {
        if (dropped_unit(s.codec->family, *nal)) continue;
        w.u32be(uint32_t(nal->size()));
        w.bytes(*nal);
    }
    return out;
}

void free_sample_bytes(void* refcon, void*, size_t) { delete static_cast<std::vector<uint8_t>*>(refcon); }

void attach_sync_state(CMSampleBufferRef sample, bool keyframe) {
    AttachmentMode mode = attachment_mode();
    if (mode == AttachmentMode::NoArray || (mode == AttachmentMode::Normal && keyframe)) return;
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 1, &kCFTypeArrayCallBacks);
    if (mode != AttachmentMode::EmptyArray) {
        CFMutableDictionaryRef dict = CFDictionaryCreateMutable(
            nullptr, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        if (mode == AttachmentMode::Normal) {
            CFDictionarySetValue(dict, kCMSampleAttachmentKey_NotSync, kCFBooleanTrue);
        } else if (mode == AttachmentMode::NotSyncNumber && !keyframe) {
            int32_t one = 1;
            CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
            check(n != nullptr, "attachment number");
            CFDictionarySetValue(dict, kCMSampleAttachmentKey_NotSync, n);
            CFRelease(n);
        }
        CFArrayAppendValue(array, dict);
        CFRelease(dict);
    }
    cm_sample_buffer_set_attachments(sample, array);
    CFRelease(array);
}

// The frame a packet came from; its entry and every older one leave.
PendingFrame take_pending(Session& s, int64_t pts) {
    for (size_t i = 0; i < s.pending.size(); ++i) {
        if (s.pending[i].pts != pts) continue;
        PendingFrame f = s.pending[i];
        s.pending.erase(s.pending.begin(), s.pending.begin() + long(i) + 1);
        return f;
    }
    return {pts, kCMTimeInvalid, nullptr};
}

void deliver(Session& s, const AVPacket& pkt) {
    PendingFrame frame = take_pending(s, pkt.pts);
    std::vector<uint8_t>* bytes = sample_bytes(s, pkt);
    CMBlockBufferCustomBlockSource source{0, nullptr, &free_sample_bytes, bytes};
    CMBlockBufferRef block = nullptr;
    OSStatus status = CMBlockBufferCreateWithMemoryBlock(nullptr, bytes->data(), bytes->size(), nullptr,
                                                         &source, 0, bytes->size(), 0, &block);
    if (status != noErr) {
        delete bytes;
        s.callback(s.callback_refcon, frame.refcon, status, 0, nullptr);
        return;
    }
    CMTime pts = CMTimeMake(pkt.pts, s.timescale);
    CMSampleTimingInfo timing{frame.duration, pts, pts};
    CMSampleBufferRef sample = nullptr;
    status = CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, s.description, 1, 1, &timing,
                                  0, nullptr, &sample);
    CFRelease(block);
    if (status != noErr) {
        s.callback(s.callback_refcon, frame.refcon, status, 0, nullptr);
        return;
    }
    attach_sync_state(sample, (pkt.flags & AV_PKT_FLAG_KEY) != 0);
    s.callback(s.callback_refcon, frame.refcon, noErr, 0, sample);
    CFRelease(sample);
}

// Every packet the encoder has ready; AVERROR(EAGAIN) and EOF end it.
OSStatus deliver_ready(Session& s) {
    for (;;) {
        int r = avcodec_receive_packet(s.context, s.packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return noErr;
        if (r < 0) return kVTVideoEncoderMalfunctionErr;
        deliver(s, *s.packet);
        av_packet_unref(s.packet);
    }
}

// ---- one picture into the encoder ----

void release_wrapped_picture(void* opaque, uint8_t*) { CFRelease(static_cast<CVPixelBufferRef>(opaque)); }

// The picture as libavcodec takes it: NV12 planes shared with the pixel
// buffer (which the frame keeps retained), or converted into `converted`.
OSStatus fill_frame(Session& s, CVPixelBufferRef picture, AVFrame* wrapped, AVFrame** out) {
    const uint8_t* planes[2] = {static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(picture, 0)),
                                static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(picture, 1))};
    int strides[2] = {int(CVPixelBufferGetBytesPerRowOfPlane(picture, 0)),
                      int(CVPixelBufferGetBytesPerRowOfPlane(picture, 1))};
    if (!s.scaler) {
        wrapped->format = AV_PIX_FMT_NV12;
        wrapped->width = s.width;
        wrapped->height = s.height;
        wrapped->data[0] = const_cast<uint8_t*>(planes[0]);
        wrapped->data[1] = const_cast<uint8_t*>(planes[1]);
        wrapped->linesize[0] = strides[0];
        wrapped->linesize[1] = strides[1];
        CFRetain(picture);
        wrapped->buf[0] = av_buffer_create(const_cast<uint8_t*>(planes[0]), 0, &release_wrapped_picture,
                                           picture, AV_BUFFER_FLAG_READONLY);
        if (!wrapped->buf[0]) abort_out_of_memory(sizeof(AVBufferRef));
        *out = wrapped;
        return noErr;
    }
    if (av_frame_make_writable(s.converted) < 0) return kVTVideoEncoderMalfunctionErr;
    sws_scale(s.scaler, planes, strides, 0, s.height, s.converted->data, s.converted->linesize);
    *out = s.converted;
    return noErr;
}

OSStatus encode_picture(Session& s, CVPixelBufferRef picture, CMTime pts, CMTime duration, void* refcon) {
    if (!s.context) {
        if (OSStatus status = open_encoder(s, pts.timescale, duration, CVPixelBufferGetPixelFormatType(picture)))
            return status;
    }
    AVFrame* wrapped = av_frame_alloc();
    if (!wrapped) abort_out_of_memory(sizeof(AVFrame));
    AVFrame* frame = nullptr;
    OSStatus status = fill_frame(s, picture, wrapped, &frame);
    if (status == noErr) {
        frame->pts = rescale_ticks(pts.value, pts.timescale, s.timescale);
        frame->pict_type = forces_every_key_frame(s) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        CMTime d = cm_time_is_numeric(duration) && duration.value > 0
                       ? CMTimeMake(rescale_ticks(duration.value, duration.timescale, s.timescale), s.timescale)
                       : kCMTimeInvalid;
        s.pending.push_back({frame->pts, d, refcon});
        if (avcodec_send_frame(s.context, frame) < 0) {
            s.pending.pop_back();
            status = kVTVideoEncoderMalfunctionErr;
        }
    }
    av_frame_free(&wrapped);
    return status == noErr ? deliver_ready(s) : status;
}

OSStatus drain_encoder(Session& s) {
    if (!s.context) return noErr;
    OSStatus status = avcodec_send_frame(s.context, nullptr) < 0 ? kVTVideoEncoderMalfunctionErr
                                                                  : deliver_ready(s);
    close_encoder(s);
    return status;
}

// A frame encoded on the worker thread: a failure has no caller to return
// to and goes to the callback.
void encode_posted(Session& s, CVPixelBufferRef picture, CMTime pts, CMTime duration, void* refcon) {
    if (OSStatus status = encode_picture(s, picture, pts, duration, refcon))
        s.callback(s.callback_refcon, refcon, status, 0, nullptr);
}

// ---- properties ----

bool number_in_range(CFTypeRef value, int64_t* out) {
    if (!value || CFGetTypeID(value) != kCFTypeIDNumber) return false;
    int64_t v = 0;
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &v)) return false;
    if (v < 0 || v > std::numeric_limits<int32_t>::max()) return false;
    *out = v;
    return true;
}

bool boolean_value(CFTypeRef value, int* out) {
    if (!value || CFGetTypeID(value) != kCFTypeIDBoolean) return false;
    *out = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? 1 : 0;
    return true;
}

OSStatus set_property(Session& s, CFStringRef key, CFTypeRef value) {
    Properties& p = s.properties;
    if (CFEqual(key, kVTCompressionPropertyKey_RealTime))
        return boolean_value(value, &p.real_time) ? noErr : kVTParameterErr;
    if (CFEqual(key, kVTCompressionPropertyKey_AllowFrameReordering))
        return boolean_value(value, &p.allow_reordering) ? noErr : kVTParameterErr;
    if (CFEqual(key, kVTCompressionPropertyKey_ExpectedFrameRate))
        return number_in_range(value, &p.expected_frame_rate) ? noErr : kVTParameterErr;
    if (CFEqual(key, kVTCompressionPropertyKey_MaxKeyFrameInterval))
        return number_in_range(value, &p.max_key_frame_interval) ? noErr : kVTParameterErr;
    if (CFEqual(key, kVTCompressionPropertyKey_AverageBitRate))
        return number_in_range(value, &p.average_bit_rate) ? noErr : kVTParameterErr;
    if (CFEqual(key, kVTCompressionPropertyKey_ProfileLevel)) {
        CFStringRef wanted = s.codec->family == VideoFamily::H264   ? kVTProfileLevel_H264_Baseline_AutoLevel
                             : s.codec->family == VideoFamily::Hevc ? kVTProfileLevel_HEVC_Main_AutoLevel
                                                               : nullptr;
        if (!wanted || !value || !CFEqual(value, wanted)) return kVTParameterErr;
        p.profile_set = true;
        return noErr;
    }
    return kVTPropertyNotSupportedErr;
}

}  // namespace

void OpaqueVTCompressionSession::free_object(CFObject* o) {
    auto* s = static_cast<Session*>(o);
    if (!s->invalid) VTCompressionSessionInvalidate(s);
    delete s;
}

OSStatus VTCompressionSessionCreate(CFAllocatorRef, int32_t width, int32_t height,
                                    CMVideoCodecType codecType, CFDictionaryRef, CFDictionaryRef,
                                    CFAllocatorRef, VTCompressionOutputCallback outputCallback,
                                    void* outputCallbackRefCon,
                                    VTCompressionSessionRef* compressionSessionOut) {
    if (!compressionSessionOut) return kVTParameterErr;
    *compressionSessionOut = nullptr;
    if (OSStatus s = injected_failure("VTCompressionSessionCreate")) return s;
    // Test seam: success reported without a session.
    if (injected_failure("VTCompressionSessionCreate:no-session") != noErr) return noErr;
    const VideoCodec* codec = video_codec_of_type(codecType);
    if (!codec || !codec->encoder) return kVTCouldNotFindVideoEncoderErr;
    if (!outputCallback || width <= 0 || height <= 0 || (width & 1) || (height & 1))
        return kVTParameterErr;
    if (codec->family == VideoFamily::Hevc && (width < 16 || height < 16)) return kVTParameterErr;
    auto* s = new Session;
    s->codec = codec;
    s->width = width;
    s->height = height;
    s->callback = outputCallback;
    s->callback_refcon = outputCallbackRefCon;
    if (use_worker_thread()) s->worker = std::make_unique<SessionWorker>();
    *compressionSessionOut = s;
    return noErr;
}

OSStatus VTSessionSetProperty(VTSessionRef session, CFStringRef key, CFTypeRef value) {
    Session* s = session_of(session);
    OSStatus status = noErr;
    if (!s || !key) status = kVTParameterErr;
    else if (s->invalid) status = kVTInvalidSessionErr;
    else if ((status = injected_failure("VTSessionSetProperty")) != noErr) {
    } else if (CFGetTypeID(key) != kCFTypeIDString) status = kVTParameterErr;
    else if (s->started) status = kVTPropertyReadOnlyErr;
    else status = set_property(*s, key, value);
    record_property(session, key, value, status);
    return status;
}

OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session, CVImageBufferRef imageBuffer,
                                         CMTime presentationTimeStamp, CMTime duration,
                                         CFDictionaryRef, void* sourceFrameRefcon,
                                         VTEncodeInfoFlags* infoFlagsOut) {
    Session* s = session_of(session);
    if (infoFlagsOut) *infoFlagsOut = 0;
    if (!s) return kVTParameterErr;
    if (s->invalid) return kVTInvalidSessionErr;
    if (OSStatus status = injected_failure("VTCompressionSessionEncodeFrame")) return status;
    CVPixelBufferRef picture = cv_pixel_buffer_cast(imageBuffer);
    if (!picture) return kVTParameterErr;
    OSType format = CVPixelBufferGetPixelFormatType(picture);
    if (format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange &&
        format != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange)
        return kVTPixelTransferNotSupportedErr;
    if (CVPixelBufferGetWidth(picture) != size_t(s->width) ||
        CVPixelBufferGetHeight(picture) != size_t(s->height) || !cm_time_is_numeric(presentationTimeStamp))
        return kVTParameterErr;
    s->started = true;
    if (s->worker) {
        s->worker->post(picture, [s, picture, presentationTimeStamp, duration, sourceFrameRefcon] {
            encode_posted(*s, picture, presentationTimeStamp, duration, sourceFrameRefcon);
        });
        return noErr;
    }
    return encode_picture(*s, picture, presentationTimeStamp, duration, sourceFrameRefcon);
}

OSStatus VTCompressionSessionCompleteFrames(VTCompressionSessionRef session, CMTime) {
    Session* s = session_of(session);
    if (!s) return kVTParameterErr;
    if (s->invalid) return kVTInvalidSessionErr;
    if (OSStatus status = injected_failure("VTCompressionSessionCompleteFrames")) return status;
    if (!s->worker) return drain_encoder(*s);
    return s->worker->run_after_queued([s] { return drain_encoder(*s); });
}

void VTCompressionSessionInvalidate(VTCompressionSessionRef session) {
    Session* s = session_of(session);
    if (!s || s->invalid) return;
    s->invalid = true;
    s->worker.reset();
    close_encoder(*s);
}

}  // namespace vorla::platform
