// The VideoToolbox video decoder over a decompression session.
#include "codec/videotoolbox_decoder.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>

#include "base/fault.h"
#include "base/saturating.h"
#include "bitstream/avc.h"
#include "bitstream/hevc.h"
#include "bitstream/vp9.h"
#include "codec/videotoolbox_log.h"
#include "platform/libav_loader.h"
#include "platform/video_codecs.h"
#include "platform/video_toolbox.h"

namespace vorla {

using namespace vorla::platform;

namespace {

// The upper bound for the size and the timescale, because the platform takes them as int32.
constexpr uint64_t kI31Max = uint64_t(std::numeric_limits<int32_t>::max());

// One queued picture. Its retained buffer is released either by the decoder, after the picture is
// taken, or by ~DecoderShared.
struct DecodedEntry {
    CVPixelBufferRef buffer = nullptr;  // retained, native mode only
    Nv12BlockFrame picture;             // bytes set in copy mode only
};

// The block shared by the decoder and the session's output callback.
struct DecoderShared {
    // Starts at 1 for the decoder's own reference. The session's callback holds a second
    // reference, taken through add_count.
    std::atomic<int> counts{1};
    std::mutex mutex;
    std::deque<DecodedEntry> queue;
    uint64_t time_base_num = 1;
    CMTimeScale timescale = 1;  // the samples' timescale: the denominator, at most 2^31 - 1
    // Set before any session exists, so the callback reads it without the lock.
    bool copy_out = true;

