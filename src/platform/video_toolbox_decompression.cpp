// VideoToolbox decompression sessions, translated onto the libav video
// decoder engine (libav_video_decoder.h).
//
// One engine per session, opened at creation from the format description: H.264 and HEVC with the description's parameter sets as a
// configuration record when they have the usual form (one SPS and PPS, one
// VPS too for HEVC, 4-byte lengths: samples go in as they are), else as
// Annex B extradata (every sample's length prefixes are rewritten to start
// codes in a copy); AV1 with the av1C atom, VP9 with nothing, ProRes with
// its four-cc as the codec tag. A sample whose memory has the zero tail
// libavcodec's readers need is decoded from that memory without a copy.
// Every decoded picture is converted by the engine into a '420v' pixel
// buffer: one from the session's pool, or, when the destination attributes
// ask for packed heap blocks, a new packed buffer whose block the output
// callback may take (the picture is then written once, into the block its
// consumer keeps). Samples decoded with
// kVTDecodeFrame_DoNotOutputFrame are remembered by pts and their pictures
// are decoded but never delivered.
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/fault.h"
#include "bitstream/av1.h"
#include "bitstream/avc.h"
#include "bitstream/hevc.h"
#include "bitstream/picture_size.h"
#include "bitstream/vp9.h"
#include "platform/core_media_internal.h"
#include "platform/libav_video_decoder.h"
#include "platform/session_worker.h"

extern "C" {
#include <libavutil/bswap.h>
}
#include "platform/test_seams.h"
#include "platform/video_codecs.h"
#include "platform/video_toolbox.h"

namespace vorla::platform {

static_assert(kVTDecodeInPlaceTailBytes == AV_INPUT_BUFFER_PADDING_SIZE);

namespace {

}  // namespace

struct OpaqueVTDecompressionSession : CFObject {
    const VideoCodec* codec = nullptr;
    CMFormatDescriptionRef description = nullptr;
    VTDecompressionOutputCallbackRecord callback{};
    OSType pixel_format = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    CFDictionaryRef attributes = nullptr;  // destination attributes (retained)
    bool packed_pictures = false;          // they ask for packed heap blocks
    int nal_length = 4;
    bool record_extradata = false;  // H.264 / HEVC samples pass unchanged
    bool invalid = false;

    // Decoder state, touched only by the decoding thread.
    LibavVideoDecoder engine;  // open while engine.context is set
    CMTimeScale timescale = 0;       // of the first sample; later ones are rescaled
    std::multiset<int64_t> hidden;   // pts of samples decoded without output
    std::vector<CVPixelBufferRef> pool;  // pictures of the current size and format

    std::unique_ptr<SessionWorker> worker;  // threaded mode (test builds)

