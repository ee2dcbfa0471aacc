#include "platform/audio_toolbox.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cstring>

namespace vorla::platform {

namespace {

constexpr int kBlock = 1024;  // frames per AAC packet
// Messages of the context fall this far below the process's log level.
constexpr int kQuietLogOffset = 64;

// The rates the native encoder takes.
constexpr uint32_t kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

// Channel counts and the layouts the native encoder accepts for them.
AVChannelLayout layout_for(uint32_t channels) {
    switch (channels) {
        case 1: return AV_CHANNEL_LAYOUT_MONO;
        case 2: return AV_CHANNEL_LAYOUT_STEREO;
        case 3: return AV_CHANNEL_LAYOUT_SURROUND;
        case 4: return AV_CHANNEL_LAYOUT_4POINT0;
        case 5: return AV_CHANNEL_LAYOUT_5POINT0_BACK;
        case 6: return AV_CHANNEL_LAYOUT_5POINT1_BACK;
        case 8: return AV_CHANNEL_LAYOUT_7POINT1;
        default: return AVChannelLayout{};
    }
}

bool rate_supported(double rate) {
    for (uint32_t r : kAacRates)
        if (rate == double(r)) return true;
    return false;
}

OSStatus injected_failure(testing::AudioConverterCall call) {
    if (&testing::take_audio_converter_failure == nullptr) return noErr;
    return testing::take_audio_converter_failure(call);
}

}  // namespace

}  // namespace vorla::platform

struct vorla::platform::OpaqueAudioConverter {
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    uint32_t bitrate = 128000;
    AVCodecContext* ctx = nullptr;  // opened at the first property read or fill
    AVFrame* block = nullptr;       // planar float accumulator of one block
    AVPacket* packet = nullptr;
    int filled = 0;                 // frames in `block`
    int64_t next_pts = 0;           // frames sent to the encoder
    bool input_ended = false;       // the input procedure signalled the end
    bool drain_sent = false;        // the end was sent to the encoder
    bool finished = false;          // the encoder has no more packets

    ~OpaqueAudioConverter() {
        av_packet_free(&packet);
        av_frame_free(&block);
        avcodec_free_context(&ctx);
    }
};

