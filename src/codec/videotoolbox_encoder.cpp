// VideoToolbox encoder over the platform layer's compression session.
#include "codec/videotoolbox_encoder.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "base/saturating.h"
#include "bitstream/nal.h"
#include "codec/videotoolbox_log.h"
#include "platform/libav_loader.h"
#include "platform/video_codecs.h"
#include "platform/video_toolbox.h"

namespace vorla {

using namespace vorla::platform;

namespace {

// The largest int32_t, used as a ceiling wherever a 64-bit value has to reach a 32-bit platform
// parameter: frame size, timescale, bitrate and the expected frame rate.
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

// The block shared by the encoder and the session's output callback; one
// count each.
struct EncoderShared {
    // One count is held by the encoder's shared_ and one by its callback_ref_. Both point at this
    // block, and whichever release() drops the count to zero deletes it.
    std::atomic<int> counts{2};
    StreamInfo base_info;
    std::mutex mutex;
    std::deque<Packet> queue;
    // Null until the first usable output sample supplies the codec configuration. After that it
    // owns a heap StreamInfo that the destructor deletes.
    std::atomic<StreamInfo*> final_info{nullptr};  // set once, first writer wins
    // Taken from the time base denominator and clamped, so pts values pass to and from the session
    // unchanged as ticks.
    CMTimeScale timescale = 0;    // the frames': the denominator, at most 2^31 - 1
    // Multiplies tick durations on the way in and divides them on the way out, so packet durations
    // come back in the caller's ticks.
    uint64_t duration_scale = 1;  // the time base numerator, 1 for 0
    const VideoCodec* codec = nullptr;  // its row of the codec table

