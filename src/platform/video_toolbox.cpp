// VideoToolbox compression sessions, translated onto the libav video
// encoder engine (libav_video_encoder.h).
//
// The engine opens with the first frame (time base 1/timescale of its pts,
// the session's properties as its settings) and closes when CompleteFrames
// drains it; the next frame opens a new one. Every packet becomes one
// sample buffer: Annex B NAL units rewritten behind
// 4-byte lengths without access-unit delimiters, parameter sets (they live
// in the format description, built once per opened context from the
// extradata) or x264's settings SEI; ProRes frames pass unchanged.
#include "platform/video_toolbox.h"

#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "base/byte_writer.h"
#include "base/fault.h"
#include "bitstream/nal.h"
#include "platform/core_media_internal.h"
#include "platform/libav_video_encoder.h"
#include "platform/session_worker.h"
#include "platform/test_seams.h"
#include "platform/video_codecs.h"

namespace vorla::platform {

namespace {

// Each key carries its text and its length in characters ("RealTime" is 8); set_property matches
// keys with CFEqual.
constinit __CFString key_real_time{"RealTime", 8};
constinit __CFString key_allow_reordering{"AllowFrameReordering", 20};
constinit __CFString key_expected_frame_rate{"ExpectedFrameRate", 17};
constinit __CFString key_profile_level{"ProfileLevel", 12};
constinit __CFString key_max_key_frame_interval{"MaxKeyFrameInterval", 19};
constinit __CFString key_average_bit_rate{"AverageBitRate", 14};
constinit __CFString profile_h264_baseline{"H264_Baseline_AutoLevel", 23};
constinit __CFString profile_hevc_main{"HEVC_Main_AutoLevel", 19};

using Properties = EncoderProperties;  // as set

// A frame given to the encoder and not yet back as a sample.
struct PendingFrame {
    int64_t pts;
    // Rescaled to the engine's timescale, or kCMTimeInvalid when the frame came without a positive
    // numeric duration.
    CMTime duration;
    void* refcon;
};

}  // namespace

struct OpaqueVTCompressionSession : CFObject {
    // Create only accepts rows with an encoder, so AV1 and VP9 never get here.
    const VideoCodec* codec = nullptr;  // a row that encodes
    int32_t width = 0;
    int32_t height = 0;
    VTCompressionOutputCallback callback = nullptr;
    void* callback_refcon = nullptr;
    Properties properties;
    // Set by EncodeFrame once a frame passes its checks; it stays set after drains, so properties
    // cannot change for the rest of the session's life.
    bool started = false;  // a frame was accepted: properties are fixed
    bool invalid = false;

    // Encoder state, touched only by the encoding thread.
    LibavVideoEncoder engine;  // open while engine.context is set
    // The first frame's pts timescale, fixed while the engine is open; every later pts and
    // duration is rescaled to it.
    CMTimeScale timescale = 0;
    // Built by open_encoder for each opened engine and released by close_encoder, so the parameter
    // sets follow the context that made them.
    CMFormatDescriptionRef description = nullptr;
    std::deque<PendingFrame> pending;