    OpaqueVTDecompressionSession() : CFObject(kCFTypeIDDecompressionSession, &free_object) {}
    static void free_object(CFObject* o);
};

namespace {

using Session = OpaqueVTDecompressionSession;

Session* session_of(CFTypeRef obj) {
    return obj && CFGetTypeID(obj) == kCFTypeIDDecompressionSession
               ? static_cast<Session*>(const_cast<void*>(obj))
               : nullptr;
}

void close_decoder(Session& s) {
    video_decoder_close(s.engine);
    s.hidden.clear();
    for (CVPixelBufferRef b : s.pool) CFRelease(b);
    s.pool.clear();
}

// ---- creation ----

// Calls `set` with each parameter set of an H.264 / HEVC description, in
// its order, and gives its length size; false when one cannot be read.
template <class Set>
bool for_each_parameter_set(CMFormatDescriptionRef desc, VideoFamily family, int* nal_length, Set&& set) {
    ParameterSetReader get = parameter_set_reader(family);
    size_t count = 0;
    if (get(desc, 0, nullptr, nullptr, &count, nal_length) != noErr) return false;
    for (size_t i = 0; i < count; ++i) {
        const UInt8* bytes = nullptr;
        size_t size = 0;
        if (get(desc, i, &bytes, &size, nullptr, nullptr) != noErr) return false;
        set(std::span<const uint8_t>(bytes, size));
    }
    return true;
}

// The avcC / hvcC of a description's parameter sets when they have the
// usual form (one of each, 4-byte lengths), else the sets behind 4-byte
// start codes; empty when it holds none. `record` tells which.
std::vector<uint8_t> parameter_set_extradata(CMFormatDescriptionRef desc, VideoFamily family, int* nal_length,
                                             bool* record) {
    std::span<const uint8_t> first[3];
    size_t count = 0;
    bool read = for_each_parameter_set(desc, family, nal_length, [&](std::span<const uint8_t> set) {
        if (count < 3) first[count] = set;
        ++count;
    });
    if (!read || count == 0) return {};
    std::vector<uint8_t> out;
    if (*nal_length == 4 && count <= 3)
        out = decoder_config_from_parameter_sets(nal_codec(family), std::span(first, count));
    *record = !out.empty();
    if (*record) return out;
    for_each_parameter_set(desc, family, nullptr, [&](std::span<const uint8_t> set) {
        const uint8_t start[4] = {0, 0, 0, 1};
        out.insert(out.end(), start, start + 4);
        out.insert(out.end(), set.begin(), set.end());
    });
    return out;
}

// The bytes of the named sample-description extension atom (four
// characters); empty when the description has none.
std::vector<uint8_t> extension_atom(CMFormatDescriptionRef desc, const char* name) {
    CFDictionaryRef extensions = CMFormatDescriptionGetExtensions(desc);
    if (!extensions) return {};
    CFTypeRef atoms = CFDictionaryGetValue(extensions, kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms);
    if (!atoms || CFGetTypeID(atoms) != kCFTypeIDDictionary) return {};
    CFStringRef key = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(name), 4,
                                              kCFStringEncodingUTF8, false);
    check(key != nullptr, "atom name");
    CFTypeRef data = CFDictionaryGetValue(static_cast<CFDictionaryRef>(atoms), key);
    CFRelease(key);
    if (!data || CFGetTypeID(data) != kCFTypeIDData) return {};
    auto* bytes = CFDataGetBytePtr(static_cast<CFDataRef>(data));
    return std::vector<uint8_t>(bytes, bytes + CFDataGetLength(static_cast<CFDataRef>(data)));
}

// The destination pixel format: '420v' unless the attributes name '420f';
// 0 for any other value.
OSType destination_format(CFDictionaryRef attributes) {
    if (!attributes) return kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    CFTypeRef value = CFDictionaryGetValue(attributes, kCVPixelBufferPixelFormatTypeKey);
    if (!value) return kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    int64_t format = 0;
    if (CFGetTypeID(value) != kCFTypeIDNumber ||
        !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &format))
        return 0;
    if (format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
        format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange)
        return OSType(format);
    return 0;
}

// ---- length-prefixed samples ----

// Calls `unit` with each unit of a chain of big-endian lengths of
// `nal_length` bytes; false when the chain does not end exactly at the end
// (the units before the break have been seen).
template <class Unit>
bool for_each_unit(std::span<const uint8_t> bytes, int nal_length, Unit&& unit) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < size_t(nal_length)) return false;
        size_t len = 0;
        for (int i = 0; i < nal_length; ++i) len = (len << 8) | bytes[pos + size_t(i)];
        pos += size_t(nal_length);
        if (len > bytes.size() - pos) return false;
        unit(bytes.subspan(pos, len));
        pos += len;
    }
    return true;
}

// ---- picture sizes ----

// False when the unit is an SPS stating a picture too large.
bool sps_size_allowed(VideoFamily family, std::span<const uint8_t> unit) {
    if (unit.empty() || nal_type(nal_codec(family), unit[0]) != sps_nal_type(nal_codec(family))) return true;
    std::optional<PictureSize> size = family == VideoFamily::H264 ? parse_avc_sps_picture_size(unit)
                                                                  : parse_hevc_sps_summary(unit).picture_size;
    // An SPS that does not parse this far is refused by the decoder itself.
    return !size || picture_size_allowed(size->width, size->height);
}