    ~EncoderShared() { delete final_info.load(); }
};

// acq_rel makes the thread that deletes the block see every write the other holder made before its
// own release.
void release(EncoderShared* shared) {
    if (shared->counts.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared;
}

// Builds a full copy of base_info with the record in place. If another writer got there first, the
// compare-exchange fails and this copy is deleted, so the published value never changes.
void set_final_info(EncoderShared& shared, SharedBytes config) {
    auto* info = new StreamInfo(shared.base_info);
    info->codec_config = std::move(config);
    StreamInfo* expected = nullptr;
    if (!shared.final_info.compare_exchange_strong(expected, info)) delete info;
}

// ---- the output callback ----

// The avcC / hvcC record of the sample's format description, or empty.
SharedBytes configuration_record(CMSampleBufferRef sample, VideoFamily family) {
    // The description is retained while its parameter-set pointers are read, and the record is
    // built from them before the release.
    CMFormatDescriptionRef desc = CMSampleBufferGetFormatDescription(sample);
    if (!desc) return {};
    CFRetain(desc);
    const NalCodec nal = nal_codec(family);
    const size_t wanted = parameter_set_types(nal).size();
    ParameterSetReader get = parameter_set_reader(family);
    std::span<const uint8_t> sets[3];
    bool ok = true;
    for (size_t i = 0; i < wanted && ok; ++i) {
        const UInt8* p = nullptr;
        size_t size = 0, count = 0;
        // Only the first call asks for the count. Requiring count >= wanted means every later
        // index exists. For example, if two sets are wanted and the description holds one, no
        // record is returned, and the next sample is tried instead.
        OSStatus s = get(desc, i, &p, &size, i == 0 ? &count : nullptr, nullptr);
        ok = s == noErr && p && (i > 0 || count >= wanted);
        if (ok) sets[i] = {p, size};
    }
    SharedBytes record;
    if (ok) record = SharedBytes::adopt(decoder_config_from_parameter_sets(nal, std::span(sets, wanted)));
    CFRelease(desc);
    return record;
}

// Ticks of 1/timescale of a sample time.
int64_t to_ticks(CMTime t, CMTimeScale timescale) {
    // Turns a time of value/t.timescale seconds into ticks of 1/timescale, using
    // rescale_toward_zero over value, timescale and t.timescale.
    return rescale_toward_zero(t.value, uint64_t(timescale), t.timescale);
}

// May run on a session thread and touches only the shared block. A failed or empty sample produces
// no packet at all.
void compression_output_callback(void* refcon, void*, OSStatus status, VTEncodeInfoFlags,
                                 CMSampleBufferRef sample) {
    auto& shared = *static_cast<EncoderShared*>(refcon);
    if (status != noErr || !sample) return;
    if (!shared.final_info.load()) {
        // Families with parameter sets publish stream info only once a record can be read, so an
        // empty result is retried on later samples. Other families publish at once with no
        // configuration.
        if (has_parameter_sets(shared.codec->family)) {
            SharedBytes record = configuration_record(sample, shared.codec->family);
            if (!record.empty()) set_final_info(shared, std::move(record));
        } else {
            set_final_info(shared, {});
        }
    }
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
    if (!block) return;
    CFRetain(block);
    size_t length = CMBlockBufferGetDataLength(block);
    // The data is copied out into one contiguous vector, so the packet does not depend on the
    // sample after the callback returns. An empty block or a failed copy drops the packet.
    std::vector<uint8_t> bytes(length);
    if (length == 0 || CMBlockBufferCopyDataBytes(block, 0, length, bytes.data()) != noErr) {
        CFRelease(block);
        return;
    }
    Packet packet;
    packet.payload = SharedBytes::adopt(std::move(bytes));
    packet.pts = to_ticks(CMSampleBufferGetPresentationTimeStamp(sample), shared.timescale);
    // Frame reordering is turned off in configure_properties, so decode order matches presentation
    // order.
    packet.dts = packet.pts;
    CMTime duration = CMSampleBufferGetDuration(sample);
    if (cm_time_is_numeric(duration) && duration.value > 0)
        packet.duration = uint64_t(to_ticks(duration, shared.timescale)) / shared.duration_scale;
    // A sample counts as a keyframe unless its first attachment dictionary holds NotSync set to
    // true. Missing attachments therefore mean a keyframe.
    packet.keyframe = true;
    CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, false);
    if (attachments && CFArrayGetCount(attachments) > 0) {
        CFTypeRef first = CFArrayGetValueAtIndex(attachments, 0);
        if (CFGetTypeID(first) == CFDictionaryGetTypeID()) {
            CFTypeRef not_sync =
                CFDictionaryGetValue(static_cast<CFDictionaryRef>(first), kCMSampleAttachmentKey_NotSync);
            if (not_sync && CFGetTypeID(not_sync) == CFBooleanGetTypeID() &&
                CFBooleanGetValue(static_cast<CFBooleanRef>(not_sync)))
                packet.keyframe = false;
        }
    }
    {
        // receive_packet() pops from the same deque on the caller's thread.
        std::lock_guard lock(shared.mutex);
        shared.queue.push_back(std::move(packet));
    }
    CFRelease(block);
}

// ---- properties ----

CodecResult set_i32_property(VTCompressionSessionRef session, CFStringRef key, int32_t value) {
    // This function owns the number it creates and releases it whether or not the property is
    // accepted.
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    if (!number) {
        encoder_debug_log("CFNumber::new returned None for value=" + std::to_string(value));
        return CodecError::Backend;
    }
    OSStatus status = VTSessionSetProperty(session, key, number);
    CFRelease(number);
    if (status != noErr) {
        encoder_debug_log("set_i32_property failed: status=" + std::to_string(status) +
                          " value=" + std::to_string(value));
        return CodecError::Backend;
    }
    return kCodecOk;
}

CodecResult set_bool_property(VTCompressionSessionRef session, CFStringRef key, bool value) {
    OSStatus status = VTSessionSetProperty(session, key, value ? kCFBooleanTrue : kCFBooleanFalse);
    if (status != noErr) {
        encoder_debug_log("set_bool_property failed: status=" + std::to_string(status) +
                          " value=" + (value ? "true" : "false"));
        return CodecError::Backend;
    }
    return kCodecOk;
}

CodecResult set_string_property(VTCompressionSessionRef session, CFStringRef key, CFStringRef value) {
    OSStatus status = VTSessionSetProperty(session, key, value);
    if (status != noErr) {
        encoder_debug_log("set_string_property failed: status=" + std::to_string(status));
        return CodecError::Backend;
    }
    return kCodecOk;
}

// Properties are applied in order and the first failure is returned. Real-time mode, no reordering
// and the rate hint apply to every codec; profile, keyframe interval and bitrate apply only to
// families with parameter sets.
CodecResult configure_properties(VTCompressionSessionRef session, const VideoEncoderConfig& c, VideoFamily family) {
    if (auto e = set_bool_property(session, kVTCompressionPropertyKey_RealTime, true)) return e;
    if (auto e = set_bool_property(session, kVTCompressionPropertyKey_AllowFrameReordering, false)) return e;
    if (auto e = set_i32_property(session, kVTCompressionPropertyKey_ExpectedFrameRate,
                                  expected_frame_rate(c.time_base)))
        return e;
    if (!has_parameter_sets(family)) return kCodecOk;
    CFStringRef profile = family == VideoFamily::Hevc ? kVTProfileLevel_HEVC_Main_AutoLevel
                                                      : kVTProfileLevel_H264_Baseline_AutoLevel;
    if (auto e = set_string_property(session, kVTCompressionPropertyKey_ProfileLevel, profile)) return e;
    // An interval of 0 becomes 1, which makes every frame a keyframe.
    if (auto e = set_i32_property(session, kVTCompressionPropertyKey_MaxKeyFrameInterval,
                                  c.keyframe_interval > 0 ? c.keyframe_interval : 1))
        return e;
    // A bitrate of 0 leaves the session's own rate choice. Larger values are clamped to int32
    // range.
    if (c.bitrate != 0) {
        if (auto e = set_i32_property(session, kVTCompressionPropertyKey_AverageBitRate,
                                      int32_t(std::min<int64_t>(c.bitrate, kI32Max))))
            return e;
    }
    return kCodecOk;
}

// ---- raw frames ----

void release_nv12_copy(void* refcon, const void*, size_t, size_t, const void**) {
    // The pixel buffer's release callback frees the heap copy made in pixel_buffer_from_nv12.
    delete static_cast<std::vector<uint8_t>*>(refcon);
}

// A pixel buffer over a copy of the whole payload, or NULL.
CVPixelBufferRef pixel_buffer_from_nv12(const SharedBytes& bytes, uint32_t w, uint32_t h, bool full_range) {
    // The luma plane is w*h bytes at stride w, and the interleaved CbCr plane follows at offset
    // w*h with h/2 rows of stride w. At 640x480, CbCr starts at byte 307200 and holds 240 rows,
    // 460800 bytes in all.
    auto* copy = new std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size());
    void* planes[2] = {copy->data(), copy->data() + size_t(w) * h};
    size_t widths[2] = {w, w / 2}, heights[2] = {h, h / 2}, rows[2] = {w, w};
    OSType format = full_range ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                               : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    CVPixelBufferRef pb = nullptr;
    CVReturn status = CVPixelBufferCreateWithPlanarBytes(nullptr, w, h, format, nullptr, 0, 2, planes, widths,
                                                         heights, rows, &release_nv12_copy, copy, nullptr, &pb);
    if (status != kCVReturnSuccess || !pb) {
        delete copy;
        return nullptr;
    }
    return pb;
}

class VideoToolboxEncoder final : public VideoEncoder {
public:
    // frame_len_ is the packed NV12 size: w*h luma bytes plus half that again for chroma. It is
    // 460800 at 640x480, and shorter payloads are rejected.
    VideoToolboxEncoder(EncoderShared* shared, VTCompressionSessionRef session, const VideoEncoderConfig& c)
        : callback_ref_(shared),
          frame_len_(uint64_t(c.width) * c.height + ((uint64_t(c.width) * c.height) >> 1)),
          session_(session),
          shared_(shared),
          width_(c.width),
          height_(c.height),
          raw_input_(c.raw_input),
          full_range_(c.full_range) {}