    // Chosen at creation; when set, encoding and draining run on its thread and EncodeFrame
    // returns before the frame is encoded.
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
    video_encoder_close(s.engine);
    if (s.description) CFRelease(s.description);
    s.description = nullptr;
    s.pending.clear();
}

// Opens the engine for the first frame after creation or a drain: timescale, first duration and
// pixel range come from that frame, the rest from the codec row and the properties set so far.
OSStatus open_encoder(Session& s, CMTimeScale timescale, CMTime first_duration, OSType pixel_format) {
    VideoEncoderSettings settings;
    settings.family = s.codec->family;
    settings.encoder = s.codec->encoder;
    settings.picture = s.codec->picture;
    settings.prores_profile = s.codec->prores_profile;
    settings.width = s.width;
    settings.height = s.height;
    settings.timescale = timescale;
    settings.full_range = pixel_format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    settings.properties = s.properties;
    // For example a duration of 1001/30000 gives first_duration 1001 at scale 30000; an invalid or
    // zero duration leaves both 0, so the engine gets no frame rate from it.
    if (cm_time_is_numeric(first_duration) && first_duration.value > 0) {
        settings.first_duration = first_duration.value;
        settings.first_duration_scale = first_duration.timescale;
    }
    switch (video_encoder_open(s.engine, settings)) {
        case EncoderOpen::Ok: break;
        case EncoderOpen::NoEncoder: return kVTCouldNotFindVideoEncoderErr;
        case EncoderOpen::Refused: return kVTVideoEncoderMalfunctionErr;
    }
    // Stored only after the engine opened, so a refused open leaves the session as it was and the
    // next frame tries again.
    s.timescale = timescale;
    // ProRes has no parameter sets, so its description carries none; H.264 and HEVC descriptions
    // hold the sets with NAL lengths of 4, matching the prefixes sample_bytes writes.
    if (s.codec->family == VideoFamily::ProRes) {
        s.description = cm_video_format_description_make(s.codec->type, s.width, s.height, {}, 0, nullptr);
    } else {
        auto sets = video_encoder_parameter_sets(s.engine);
        // Without complete parameter sets no usable description can be made, so the engine is
        // closed again and the next frame reopens it.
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

// The units a sample leaves out: the AUD, the parameter sets (they live in
// the format description) and x264's settings (an H.264 user data
// unregistered SEI).
bool dropped_unit(VideoFamily family, std::span<const uint8_t> nal) {
    const NalCodec codec = nal_codec(family);
    const unsigned type = nal_type(codec, nal[0]);
    if (type == aud_nal_type(codec) || is_parameter_set(codec, type)) return true;
    // Byte 1 of an H.264 SEI is its first payload type, 5 being user data unregistered; any SEI
    // that starts with such a message is dropped, not only x264's.
    return codec == NalCodec::H264 && type == kAvcNalSei && nal.size() > 1 && nal[1] == 5;
}

// The sample's bytes: the NAL units behind 4-byte lengths, or the packet.
std::vector<uint8_t>* sample_bytes(const Session& s, std::span<const uint8_t> in) {
    // Allocated here and owned by the block buffer, which frees it through free_sample_bytes;
    // deliver deletes it only when the block cannot be made.
    auto* out = new std::vector<uint8_t>;
    if (s.codec->family == VideoFamily::ProRes) {
        out->assign(in.begin(), in.end());
        return out;
    }
    out->reserve(in.size() + 16);
    ByteWriter w(*out);
    NalIterator it(in);
    while (auto nal = next_nal(it)) {
        if (dropped_unit(s.codec->family, *nal)) continue;
        // Each unit goes behind its size as a 4-byte big-endian length: a 1200-byte slice gets 00
        // 00 04 B0.
        w.u32be(uint32_t(nal->size()));
        w.bytes(*nal);
    }
    return out;
}

void free_sample_bytes(void* refcon, void*, size_t) { delete static_cast<std::vector<uint8_t>*>(refcon); }

void attach_sync_state(CMSampleBufferRef sample, bool keyframe) {
    AttachmentMode mode = attachment_mode();
    // Trace of the modes: Normal gives key samples no array and others [{NotSync: true}];
    // EmptyDictionary gives every sample [{}]; NotSyncNumber gives non-key samples [{NotSync: 1}]
    // and key samples [{}]; EmptyArray gives [].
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
    // Matching by pts finds the frame even when the encoder reorders; older entries go too:
    // pending 0, 1, 2 and a packet at 2 returns entry 2 and empties the queue, so a later packet
    // at 1 gets no refcon.
    for (size_t i = 0; i < s.pending.size(); ++i) {
        if (s.pending[i].pts != pts) continue;
        PendingFrame f = s.pending[i];
        s.pending.erase(s.pending.begin(), s.pending.begin() + long(i) + 1);
        return f;
    }
    return {pts, kCMTimeInvalid, nullptr};
}

void deliver(Session& s, const EncodedPacket& pkt) {
    PendingFrame frame = take_pending(s, pkt.pts);
    std::vector<uint8_t>* bytes = sample_bytes(s, pkt.bytes);
    CMBlockBufferCustomBlockSource source{0, nullptr, &free_sample_bytes, bytes};
    CMBlockBufferRef block = nullptr;
    OSStatus status = CMBlockBufferCreateWithMemoryBlock(nullptr, bytes->data(), bytes->size(), nullptr,
                                                         &source, 0, bytes->size(), 0, &block);
    if (status != noErr) {
        // The block was not made, so the vector is still ours to free; the failure reaches the
        // callback with this frame's refcon and no sample.
        delete bytes;
        s.callback(s.callback_refcon, frame.refcon, status, 0, nullptr);
        return;
    }
    CMTime pts = CMTimeMake(pkt.pts, s.timescale);
    CMSampleTimingInfo timing{frame.duration, pts, pts};
    CMSampleBufferRef sample = nullptr;
    // One sample over the whole block, with one timing entry and no size entries; the local block
    // reference is dropped right after on both paths.
    status = CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, s.description, 1, 1, &timing,
                                  0, nullptr, &sample);
    CFRelease(block);
    if (status != noErr) {
        s.callback(s.callback_refcon, frame.refcon, status, 0, nullptr);
        return;
    }
    attach_sync_state(sample, pkt.keyframe);
    s.callback(s.callback_refcon, frame.refcon, noErr, 0, sample);
    // The sample is released after the callback, so a callback that keeps it must retain it.
    CFRelease(sample);
}

// Every packet the encoder has ready.
OSStatus deliver_ready(Session& s) {
    // Loops until the engine wants input; after the end that answer means drained. On Error,
    // packets already delivered stay delivered.
    EncodedPacket packet;
    for (;;) {
        switch (video_encoder_receive(s.engine, &packet)) {
            case EncoderOutput::Packet: deliver(s, packet); break;
            case EncoderOutput::NeedsInput: return noErr;
            case EncoderOutput::Error: return kVTVideoEncoderMalfunctionErr;
        }
    }
}

// ---- one picture into the encoder ----

void retain_picture(void* picture) { CFRetain(static_cast<CVPixelBufferRef>(picture)); }
// The engine calls retain when it shares the planes rather than converting them, and release once
// it lets go; the plane pointer goes unused.
void release_picture(void* picture, uint8_t*) { CFRelease(static_cast<CVPixelBufferRef>(picture)); }

OSStatus encode_picture(Session& s, CVPixelBufferRef picture, CMTime pts, CMTime duration, void* refcon) {
    // The first frame after creation or a drain opens the engine; later frames' pixel range is
    // ignored, the first one's stays in force until the next drain.
    if (!s.engine.context) {
        if (OSStatus status = open_encoder(s, pts.timescale, duration, CVPixelBufferGetPixelFormatType(picture)))
            return status;
    }
    Nv12Picture planes{{static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(picture, 0)),
                        static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(picture, 1))},
                       {int(CVPixelBufferGetBytesPerRowOfPlane(picture, 0)),
                        int(CVPixelBufferGetBytesPerRowOfPlane(picture, 1))},
                       const_cast<void*>(static_cast<const void*>(picture)),
                       &retain_picture,
                       &release_picture};
    // Converting to the engine's timescale lets frames with other timescales share one clock; the
    // same ticks key the pending entry and the encoder's pts.
    int64_t ticks = rescale_ticks(pts.value, pts.timescale, s.timescale);
    CMTime d = cm_time_is_numeric(duration) && duration.value > 0
                   ? CMTimeMake(rescale_ticks(duration.value, duration.timescale, s.timescale), s.timescale)
                   : kCMTimeInvalid;
    // Queued before the send and removed if the encoder refuses, so pending holds only frames the
    // encoder took.
    s.pending.push_back({ticks, d, refcon});
    if (!video_encoder_send(s.engine, planes, ticks)) {
        s.pending.pop_back();
        return kVTVideoEncoderMalfunctionErr;
    }
    return deliver_ready(s);
}