bool sizes_allowed(const std::vector<PictureSize>& sizes) {
    for (PictureSize size : sizes)
        if (!picture_size_allowed(size.width, size.height)) return false;
    return true;
}

// False when the sample (H.264 / HEVC units behind `nal_length`-byte
// lengths, a VP9 frame or superframe, an AV1 temporal unit, a ProRes frame)
// states a picture too large, or is a VP9 superframe whose index does not
// fit it (libavcodec's splitter would refuse it out loud).
bool sample_sizes_allowed(const Session& s, std::span<const uint8_t> bytes) {
    switch (s.codec->family) {
        case VideoFamily::H264:
        case VideoFamily::Hevc: {
            bool allowed = true;
            for_each_unit(bytes, s.nal_length, [&](std::span<const uint8_t> unit) {
                allowed = allowed && sps_size_allowed(s.codec->family, unit);
            });
            return allowed;
        }
        case VideoFamily::Vp9:
            return vp9_superframe_index_fits(bytes) && sizes_allowed(vp9_stated_frame_sizes(bytes));
        case VideoFamily::ProRes: {
            auto size = prores_frame_size(bytes);
            return !size || picture_size_allowed(size->width, size->height);
        }
        case VideoFamily::Av1:
            return sizes_allowed(av1_stated_sizes(bytes));
    }
    return true;
}

// False when the description states a picture too large: its own size
// (which the decoder is opened with), an SPS among its parameter sets, or
// the sequence header of its av1C (which libdav1d reads at open).
bool description_sizes_allowed(CMFormatDescriptionRef desc, VideoFamily family, std::span<const uint8_t> extradata) {
    CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(desc);
    if ((size.width != 0 || size.height != 0) && !picture_size_allowed(uint32_t(size.width), uint32_t(size.height)))
        return false;
    bool allowed = true;
    if (has_parameter_sets(family))
        for_each_parameter_set(desc, family, nullptr, [&](std::span<const uint8_t> set) {
            allowed = allowed && sps_size_allowed(family, set);
        });
    if (family == VideoFamily::Av1) allowed = allowed && sizes_allowed(av1_stated_sizes(av1c_config_obus(extradata)));
    return allowed;
}

OSStatus open_decoder(Session& s, std::vector<uint8_t> extradata) {
    CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(s.description);
    VideoDecoderSettings settings;
    settings.decoder = s.codec->decoder;
    settings.width = size.width;
    settings.height = size.height;
    // ProRes goes by its four-cc, in libavcodec's byte order.
    if (s.codec->family == VideoFamily::ProRes) settings.codec_tag = av_bswap32(s.codec->type);
    settings.extradata = extradata;
    switch (video_decoder_open(s.engine, settings)) {
        case DecoderOpen::Ok: return noErr;
        case DecoderOpen::NoDecoder: return kVTCouldNotFindVideoDecoderErr;
        case DecoderOpen::Refused: return kVTVideoDecoderMalfunctionErr;
    }
    return kVTVideoDecoderMalfunctionErr;
}

// ---- samples into the decoder ----

// Rewrites a chain of big-endian lengths of `nal_length` bytes as 4-byte
// start codes; false when the chain does not end exactly at the end.
bool lengths_to_start_codes(std::span<const uint8_t> in, int nal_length, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(in.size() + size_t(4 - nal_length) * 16);
    return for_each_unit(in, nal_length, [&](std::span<const uint8_t> unit) {
        const uint8_t start[4] = {0, 0, 0, 1};
        out.insert(out.end(), start, start + 4);
        out.insert(out.end(), unit.begin(), unit.end());
    });
}

// True when the bytes are exactly a chain of 4-byte big-endian lengths.
bool is_length_chain(std::span<const uint8_t> bytes) {
    return for_each_unit(bytes, 4, [](std::span<const uint8_t>) {});
}

void report_bad_data(const Session& s, void* refcon) {
    s.callback.decompressionOutputCallback(s.callback.decompressionOutputRefCon, refcon, kVTVideoDecoderBadDataErr,
                                           0, nullptr, kCMTimeInvalid, kCMTimeInvalid);
}