    // The session is invalidated before the callback's count is dropped, so the callback never
    // runs against a released count. The encoder's own count goes last.
    ~VideoToolboxEncoder() override {
        release_held();
        if (!flushed_) VTCompressionSessionCompleteFrames(session_, kCMTimeIndefinite);
        VTCompressionSessionInvalidate(session_);
        release(callback_ref_);  // no callback can run any more
        CFRelease(session_);
        release(shared_);
    }

    // Returns the base info with no codec configuration until the callback publishes the final
    // info. Once published, the reference stays valid for the encoder's lifetime.
    const StreamInfo& stream_info() override {
        StreamInfo* final_info = shared_->final_info.load();
        return final_info ? *final_info : shared_->base_info;
    }

    // Raw NV12 bytes are accepted only by a raw-input encoder. Native surfaces must be pixel
    // buffers of the configured size and are accepted only when raw_input_ is off. `made` records
    // that this call holds the one reference from creating the buffer.
    CodecResult send_frame(const VideoFrame& frame) override {
        if (flushed_) return CodecError::Closed;
        if (frame.width != width_ || frame.height != height_) return CodecError::InvalidInput;
        CVPixelBufferRef picture = nullptr;
        bool made = false;
        if (const auto* bytes = std::get_if<SharedBytes>(&frame.payload)) {
            if (!raw_input_ || bytes->size() < frame_len_) return CodecError::InvalidInput;
            picture = pixel_buffer_from_nv12(*bytes, width_, height_, full_range_);
            if (!picture) return CodecError::Backend;
            made = true;
        } else {
            const auto& surface = std::get<NativeSurface>(frame.payload);
            if (surface.kind != kNativeSurfacePixelBuffer) return CodecError::Unsupported;
            if (raw_input_) return CodecError::InvalidInput;
            picture = reinterpret_cast<CVPixelBufferRef>(surface.surface_handle);
            if (CVPixelBufferGetWidth(picture) != width_ || CVPixelBufferGetHeight(picture) != height_)
                return CodecError::InvalidInput;
        }
        // The session runs its rate control at the first frame's rate. A
        // first frame without a duration (as decode sessions of WebM and
        // MPEG-TS hand them out) waits for the next one, whose pts says how
        // long it lasts; the time base alone would say one tick.
        if (!submitted_ && !held_ && int64_t(frame.duration) <= 0) {
            // A borrowed buffer is retained so it outlives the caller. A buffer made here hands
            // its creation reference to held_.
            if (!made) CFRetain(picture);
            held_ = HeldFrame{picture, frame.pts};
            return kCodecOk;
        }
        // The held first frame goes in first, lasting until this pts: held at 0, now 1001, so it
        // lasts 1001 ticks. If that fails, the current frame is not encoded and the held error is
        // returned.
        CodecResult held = submit_held(frame.pts);
        CodecResult result = held ? held : encode(picture, frame.pts, frame.duration);
        if (made) CFRelease(picture);
        return result;
    }