OSStatus drain_encoder(Session& s) {
    if (!s.engine.context) return noErr;
    // The engine is closed even when the end fails, because libx264 and libx265 cannot continue
    // after it; the next frame opens a new engine and description.
    OSStatus status = video_encoder_end(s.engine) ? deliver_ready(s) : kVTVideoEncoderMalfunctionErr;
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
    // Accepts only a CFNumber that reads as a 64-bit integer between 0 and INT32_MAX; a negative
    // or larger value fails and leaves *out as it was.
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

// Each known key checks its value and writes its field only when valid, so a rejected value keeps
// the previous setting; unknown keys answer kVTPropertyNotSupportedErr.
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
        // Only the baseline auto-level profile for H.264 and main auto-level for HEVC are
        // accepted; ProRes rejects every profile value.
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
    // Checks run in order: out pointer, injected failures, a codec row with an encoder, a
    // callback, positive even sizes (1920x1081 fails on its odd height), then HEVC's 16-pixel
    // minimum.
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
    // Every outcome is recorded, failures included; an invalid session is reported before an
    // injected failure, and read-only only after the key's type is checked.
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
    // Only the two NV12 formats are taken; the full-range one sets full_range when it is the frame
    // that opens the engine.
    if (format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange &&
        format != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange)
        return kVTPixelTransferNotSupportedErr;
    // The duration is not checked; a frame without one just gets an invalid duration in its
    // pending entry.
    if (CVPixelBufferGetWidth(picture) != size_t(s->width) ||
        CVPixelBufferGetHeight(picture) != size_t(s->height) || !cm_time_is_numeric(presentationTimeStamp))
        return kVTParameterErr;
    // Set before encoding, so properties lock even when this frame then fails to encode.
    s->started = true;
    if (s->worker) {
        // post retains the picture until the job has run; errors of the job reach the callback,
        // and this call answers noErr at once.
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
    // The time argument is ignored: everything is drained. Threaded, the drain queues behind
    // posted frames, so it returns after they were encoded and called back.
    if (!s->worker) return drain_encoder(*s);
    return s->worker->run_after_queued([s] { return drain_encoder(*s); });
}

void VTCompressionSessionInvalidate(VTCompressionSessionRef session) {
    Session* s = session_of(session);
    if (!s || s->invalid) return;
    s->invalid = true;
    // Resetting the worker joins its thread first, so no job touches the engine while
    // close_encoder runs; queued frames are dropped without callbacks.
    s->worker.reset();
    close_encoder(*s);
}

}  // namespace vorla::platform