int64_t in_timescale(CMTime t, CMTimeScale timescale) {
    if (!cm_time_is_numeric(t)) return AV_NOPTS_VALUE;
    return rescale_ticks(t.value, t.timescale, timescale);
}

constexpr size_t kPoolLimit = 4;

// A '420v' buffer of w x h for the next picture (retained for the caller):
// with packed pictures a new one (its block leaves with the picture); else a
// pooled one nobody else holds, a new pooled one while the pool has room,
// else a new one of its own. A size change empties the pool.
CVPixelBufferRef picture_buffer(Session& s, size_t w, size_t h) {
    CVPixelBufferRef out = nullptr;
    if (s.packed_pictures) {
        return CVPixelBufferCreate(nullptr, w, h, s.pixel_format, s.attributes, &out) == kCVReturnSuccess ? out
                                                                                                          : nullptr;
    }
    if (!s.pool.empty() && (CVPixelBufferGetWidth(s.pool[0]) != w || CVPixelBufferGetHeight(s.pool[0]) != h)) {
        for (CVPixelBufferRef b : s.pool) CFRelease(b);
        s.pool.clear();
    }
    for (CVPixelBufferRef b : s.pool) {
        // Acquire: pairs with the release of whoever held it last.
        if (cf_object(b)->rc.load(std::memory_order_acquire) == 1) {
            CFRetain(b);
            return b;
        }
    }
    if (CVPixelBufferCreate(nullptr, w, h, s.pixel_format, nullptr, &out) != kCVReturnSuccess) return nullptr;
    if (s.pool.size() < kPoolLimit) {
        CFRetain(out);
        s.pool.push_back(out);
    }
    return out;
}

// The decoded picture in a '420v' buffer (retained), or NULL.
CVPixelBufferRef convert_picture(Session& s, const DecodedPicture& f) {
    if (f.width <= 0 || f.height <= 0) return nullptr;
    CVPixelBufferRef out = picture_buffer(s, size_t(f.width), size_t(f.height));
    if (!out) return nullptr;
    uint8_t* const planes[2] = {static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(out, 0)),
                                static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(out, 1))};
    const int strides[2] = {int(CVPixelBufferGetBytesPerRowOfPlane(out, 0)),
                            int(CVPixelBufferGetBytesPerRowOfPlane(out, 1))};
    if (!video_decoder_convert(s.engine, planes, strides,
                               s.pixel_format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange)) {
        CFRelease(out);
        return nullptr;
    }
    return out;
}

void deliver(Session& s, const DecodedPicture& f) {
    int64_t pts = f.pts;
    if (auto it = s.hidden.find(pts); it != s.hidden.end()) {
        s.hidden.erase(it);
        return;
    }
    CVPixelBufferRef picture = convert_picture(s, f);
    if (!picture) {
        report_bad_data(s, nullptr);
        return;
    }
    CMTime when = pts == AV_NOPTS_VALUE ? kCMTimeInvalid : CMTimeMake(pts, s.timescale);
    CMTime duration = f.duration > 0 ? CMTimeMake(f.duration, s.timescale) : kCMTimeInvalid;
    s.callback.decompressionOutputCallback(s.callback.decompressionOutputRefCon, nullptr, noErr, 0, picture, when,
                                           duration);
    CFRelease(picture);
}

// Every picture the decoder has ready.
void deliver_ready(Session& s) {
    DecodedPicture picture;
    for (;;) {
        switch (video_decoder_receive(s.engine, &picture)) {
            case DecoderOutput::Picture: deliver(s, picture); break;
            case DecoderOutput::NeedsInput: return;
            case DecoderOutput::Error: report_bad_data(s, nullptr); return;
        }
    }
}

void retain_block(void* block) { CFRetain(static_cast<CMBlockBufferRef>(block)); }
void release_block(void* block, uint8_t*) { CFRelease(static_cast<CMBlockBufferRef>(block)); }