    // Returns the oldest queued packet or none. It never blocks or waits for the session.
    CodecOutput<Packet> receive_packet() override {
        std::lock_guard lock(shared_->mutex);
        if (shared_->queue.empty()) return CodecOutput<Packet>::none();
        Packet p = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        return CodecOutput<Packet>::of(std::move(p));
    }

    // Calling flush again is a no-op. After a flush, send_frame returns Closed even if completion
    // failed.
    CodecResult flush() override {
        if (flushed_) return kCodecOk;
        // A lone first frame shows no spacing: it goes without a duration,
        // and the session takes the expected frame rate.
        CodecResult held = submit_held(std::nullopt);
        OSStatus status = VTCompressionSessionCompleteFrames(session_, kCMTimeIndefinite);
        flushed_ = true;
        if (held) return held;
        return status == noErr ? kCodecOk : CodecResult(CodecError::Backend);
    }

    CodecResult set_bitrate(uint32_t) override { return CodecError::Unsupported; }

private:
    // The first frame, held while it has no duration.
    struct HeldFrame {
        CVPixelBufferRef picture;  // retained
        int64_t pts;
    };

    // One picture into the session at `pts` lasting `duration` ticks (0:
    // unknown). The pts goes in ticks of the time base's denominator; the
    // duration in seconds (ticks x num / den), unlike the pts: the session
    // takes its frame rate from it (30000/1001 at 1001/30000, where the
    // expected-rate hint can only say 29). It comes back on the packet.
    CodecResult encode(CVPixelBufferRef picture, int64_t pts, uint64_t duration) {
        CMTimeScale timescale = shared_->timescale;
        // A duration above INT64_MAX turns negative here and is sent as indefinite, just like 0.
        int64_t ticks = int64_t(duration);  // the C record's i64: a negative one is none
        // The duration is multiplied by duration_scale: at time base 1001/30000, one tick becomes
        // CMTimeMake(1001, 30000), about 0.0334 s.
        CMTime d = ticks > 0 ? CMTimeMake(sat_mul_i64(ticks, int64_t(shared_->duration_scale)), timescale)
                             : kCMTimeIndefinite;
        // This is set before the call, so even after a failed submit no later frame is held.
        submitted_ = true;
        OSStatus status = VTCompressionSessionEncodeFrame(session_, picture, CMTimeMake(pts, timescale), d,
                                                          nullptr, nullptr, nullptr);
        return status == noErr ? kCodecOk : CodecResult(CodecError::Backend);
    }

    // The held frame, if any, into the session, lasting until `next_pts`
    // when that comes later.
    CodecResult submit_held(std::optional<int64_t> next_pts) {
        if (!held_) return kCodecOk;
        const HeldFrame f = *held_;
        held_.reset();
        // The spacing is 0, and so the duration unknown, when there is no next pts or it does not
        // come after the held one.
        const uint64_t spacing = next_pts && *next_pts > f.pts ? uint64_t(*next_pts) - uint64_t(f.pts) : 0;
        CodecResult result = encode(f.picture, f.pts, spacing);
        CFRelease(f.picture);
        return result;
    }