    // Pictures that were never taken still hold their retain, so it is dropped here.
    ~DecoderShared() {
        for (DecodedEntry& e : queue)
            if (e.buffer) CFRelease(e.buffer);
    }
};

DecoderShared* add_count(DecoderShared* shared) {
    shared->counts.fetch_add(1, std::memory_order_relaxed);
    return shared;
}

void release(DecoderShared* shared) {
    // acq_rel ordering lets the last releaser, whichever thread that is, see every earlier write
    // before it deletes.
    if (shared->counts.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared;
}

// ---- the output callback ----

// value / timescale seconds in ticks of num/den, toward zero, saturated;
// with the timescale the samples went in with, so a time that comes back
// as it went is the packet's own ticks again.
int64_t to_ticks(CMTime t, const DecoderShared& s) {
    // Inverts packet_time. A pts of 3000 in a 1/90000 time base goes in as 3000/90000 and comes
    // back as 3000. The 128-bit product keeps timescale × num from overflowing.
    return rescale_toward_zero(t.value, s.timescale, __int128(t.timescale) * s.time_base_num);
}

// Copies `rows` rows of `w` bytes, `stride` apart, to `out`, stopping at
// the first row that would pass `plane_end` bytes; the rows the plane lacks
// are zeros.
void copy_rows(uint8_t* out, const uint8_t* plane, size_t stride, size_t w, size_t rows, size_t plane_end) {
    // fit is the number of rows that end inside plane_end, because row r needs r × stride + w
    // bytes. Example: stride 64, w 60 and plane_end 640 give 580/64 + 1 = 10. A stride of 0
    // repeats the same row.
    size_t fit = plane_end < w ? 0 : stride == 0 ? rows : (plane_end - w) / stride + 1;
    size_t whole = std::min(rows, fit);
    // Rows that lie back to back are copied with one memcpy.
    if (stride == w) {
        if (whole) memcpy(out, plane, whole * w);
    } else {
        for (size_t r = 0; r < whole; ++r) memcpy(out + r * w, plane + r * stride, w);
    }
    if (rows > whole) memset(out + whole * w, 0, (rows - whole) * w);
}

// Packed NV12 of the picture written once, into `out`'s block; false when
// the picture cannot be read.
bool copy_nv12(CVPixelBufferRef buffer, Nv12BlockFrame& out) {
    // Every later return unlocks again.
    if (CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return false;
    const auto* y = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    size_t s0 = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    size_t w = CVPixelBufferGetWidthOfPlane(buffer, 0);
    size_t h = CVPixelBufferGetHeightOfPlane(buffer, 0);
    const auto* c = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    size_t s1 = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    size_t h1 = CVPixelBufferGetHeightOfPlane(buffer, 1);
    // The size is rejected if it does not fit the frame's uint32 fields.
    if (w == 0 || h == 0 || w > 0xFFFFFFFFu || h > 0xFFFFFFFFu || !y || !c) {
        CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
        return false;
    }
    // Packed NV12 is the luma plane plus half-height interleaved chroma of the same byte width.
    // Example: 1920×1080 gives 2073600 + 1036800 = 3110400 bytes.
    out.len = w * (h + h / 2);
    out.bytes.reset(static_cast<uint8_t*>(checked_malloc(out.len)));
    copy_rows(out.bytes.get(), y, s0, w, h, h * s0);
    // The chroma plane's own height bounds what is read, so chroma rows it lacks come out as
    // zeros.
    copy_rows(out.bytes.get() + w * h, c, s1, w, h / 2, h1 * s1);
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    out.frame.width = uint32_t(w);
    out.frame.height = uint32_t(h);
    return true;
}

// The picture's own block when the session made it packed for us: it is
// already the packed NV12 picture (the width even, the height too), taken
// over without a copy. False when it is not such a picture.
bool take_nv12(CVPixelBufferRef buffer, Nv12BlockFrame& out) {
    size_t w = CVPixelBufferGetWidth(buffer), h = CVPixelBufferGetHeight(buffer);
    // Odd sizes would not give the packed layout the size check expects, so they fall back to
    // copy_nv12.
    if (w % 2 || h % 2 || w > 0xFFFFFFFFu || h > 0xFFFFFFFFu) return false;
    size_t size = 0;
    UInt8* block = cv_pixel_buffer_take_block(buffer, &size);
    if (!block) return false;
    out.bytes.reset(block);
    // A taken block of any other size is treated as a fault by check, not as a decode failure.
    check(size == w * (h + h / 2), "packed picture size");
    out.len = size;
    out.frame.width = uint32_t(w);
    out.frame.height = uint32_t(h);
    return true;
}

// Runs for each decoded picture. It drops failed decodes and other pixel formats, so such a packet
// yields no output. It holds the lock only while appending.
void decompression_output_callback(void* reference, void*, OSStatus status, VTDecodeInfoFlags,
                                   CVImageBufferRef image, CMTime pts, CMTime duration) {
    auto& shared = *static_cast<DecoderShared*>(reference);
    if (status != noErr || !image) return;
    if (CVPixelBufferGetPixelFormatType(image) != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) return;
    DecodedEntry entry;
    DecodedVideoFrame& f = entry.picture.frame;
    f.pts = to_ticks(pts, shared);
    int64_t d = to_ticks(duration, shared);
    // A negative duration is reported as 0.
    f.duration = d < 0 ? 0 : uint64_t(d);
    f.pixel_format = kPixelFormatNv12;
    if (!shared.copy_out) {
        size_t w = CVPixelBufferGetWidth(image), h = CVPixelBufferGetHeight(image);
        if (w == 0 || h == 0 || w > 0xFFFFFFFFu || h > 0xFFFFFFFFu) return;
        // The retain keeps the surface alive after the session lets it go. It is released through
        // last_buffer or ~DecoderShared.
        CFRetain(image);
        entry.buffer = image;
        f.payload = NativeSurface{.kind = kNativeSurfacePixelBuffer,
                                  .surface_handle = uint64_t(reinterpret_cast<uintptr_t>(image))};
        f.width = uint32_t(w);
        f.height = uint32_t(h);
    } else if (!take_nv12(image, entry.picture) && !copy_nv12(image, entry.picture)) {
        return;
    }
    std::lock_guard lock(shared.mutex);
    shared.queue.push_back(std::move(entry));
}

// Frees the vector that send allocated, when the block buffer that adopted it is released.
void release_block_copy(void* refcon, void*, size_t) { delete static_cast<std::vector<uint8_t>*>(refcon); }

// ---- the decoder ----

struct VideoToolboxDecoder final : VideoDecoder {
    // The reference the session's callback uses. It is dropped only after the session is
    // invalidated.
    DecoderShared* callback_ref = nullptr;
    StreamInfo info;
    DecoderShared* shared = nullptr;
    VTDecompressionSessionRef session = nullptr;
    CMFormatDescriptionRef format_description = nullptr;
    // The most recently taken native picture. It stays retained until the next send, take, flush
    // or destruction.
    CVPixelBufferRef last_buffer = nullptr;
    bool closed = false;
    const VideoCodec* codec = nullptr;  // its row of the codec table

    ~VideoToolboxDecoder() override;
    const StreamInfo& stream_info() override { return info; }
    CodecResult send_packet(const Packet& packet) override { return send(packet, packet.payload.span()); }
    // send_packet() with the payload given apart.
    CodecResult send(const Packet& head, std::span<const uint8_t> payload);
    CodecOutput<DecodedVideoFrame> receive_frame() override;
    CodecResult flush() override;
    // Moves the oldest queued picture to `entry`; false when none is queued.
    bool take(DecodedEntry& entry);

    void release_last_buffer() {
        if (last_buffer) CFRelease(last_buffer);
        last_buffer = nullptr;
    }
};

// Waiting and invalidating first means no callback can run while the references and the queue are
// torn down.
VideoToolboxDecoder::~VideoToolboxDecoder() {
    if (session) {
        VTDecompressionSessionWaitForAsynchronousFrames(session);
        VTDecompressionSessionInvalidate(session);
    }
    if (callback_ref) release(callback_ref);
    if (session) CFRelease(session);
    if (format_description) CFRelease(format_description);
    release(shared);
    release_last_buffer();
}

CodecResult create_decoder_session(VideoToolboxDecoder& d, CMFormatDescriptionRef description) {
    // The description is owned on every path. If a session already exists, the new description is
    // dropped and the session is kept.
    if (d.session) {
        CFRelease(description);
        return kCodecOk;
    }
    int32_t format = int32_t(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &format);
    check(number != nullptr, "pixel format number");
    // Copy mode hands each picture out as packed NV12 bytes: pictures the
    // session writes packed are taken as they are, not copied.
    const void* keys[] = {kCVPixelBufferPixelFormatTypeKey, kCVPixelBufferPackedHeapBlockKey};
    const void* values[] = {number, kCFBooleanTrue};
    // The packed-block attribute is passed only in copy mode, where the count is 2.
    CFDictionaryRef attributes = CFDictionaryCreate(nullptr, keys, values, d.shared->copy_out ? 2 : 1,
                                                    &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFRelease(number);
    // The callback's reference is taken before creation and returned if creation fails.
    DecoderShared* ref = add_count(d.shared);
    VTDecompressionOutputCallbackRecord record{&decompression_output_callback, ref};
    VTDecompressionSessionRef session = nullptr;
    OSStatus status = VTDecompressionSessionCreate(nullptr, description, nullptr, attributes, &record, &session);
    CFRelease(attributes);
    if (status != noErr || !session) {
        release(ref);
        CFRelease(description);
        return CodecError::Backend;
    }
    // A replaced description is released.
    if (d.format_description) CFRelease(d.format_description);
    d.format_description = description;
    d.session = session;
    d.callback_ref = ref;
    return kCodecOk;
}

CodecResult validate_parameter_sets(const AvcDecoderConfig& c) {
    // The format description is built from exactly one SPS and one PPS with 4-byte lengths, so any
    // other record is refused.
    if (c.nal_length_size != 4 || c.sps.size() != 1 || c.pps.size() != 1) return CodecError::Unsupported;
    return kCodecOk;
}

CodecResult create_h264(VideoToolboxDecoder& d, const AvcDecoderConfig& c, bool log) {
    const SharedBytes& sps = c.sps[0];
    const SharedBytes& pps = c.pps[0];
    CodecResult r = kCodecOk;
    CMFormatDescriptionRef description = nullptr;
    if (sps.empty() || pps.empty()) {
        r = CodecError::InvalidInput;
    } else {
        const UInt8* sets[] = {sps.data(), pps.data()};
        const size_t sizes[] = {sps.size(), pps.size()};
        // The parameter sets are the SPS and the PPS, with a NAL length size of 4.
        OSStatus status = CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 2, sets, sizes, 4, &description);
        if (status != noErr || !description) r = CodecError::Backend;
    }
    if (r) {
        if (log)
            decoder_debug_log("create_h264 failed: " + std::string(codec_error_name(*r)) +
                              " sps_len=" + std::to_string(sps.size()) + " pps_len=" + std::to_string(pps.size()));
        return r;
    }
    return create_decoder_session(d, description);
}

CodecResult create_hevc(VideoToolboxDecoder& d, const HevcDecoderConfig& c) {
    // Same rules as for H.264, with one VPS added.
    if (c.nal_length_size != 4 || c.vps.size() != 1 || c.sps.size() != 1 || c.pps.size() != 1)
        return CodecError::Unsupported;
    const SharedBytes* sets[] = {&c.vps[0], &c.sps[0], &c.pps[0]};
    const UInt8* pointers[3];
    size_t sizes[3];
    for (int i = 0; i < 3; ++i) {
        if (sets[i]->empty()) return CodecError::InvalidInput;
        pointers[i] = sets[i]->data();
        sizes[i] = sets[i]->size();
    }
    CMFormatDescriptionRef description = nullptr;
    OSStatus status =
        CMVideoFormatDescriptionCreateFromHEVCParameterSets(nullptr, 3, pointers, sizes, 4, nullptr, &description);
    if (status != noErr || !description) return CodecError::Backend;
    return create_decoder_session(d, description);
}

// The H.264 path from a configuration record; `log` at creation.
CodecResult h264_from_config(VideoToolboxDecoder& d, std::span<const uint8_t> record, bool log) {
    // Only the first 64 bytes of the record are logged.
    if (log) decoder_debug_log("H264 extra_data: len=" + std::to_string(record.size()) +
                               " bytes=" + log_byte_list(record, 64));
    auto parsed = parse_avc_decoder_config(record);
    if (!parsed) {
        if (log) decoder_debug_log("parse_avc_decoder_config failed: len=" + std::to_string(record.size()) +
                                   " first_bytes=" + log_byte_list(record, 16));
        return CodecError::InvalidInput;
    }
    if (auto e = validate_parameter_sets(*parsed)) {
        if (log)
            decoder_debug_log("validate_parameter_sets failed: " + std::string(codec_error_name(*e)) +
                              " nal_length_size=" + std::to_string(parsed->nal_length_size) +
                              " sps_count=" + std::to_string(parsed->sps.size()) +
                              " pps_count=" + std::to_string(parsed->pps.size()));
        return e;
    }
    return create_h264(d, *parsed, log);
}

CodecResult hevc_from_config(VideoToolboxDecoder& d, std::span<const uint8_t> record) {
    auto parsed = parse_hevc_decoder_config(record);
    if (!parsed) return CodecError::InvalidInput;
    return create_hevc(d, *parsed);
}

// AV1 / VP9: the configuration as a sample-description extension atom.
CodecResult create_with_atom(VideoToolboxDecoder& d, std::span<const uint8_t> config) {
    // The four-character atom name becomes the key without a copy, and the key is released before
    // this returns.
    const char* name = d.codec->config_atom;
    CFDataRef data = CFDataCreate(nullptr, config.data(), CFIndex(config.size()));
    CFStringRef key = CFStringCreateWithBytesNoCopy(nullptr, reinterpret_cast<const UInt8*>(name), 4,
                                                    kCFStringEncodingUTF8, false, kCFAllocatorNull);
    check(data != nullptr && key != nullptr, "extension atom");
    const void* atom_keys[] = {key};
    const void* atom_values[] = {data};
    CFDictionaryRef atoms = CFDictionaryCreate(nullptr, atom_keys, atom_values, 1, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
    const void* ext_keys[] = {kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms};
    const void* ext_values[] = {atoms};
    CFDictionaryRef extensions = CFDictionaryCreate(nullptr, ext_keys, ext_values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks);
    CMFormatDescriptionRef description = nullptr;
    // The size comes from the configuration, which size_ok checked during creation.
    OSStatus status = CMVideoFormatDescriptionCreate(nullptr, d.codec->type, int32_t(d.info.width),
                                                     int32_t(d.info.height), extensions, &description);
    // The dictionaries hold their own references, so the local ones are released.
    CFRelease(extensions);
    CFRelease(atoms);
    CFRelease(key);
    CFRelease(data);
    if (status != noErr || !description) return CodecError::Backend;
    return create_decoder_session(d, description);
}

// VP9 without a configuration (WebM carries none): the session starts at
// the first key frame, with the vpcC its header describes. Anything before
// it cannot be decoded.
CodecResult start_vp9_session(VideoToolboxDecoder& d, std::span<const uint8_t> payload) {
    auto header = parse_vp9_key_frame_header(payload);
    if (!header) return CodecError::InvalidInput;
    std::vector<uint8_t> vpcc = vp9_vpcc_from_header(*header);
    // An empty vpcC means the header describes something this path does not map, which is reported
    // as Unsupported.
    if (vpcc.empty()) return CodecError::Unsupported;
    return create_with_atom(d, vpcc);
}

bool size_ok(const VideoDecoderConfig& c) {
    return c.width != 0 && c.height != 0 && c.width <= kI31Max && c.height <= kI31Max;
}

// ---- packets ----

CMTime packet_time(int64_t ticks, int64_t num, CMTimeScale scale) {
    // Example: with a 1001/30000 time base, tick 5 becomes 5005/30000 s. The multiply saturates.
    return CMTimeMake(sat_mul_i64(ticks, num), scale);
}

CodecResult start_session_from_packet(VideoToolboxDecoder& d, const SharedBytes& config) {
    // An empty config means the Annex B packet carried no parameter sets.
    if (config.empty()) return CodecError::InvalidInput;
    if (d.codec->family == VideoFamily::H264) {
        auto parsed = parse_avc_decoder_config(config.span());
        if (!parsed) return CodecError::InvalidInput;
        if (auto e = validate_parameter_sets(*parsed)) return e;
        return create_h264(d, *parsed, false);
    }
    return hevc_from_config(d, config.span());
}

// The payload as the session takes it, in a fresh block followed by the
// zero tail that lets the platform decode from the block without a copy:
// H.264 Annex B converted straight into it (with the avcC its parameter sets
// make, in `config`), HEVC Annex B through its converter, anything else as
// it is.
std::unique_ptr<std::vector<uint8_t>> session_block(VideoFamily family, std::span<const uint8_t> payload,
                                                    bool* annexb, SharedBytes* config) {
    auto block = std::make_unique<std::vector<uint8_t>>();
    *annexb = has_parameter_sets(family) && is_annexb(payload, nal_codec(family));
    if (*annexb && family == VideoFamily::H264) {
        // 4-byte lengths replace start codes of 3 or 4 bytes.
        block->reserve(payload.size() + payload.size() / 3 + kVTDecodeInPlaceTailBytes);
        *config = avc_append_length_prefixed(payload, *block);
    } else if (*annexb) {
        ConvertedUnit unit = hevc_annexb_to_length_prefixed(payload);
        *config = std::move(unit.config);
        block->reserve(unit.payload.size() + kVTDecodeInPlaceTailBytes);
        block->assign(unit.payload.data(), unit.payload.data() + unit.payload.size());
    } else {
        block->reserve(payload.size() + kVTDecodeInPlaceTailBytes);
        block->assign(payload.begin(), payload.end());
    }
    return block;
}

CodecResult VideoToolboxDecoder::send(const Packet& packet, std::span<const uint8_t> payload) {
    // Released before the closed test, so even a rejected send drops the previous picture.
    release_last_buffer();
    if (closed) return CodecError::Closed;
    bool annexb = false;
    SharedBytes config;
    auto block = session_block(codec->family, payload, &annexb, &config);
    if (has_parameter_sets(codec->family)) {
        // Length-prefixed payloads (the shared test) pass unchanged.
        if (!session) {
            if (!annexb) return CodecError::InvalidInput;
            if (auto e = start_session_from_packet(*this, config)) return e;
        }
    }
    if (block->empty()) return CodecError::InvalidInput;
    // Without a vpcC, the first VP9 packet has to be a key frame.
    if (codec->family == VideoFamily::Vp9 && !session) {
        if (auto e = start_vp9_session(*this, *block)) return e;
    }
    size_t length = block->size();
    // The zero tail is appended but not counted: the block buffer's data length stays `length`.
    block->resize(length + kVTDecodeInPlaceTailBytes);
    CMBlockBufferCustomBlockSource source{0, nullptr, &release_block_copy, block.get()};
    CMBlockBufferRef block_buffer = nullptr;
    if (CMBlockBufferCreateWithMemoryBlock(nullptr, block->data(), block->size(), nullptr, &source, 0, length, 0,
                                           &block_buffer) != noErr)
        return CodecError::Backend;
    // Ownership passes only once creation has succeeded. On failure, the unique_ptr frees the
    // vector.
    block.release();  // freed through release_block_copy
    int64_t num = clamp_to_i64(shared->time_base_num);
    CMTimeScale scale = shared->timescale;
    // The fields are duration, presentation time and decode time; the duration saturates to int64.
    CMSampleTimingInfo timing{CMTimeMake(clamp_to_i64(sat_mul_u64(packet.duration, uint64_t(num))), scale),
                              packet_time(packet.pts, num, scale), packet_time(packet.dts, num, scale)};
    CMSampleBufferRef sample = nullptr;
    OSStatus status = CMSampleBufferCreate(nullptr, block_buffer, true, nullptr, nullptr, format_description, 1, 1,
                                           &timing, 0, nullptr, &sample);
    CFRelease(block_buffer);
    if (status != noErr || !sample) return CodecError::Backend;
    // A discarded packet is still decoded: later pictures reference it.
    uint32_t flags = kDecodeFlagsAsyncTemporal | (packet.discard ? kVTDecodeFrame_DoNotOutputFrame : 0);
    // Decoded pictures arrive through the callback, possibly after this returns.
    status = VTDecompressionSessionDecodeFrame(session, sample, flags, nullptr, nullptr);
    CFRelease(sample);
    return status == noErr ? kCodecOk : CodecResult(CodecError::Backend);
}

// The pop happens under the lock, and the retained buffer moves into last_buffer.
bool VideoToolboxDecoder::take(DecodedEntry& entry) {
    release_last_buffer();
    {
        std::lock_guard lock(shared->mutex);
        if (shared->queue.empty()) return false;
        entry = std::move(shared->queue.front());
        shared->queue.pop_front();
    }
    last_buffer = entry.buffer;
    return true;
}

CodecOutput<DecodedVideoFrame> VideoToolboxDecoder::receive_frame() {
    DecodedEntry entry;
    if (!take(entry)) return CodecOutput<DecodedVideoFrame>::none();
    Nv12BlockFrame& p = entry.picture;
    // Copy mode copies the packed block into SharedBytes, and the block is freed with the entry.
    // Native mode already has its payload.
    if (p.bytes) p.frame.payload = SharedBytes::copy(p.bytes.get(), p.len);
    return CodecOutput<DecodedVideoFrame>::of(std::move(p.frame));
}

// closed is set before the wait, so a failed wait still closes. The wait lets pending decodes
// reach the queue.
CodecResult VideoToolboxDecoder::flush() {
    release_last_buffer();
    if (closed) return kCodecOk;
    closed = true;
    if (!session) return kCodecOk;
    return VTDecompressionSessionWaitForAsynchronousFrames(session) == noErr ? kCodecOk
                                                                              : CodecResult(CodecError::Backend);
}

}  // namespace

CodecResult send_packet_bytes(VideoDecoder& decoder, const Packet& head, std::span<const uint8_t> payload) {
    // Only this backend takes a payload given apart from its packet. Any other decoder fails
    // check.
    auto* d = dynamic_cast<VideoToolboxDecoder*>(&decoder);
    check(d != nullptr, "VideoToolbox decoder");
    return d->send(head, payload);
}

// Hands out the packed block itself, without the copy that receive_frame makes. Copy mode only.
CodecOutput<Nv12BlockFrame> receive_nv12_block(VideoDecoder& decoder) {
    auto* d = dynamic_cast<VideoToolboxDecoder*>(&decoder);
    check(d != nullptr && d->shared->copy_out, "copy-mode VideoToolbox decoder");
    DecodedEntry entry;
    if (!d->take(entry)) return CodecOutput<Nv12BlockFrame>::none();
    return CodecOutput<Nv12BlockFrame>::of(std::move(entry.picture));
}

// Lowercase hex, comma-separated, at most `limit` bytes. Example: 0x01 and 0x64 give "[01, 64]".
std::string log_byte_list(std::span<const uint8_t> bytes, size_t limit) {
    std::string out = "[";
    size_t n = std::min(bytes.size(), limit);
    for (size_t i = 0; i < n; ++i) {
        char digits[3];
        snprintf(digits, sizeof digits, "%02x", bytes[i]);
        if (i) out += ", ";
        out += digits;
    }
    return out + "]";
}

// Checks run in order: Unsupported codec or flag, then a zero denominator, then NoBackend, then
// the per-family session. H.264 or HEVC without a configuration, and VP9 without a vpcC body, wait
// for the first suitable packet.
VideoDecoderOrError create_video_decoder(const VideoDecoderConfig& c) {
    const VideoCodec* row = video_codec_of(c.codec);
    if (!row || c.option_flag != 0) return CodecError::Unsupported;
    if (c.time_base.den == 0) return CodecError::InvalidInput;
    if (!libav_available()) return CodecError::NoBackend;
    auto d = std::make_unique<VideoToolboxDecoder>();
    d->shared = new DecoderShared;
    d->shared->time_base_num = c.time_base.num;
    // The denominator is clamped to int32, while num keeps 64 bits.
    d->shared->timescale = CMTimeScale(std::min<uint64_t>(c.time_base.den, kI31Max));
    d->shared->copy_out = c.copy_out;
    d->codec = row;
    d->info = StreamInfo::video(c.codec, 0, c.time_base, c.width, c.height, c.codec_config);
    CodecResult r = kCodecOk;
    switch (row->family) {
        case VideoFamily::Av1:
        case VideoFamily::Vp9:
            // AV1 cannot start without its configuration.
            if (c.codec_config.empty() && row->family == VideoFamily::Av1) return CodecError::Unsupported;
            if (!size_ok(c)) return CodecError::InvalidInput;
            // VP9 may come without one (WebM has none, or Matroska's feature
            // list): the session then starts at the first key frame.
            if (row->family == VideoFamily::Av1 || is_vpcc_body(c.codec_config.span()))
                r = create_with_atom(*d, c.codec_config.span());
            break;
        case VideoFamily::H264:
            if (!c.codec_config.empty()) r = h264_from_config(*d, c.codec_config.span(), true);
            break;
        case VideoFamily::Hevc:
            if (!c.codec_config.empty()) r = hevc_from_config(*d, c.codec_config.span());
            break;
        case VideoFamily::ProRes: {
            if (!size_ok(c)) return CodecError::InvalidInput;
            CMFormatDescriptionRef description = nullptr;
            // ProRes needs no configuration; the size alone describes it.
            OSStatus status = CMVideoFormatDescriptionCreate(nullptr, row->type, int32_t(c.width), int32_t(c.height),
                                                             nullptr, &description);
            r = status != noErr || !description ? CodecResult(CodecError::Backend)
                                                : create_decoder_session(*d, description);
            break;
        }
    }
    // On failure the decoder is destroyed, and its destructor releases the shared block.
    if (r) return *r;
    return std::unique_ptr<VideoDecoder>(std::move(d));
}

}  // namespace vorla