// The sample's bytes (`data`, from its block) as the decoder takes them:
// the block's own memory, with the tail room it has, or (for the Annex B
// extradata form) a copy with start codes in `converted`. False for bytes
// the form does not allow.
bool sample_input(const Session& s, CMSampleBufferRef sample, std::span<const uint8_t> data,
                  std::vector<uint8_t>& converted, CompressedSample* in) {
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
    if (data.empty() || data.size() > size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
    bool nal = has_parameter_sets(s.codec->family);
    if (nal && !s.record_extradata) {
        if (!lengths_to_start_codes(data, s.nal_length, converted)) return false;
        in->bytes = converted;
        return true;
    }
    if (nal && !is_length_chain(data)) return false;
    in->bytes = data;
    in->tail = cm_block_buffer_tail_room(block);
    in->owner = const_cast<void*>(static_cast<const void*>(block));
    in->retain = &retain_block;
    in->release = &release_block;
    return true;
}

// The sample's bytes, or empty when it has none.
std::span<const uint8_t> sample_data(CMSampleBufferRef sample) {
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
    char* data = nullptr;
    size_t length = 0;
    if (!block || CMBlockBufferGetDataPointer(block, 0, &length, nullptr, &data) != noErr) return {};
    return {reinterpret_cast<const uint8_t*>(data), length};
}

void decode_sample(Session& s, CMSampleBufferRef sample, VTDecodeFrameFlags flags, void* refcon) {
    std::span<const uint8_t> data = sample_data(sample);
    if (!s.engine.context || !sample_sizes_allowed(s, data)) {
        report_bad_data(s, refcon);
        return;
    }
    CMTime pts = CMSampleBufferGetPresentationTimeStamp(sample);
    if (s.timescale == 0) {
        s.timescale = pts.timescale;
        video_decoder_set_timescale(s.engine, s.timescale);
    }
    std::vector<uint8_t> converted;
    CompressedSample in;
    if (!sample_input(s, sample, data, converted, &in)) {
        report_bad_data(s, refcon);
        return;
    }
    in.pts = in_timescale(pts, s.timescale);
    in.dts = in_timescale(CMSampleBufferGetDecodeTimeStamp(sample), s.timescale);
    int64_t duration = in_timescale(CMSampleBufferGetDuration(sample), s.timescale);
    in.duration = duration == AV_NOPTS_VALUE ? 0 : duration;
    if (flags & kVTDecodeFrame_DoNotOutputFrame) s.hidden.insert(in.pts);
    if (!video_decoder_send(s.engine, in)) report_bad_data(s, refcon);
    deliver_ready(s);
}

// Delayed pictures out, then a decoder ready for new input.
void drain_decoder(Session& s) {
    if (!s.engine.context) return;
    if (video_decoder_end(s.engine)) deliver_ready(s);
    video_decoder_reset(s.engine);
    s.hidden.clear();
}

}  // namespace

void OpaqueVTDecompressionSession::free_object(CFObject* o) {
    auto* s = static_cast<Session*>(o);
    if (!s->invalid) VTDecompressionSessionInvalidate(s);
    delete s;
}