    // The held frame is dropped without being encoded; only the destructor calls this.
    void release_held() {
        if (held_) CFRelease(held_->picture);
        held_.reset();
    }

    EncoderShared* callback_ref_;
    uint64_t frame_len_;
    VTCompressionSessionRef session_;
    EncoderShared* shared_;
    uint32_t width_;
    uint32_t height_;
    bool raw_input_;
    bool full_range_;
    bool flushed_ = false;
    bool submitted_ = false;  // a frame went to the session
    std::optional<HeldFrame> held_;
};

// The checks run before anything is allocated. A zero denominator would leave no timescale, and
// sizes above int32 cannot reach the session's int32 width and height.
VideoEncoderOrError build_encoder(const VideoEncoderConfig& c) {
    const VideoCodec* row = video_codec_of(c.codec);
    if (!row || !row->encoder) return CodecError::Unsupported;
    if (c.width == 0 || c.height == 0) return CodecError::InvalidInput;
    if (c.option_flag != 0) return CodecError::Unsupported;
    if (c.time_base.den == 0) return CodecError::InvalidInput;
    if (c.width > kI32Max || c.height > kI32Max) return CodecError::InvalidInput;
    if (!libav_available()) return CodecError::NoBackend;

    auto* shared = new EncoderShared;
    shared->base_info = StreamInfo::video(c.codec, 0, c.time_base, c.width, c.height, {});
    // Packet times come back through the same timescale, so they are the
    // frames' own ticks whatever the denominator.
    shared->timescale = CMTimeScale(std::min<int64_t>(c.time_base.den, kI32Max));
    // A numerator of 0 becomes 1, so durations are never divided by zero in the callback.
    shared->duration_scale = uint64_t(std::max<int64_t>(clamp_to_i64(c.time_base.num), 1));
    shared->codec = row;
    VTCompressionSessionRef session = nullptr;
    OSStatus status = VTCompressionSessionCreate(nullptr, int32_t(c.width), int32_t(c.height), row->type, nullptr,
                                                 nullptr, nullptr, &compression_output_callback, shared, &session);
    if (status != noErr) {
        encoder_debug_log("VTCompressionSessionCreate failed: status=" + std::to_string(status) +
                          " codec=" + std::to_string(row->type) + " " + std::to_string(c.width) + "x" +
                          std::to_string(c.height));
        // No encoder exists yet to own either count, so both are dropped here, and the second
        // release deletes the block.
        release(shared);
        release(shared);
        return CodecError::Backend;
    }
    if (!session) {
        encoder_debug_log("VTCompressionSessionCreate reported NO_ERROR but session_ptr is null");
        release(shared);
        release(shared);
        return CodecError::Backend;
    }
    if (auto e = configure_properties(session, c, row->family)) {
        encoder_debug_log(std::string("configure_properties failed: ") + codec_error_name(*e));
        // The session is invalidated before the counts are dropped, matching the destructor's
        // order.
        VTCompressionSessionInvalidate(session);
        release(shared);
        CFRelease(session);
        release(shared);
        return *e;
    }
    return std::unique_ptr<VideoEncoder>(new VideoToolboxEncoder(shared, session, c));
}

}  // namespace

// The rate is the whole frames per second den/num rounded down: 1/30 gives 30 and 1001/30000 gives
// 29. A numerator of 0, or a quotient above int32, gives 30; a quotient of 0, as with 2/1, gives
// 1.
int32_t expected_frame_rate(TimeBase tb) {
    if (tb.num == 0) return 30;
    uint64_t q = uint64_t(tb.den) / tb.num;
    if (q > uint64_t(kI32Max)) return 30;
    return q == 0 ? 1 : int32_t(q);
}

// With a device set, a pixel-buffer-input encoder is tried first, and any failure falls back to a
// raw NV12 encoder. Without a device, only the raw encoder is built.
VideoEncoderOrError create_video_encoder(const VideoEncoderConfig& config) {
    if (config.device) {
        VideoEncoderConfig native = config;
        native.raw_input = false;
        auto made = build_encoder(native);
        if (std::holds_alternative<std::unique_ptr<VideoEncoder>>(made)) return made;
    }
    VideoEncoderConfig raw = config;
    raw.raw_input = true;
    return build_encoder(raw);
}

}  // namespace vorla