namespace vorla::platform {

namespace {

// Opens the encoder once; false when libavcodec refuses.
bool open_codec(AudioConverterRef c) {
    if (c->ctx) return true;
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return false;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return false;
    ctx->log_level_offset = kQuietLogOffset;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = int(c->sample_rate);
    ctx->ch_layout = layout_for(c->channels);
    ctx->bit_rate = c->bitrate;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->time_base = AVRational{1, int(c->sample_rate)};
    AVFrame* block = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (!block || !packet || avcodec_open2(ctx, codec, nullptr) < 0 || ctx->extradata_size < 2) {
        av_frame_free(&block);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
        return false;
    }
    block->format = AV_SAMPLE_FMT_FLTP;
    block->sample_rate = ctx->sample_rate;
    block->nb_samples = kBlock;
    if (av_channel_layout_copy(&block->ch_layout, &ctx->ch_layout) < 0 ||
        av_frame_get_buffer(block, 0) < 0) {
        av_frame_free(&block);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
        return false;
    }
    c->ctx = ctx;
    c->block = block;
    c->packet = packet;
    return true;
}

// Sends the accumulated block (possibly short, at the end) to the encoder.
bool send_block(AudioConverterRef c) {
    c->block->nb_samples = c->filled;
    c->block->pts = c->next_pts;
    int r = avcodec_send_frame(c->ctx, c->block);
    c->block->nb_samples = kBlock;
    if (r < 0) return false;
    c->next_pts += c->filled;
    c->filled = 0;
    return true;
}

// Copies n interleaved frames into the planar block after what it holds.
void deinterleave(AudioConverterRef c, const float* in, int n) {
    const uint32_t ch = c->channels;
    for (uint32_t k = 0; k < ch; ++k) {
        float* plane = reinterpret_cast<float*>(c->block->extended_data[k]) + c->filled;
        const float* src = in + k;
        for (int i = 0; i < n; ++i) plane[i] = src[size_t(i) * ch];
    }
    c->filled += n;
}

}  // namespace

OSStatus AudioConverterNew(const AudioStreamBasicDescription* in,
                           const AudioStreamBasicDescription* out, AudioConverterRef* ref) {
    if (!in || !out || !ref) return kAudio_ParamError;
    if (OSStatus s = injected_failure(testing::AudioConverterCall::New)) return s;
    const uint32_t ch = in->mChannelsPerFrame;
    const bool pcm_ok = in->mFormatID == kAudioFormatLinearPCM &&
                        (in->mFormatFlags & kAudioFormatFlagIsFloat) &&
                        (in->mFormatFlags & kAudioFormatFlagIsPacked) &&
                        !(in->mFormatFlags & kAudioFormatFlagIsNonInterleaved) &&
                        in->mBitsPerChannel == 32 && in->mFramesPerPacket == 1 &&
                        in->mBytesPerFrame == 4 * ch && in->mBytesPerPacket == 4 * ch;
    const bool aac_ok = out->mFormatID == kAudioFormatMPEG4AAC &&
                        out->mSampleRate == in->mSampleRate && out->mChannelsPerFrame == ch &&
                        (out->mFramesPerPacket == kBlock || out->mFramesPerPacket == 0);
    if (!pcm_ok || !aac_ok || !rate_supported(in->mSampleRate) || layout_for(ch).nb_channels == 0)
        return kAudioConverterErr_FormatNotSupported;
    auto* c = new OpaqueAudioConverter();
    c->sample_rate = uint32_t(in->mSampleRate);
    c->channels = ch;
    *ref = c;
    return noErr;
}

OSStatus AudioConverterSetProperty(AudioConverterRef c, AudioConverterPropertyID id, UInt32 size,
                                   const void* data) {
    if (!c || !data) return kAudio_ParamError;
    if (id != kAudioConverterEncodeBitRate) return kAudioConverterErr_PropertyNotSupported;
    if (size != 4) return kAudioConverterErr_BadPropertySizeError;
    if (c->ctx) return kAudioConverterErr_PropertyNotSupported;  // fixed once encoding began
    UInt32 rate;
    memcpy(&rate, data, 4);
    if (rate < 8000u * c->channels || rate > 320000u * c->channels)
        return kAudioConverterErr_PropertyNotSupported;
    c->bitrate = rate;
    return noErr;
}

OSStatus AudioConverterGetProperty(AudioConverterRef c, AudioConverterPropertyID id, UInt32* size,
                                   void* data) {
    if (!c || !size || !data) return kAudio_ParamError;
    if (id != kAudioConverterCompressionMagicCookie) return kAudioConverterErr_PropertyNotSupported;
    if (!open_codec(c)) return kAudioConverterErr_UnspecifiedError;
    // The AudioSpecificConfig: the first two bytes of the encoder's
    // extradata (object type, rate index, channel configuration, GA flags).
    if (*size < 2) return kAudioConverterErr_BadPropertySizeError;
    memcpy(data, c->ctx->extradata, 2);
    *size = 2;
    return noErr;
}

OSStatus AudioConverterFillComplexBuffer(AudioConverterRef c,
                                         AudioConverterComplexInputDataProc proc, void* user,
                                         UInt32* count, AudioBufferList* out,
                                         AudioStreamPacketDescription* desc) {
    if (!c || !proc || !count || !out || out->mNumberBuffers < 1) return kAudio_ParamError;
    const UInt32 wanted = *count;
    *count = 0;
    if (OSStatus s = injected_failure(testing::AudioConverterCall::FillComplexBuffer)) return s;
    if (wanted == 0) return noErr;
    if (!open_codec(c)) return kAudioConverterErr_UnspecifiedError;
    const UInt32 bytes_per_frame = 4 * c->channels;

    for (;;) {
        if (!c->finished) {
            int r = avcodec_receive_packet(c->ctx, c->packet);
            if (r == 0) {
                AudioBuffer& b = out->mBuffers[0];
                const UInt32 n = UInt32(c->packet->size);
                if (n > b.mDataByteSize || !b.mData) {
                    av_packet_unref(c->packet);
                    return kAudioConverterErr_UnspecifiedError;
                }
                memcpy(b.mData, c->packet->data, n);
                b.mDataByteSize = n;
                av_packet_unref(c->packet);
                if (desc) *desc = {0, 0, n};
                *count = 1;
                return noErr;
            }
            if (r == AVERROR_EOF) c->finished = true;
            else if (r != AVERROR(EAGAIN)) return kAudioConverterErr_UnspecifiedError;
        }
        if (c->finished) return noErr;
        if (c->input_ended) {
            if (c->drain_sent) return kAudioConverterErr_UnspecifiedError;  // EAGAIN after EOF sent
            if (c->filled > 0 && !send_block(c)) return kAudioConverterErr_UnspecifiedError;
            if (avcodec_send_frame(c->ctx, nullptr) < 0) return kAudioConverterErr_UnspecifiedError;
            c->drain_sent = true;
            continue;
        }
        // Ask for what completes the block.
        UInt32 n = UInt32(kBlock - c->filled);
        const UInt32 asked = n;
        AudioBufferList in{1, {{c->channels, 0, nullptr}}};
        AudioStreamPacketDescription* in_desc = nullptr;
        OSStatus s = proc(c, &n, &in, &in_desc, user);
        if (s != noErr) return s;
        if (n == 0) {
            c->input_ended = true;
            continue;
        }
        if (n > asked || in.mNumberBuffers != 1 || !in.mBuffers[0].mData ||
            in.mBuffers[0].mDataByteSize < n * bytes_per_frame)
            return kAudio_ParamError;
        // A new block must not write into samples the encoder still holds.
        if (c->filled == 0 && av_frame_make_writable(c->block) < 0)
            return kAudioConverterErr_UnspecifiedError;
        deinterleave(c, static_cast<const float*>(in.mBuffers[0].mData), int(n));
        if (c->filled == kBlock && !send_block(c)) return kAudioConverterErr_UnspecifiedError;
    }
}

OSStatus AudioConverterDispose(AudioConverterRef c) {
    if (!c) return kAudio_ParamError;
    delete c;
    return noErr;
}

}  // namespace vorla::platform