OSStatus VTDecompressionSessionCreate(CFAllocatorRef, CMVideoFormatDescriptionRef videoFormatDescription,
                                      CFDictionaryRef, CFDictionaryRef destinationImageBufferAttributes,
                                      const VTDecompressionOutputCallbackRecord* outputCallback,
                                      VTDecompressionSessionRef* decompressionSessionOut) {
    if (!decompressionSessionOut) return kVTParameterErr;
    *decompressionSessionOut = nullptr;
    if (OSStatus s = injected_failure("VTDecompressionSessionCreate")) return s;
    if (!videoFormatDescription || CFGetTypeID(videoFormatDescription) != kCFTypeIDFormatDescription ||
        !outputCallback || !outputCallback->decompressionOutputCallback)
        return kVTParameterErr;
    const VideoCodec* codec = video_codec_of_type(CMFormatDescriptionGetMediaSubType(videoFormatDescription));
    if (!codec) return kVTCouldNotFindVideoDecoderErr;
    OSType format = destination_format(destinationImageBufferAttributes);
    if (format == 0) return kVTParameterErr;
    std::vector<uint8_t> extradata;
    int nal_length = 4;
    bool record = false;
    if (has_parameter_sets(codec->family)) {
        // A record: its samples go in unchanged; else Annex B.
        extradata = parameter_set_extradata(videoFormatDescription, codec->family, &nal_length, &record);
        if (extradata.empty()) return kVTParameterErr;
    } else if (codec->family == VideoFamily::Av1) {
        extradata = extension_atom(videoFormatDescription, codec->config_atom);
        if (extradata.empty()) return kVTParameterErr;
    }
    auto* s = new Session;
    s->codec = codec;
    s->description = videoFormatDescription;
    CFRetain(videoFormatDescription);
    s->callback = *outputCallback;
    s->pixel_format = format;
    if (destinationImageBufferAttributes) {
        s->attributes = destinationImageBufferAttributes;
        CFRetain(s->attributes);
        s->packed_pictures = CFDictionaryGetValue(destinationImageBufferAttributes,
                                                  kCVPixelBufferPackedHeapBlockKey) == kCFBooleanTrue;
    }
    s->nal_length = nal_length;
    s->record_extradata = record;
    // A description stating a picture too large: no decoder, every sample
    // is bad data (libavcodec would refuse it too, but out loud).
    bool allowed = description_sizes_allowed(videoFormatDescription, codec->family, extradata);
    if (OSStatus status = allowed ? open_decoder(*s, std::move(extradata)) : noErr) {
        CFRelease(s);
        return status;
    }
    if (use_worker_thread()) s->worker = std::make_unique<SessionWorker>();
    *decompressionSessionOut = s;
    return noErr;
}

OSStatus VTDecompressionSessionDecodeFrame(VTDecompressionSessionRef session, CMSampleBufferRef sampleBuffer,
                                           VTDecodeFrameFlags decodeFlags, void* sourceFrameRefCon,
                                           VTDecodeInfoFlags* infoFlagsOut) {
    Session* s = session_of(session);
    if (infoFlagsOut) *infoFlagsOut = 0;
    if (!s) return kVTParameterErr;
    if (s->invalid) return kVTInvalidSessionErr;
    if (OSStatus status = injected_failure("VTDecompressionSessionDecodeFrame")) return status;
    if (!sampleBuffer || CFGetTypeID(sampleBuffer) != kCFTypeIDSampleBuffer ||
        !cm_time_is_numeric(CMSampleBufferGetPresentationTimeStamp(sampleBuffer)))
        return kVTParameterErr;
    if (s->worker) {
        s->worker->post(sampleBuffer, [s, sampleBuffer, decodeFlags, sourceFrameRefCon] {
            decode_sample(*s, sampleBuffer, decodeFlags, sourceFrameRefCon);
        });
        return noErr;
    }
    decode_sample(*s, sampleBuffer, decodeFlags, sourceFrameRefCon);
    return noErr;
}

OSStatus VTDecompressionSessionWaitForAsynchronousFrames(VTDecompressionSessionRef session) {
    Session* s = session_of(session);
    if (!s) return kVTParameterErr;
    if (s->invalid) return kVTInvalidSessionErr;
    if (OSStatus status = injected_failure("VTDecompressionSessionWaitForAsynchronousFrames")) return status;
    if (!s->worker) {
        drain_decoder(*s);
        return noErr;
    }
    s->worker->run_after_queued([s] {
        drain_decoder(*s);
        return noErr;
    });
    return noErr;
}

void VTDecompressionSessionInvalidate(VTDecompressionSessionRef session) {
    Session* s = session_of(session);
    if (!s || s->invalid) return;
    s->invalid = true;
    s->worker.reset();
    close_decoder(*s);
    if (s->description) CFRelease(s->description);
    s->description = nullptr;
    if (s->attributes) CFRelease(s->attributes);
    s->attributes = nullptr;
}

}  // namespace vorla::platform
