/*
 * Implements a small set of Audio Converter calls over an AAC engine: a converter accepts only
 * interleaved 32-bit float PCM and encodes it to AAC at the same rate and channel count. A caller
 * creates it, may set the bit rate, reads the magic cookie or priming info, then calls
 * FillComplexBuffer repeatedly until a call yields zero packets, and disposes it last.
 */
#include "platform/audio_toolbox.h"

#include <cstring>

#include "platform/libav_aac.h"

namespace vorla::platform {

namespace {

// Test hook: when no take_audio_converter_failure is linked, its address is null and nothing is
// injected; otherwise its nonzero status is returned before the call does any work.
OSStatus injected_failure(testing::AudioConverterCall call) {
    if (&testing::take_audio_converter_failure == nullptr) return noErr;
    return testing::take_audio_converter_failure(call);
}

}  // namespace

}  // namespace vorla::platform

struct vorla::platform::OpaqueAudioConverter {
    AacEngine engine;
    bool input_ended = false;  // the input procedure signalled the end

    // The converter owns its engine, so deleting it through AudioConverterDispose closes the
    // engine.
    ~OpaqueAudioConverter() { aac_close(engine); }
};

namespace vorla::platform {

OSStatus AudioConverterNew(const AudioStreamBasicDescription* in,
                           const AudioStreamBasicDescription* out, AudioConverterRef* ref) {
    if (!in || !out || !ref) return kAudio_ParamError;
    if (OSStatus s = injected_failure(testing::AudioConverterCall::New)) return s;
    const uint32_t ch = in->mChannelsPerFrame;
    // Input must be packed, interleaved 32-bit float with one frame per packet; stereo, for
    // example, must give 8 bytes per frame and per packet.
    const bool pcm_ok = in->mFormatID == kAudioFormatLinearPCM &&
                        (in->mFormatFlags & kAudioFormatFlagIsFloat) &&
                        (in->mFormatFlags & kAudioFormatFlagIsPacked) &&
                        !(in->mFormatFlags & kAudioFormatFlagIsNonInterleaved) &&
                        in->mBitsPerChannel == 32 && in->mFramesPerPacket == 1 &&
                        in->mBytesPerFrame == 4 * ch && in->mBytesPerPacket == 4 * ch;
    const bool aac_ok = out->mFormatID == kAudioFormatMPEG4AAC &&
                        out->mSampleRate == in->mSampleRate && out->mChannelsPerFrame == ch &&
                        (out->mFramesPerPacket == kAacFramesPerPacket || out->mFramesPerPacket == 0);
    // The rate must be a whole number up to 96000: 44100.5 truncates to 44100, compares unequal
    // and is refused.
    const bool rate_ok = in->mSampleRate > 0 && in->mSampleRate <= 96000 &&
                         double(uint32_t(in->mSampleRate)) == in->mSampleRate;
    if (!pcm_ok || !aac_ok || !rate_ok || !aac_supported(uint32_t(in->mSampleRate), ch))
        return kAudioConverterErr_FormatNotSupported;
    auto* c = new OpaqueAudioConverter();
    c->engine.sample_rate = uint32_t(in->mSampleRate);
    c->engine.channels = ch;
    *ref = c;
    return noErr;
}

OSStatus AudioConverterSetProperty(AudioConverterRef c, AudioConverterPropertyID id, UInt32 size,
                                   const void* data) {
    if (!c || !data) return kAudio_ParamError;
    if (id != kAudioConverterEncodeBitRate) return kAudioConverterErr_PropertyNotSupported;
    if (size != 4) return kAudioConverterErr_BadPropertySizeError;
    if (c->engine.ctx) return kAudioConverterErr_PropertyNotSupported;  // fixed once encoding began
    UInt32 rate;
    // The property data need not be aligned, so the value is copied out rather than read through a
    // cast pointer.
    memcpy(&rate, data, 4);
    // Limits scale with the channel count: stereo accepts 16000 through 640000 bits per second.
    if (rate < 8000u * c->engine.channels || rate > 320000u * c->engine.channels)
        return kAudioConverterErr_PropertyNotSupported;
    c->engine.bitrate = rate;
    return noErr;
}

OSStatus AudioConverterGetProperty(AudioConverterRef c, AudioConverterPropertyID id, UInt32* size,
                                   void* data) {
    if (!c || !size || !data) return kAudio_ParamError;
    if (id != kAudioConverterCompressionMagicCookie && id != kAudioConverterPrimeInfo)
        return kAudioConverterErr_PropertyNotSupported;
    // Both properties are read from the engine, and only after aac_open succeeds.
    if (!aac_open(c->engine)) return kAudioConverterErr_UnspecifiedError;
    if (id == kAudioConverterPrimeInfo) {
        if (*size < sizeof(AudioConverterPrimeInfo)) return kAudioConverterErr_BadPropertySizeError;
        // Leading frames are the engine's priming; trailing frames are always reported as 0.
        const AudioConverterPrimeInfo prime{UInt32(aac_priming(c->engine)), 0};
        memcpy(data, &prime, sizeof prime);
        *size = sizeof prime;
        return noErr;
    }
    std::span<const uint8_t> config = aac_config(c->engine);
    // The caller's size is the capacity going in and the cookie's length coming out.
    if (*size < config.size()) return kAudioConverterErr_BadPropertySizeError;
    memcpy(data, config.data(), config.size());
    *size = UInt32(config.size());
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
    AacEngine& e = c->engine;
    if (!aac_open(e)) return kAudioConverterErr_UnspecifiedError;
    const UInt32 bytes_per_frame = 4 * e.channels;

    // Each call yields at most one packet, whatever count was wanted; a noErr call with zero
    // packets after Finished tells the caller the stream is done.
    for (;;) {
        AacOutput ready = aac_receive(e);
        if (ready == AacOutput::Packet) {
            AudioBuffer& b = out->mBuffers[0];
            const UInt32 n = UInt32(e.packet->size);
            if (n > b.mDataByteSize || !b.mData) return kAudioConverterErr_UnspecifiedError;
            memcpy(b.mData, e.packet->data, n);
            b.mDataByteSize = n;
            // One variable-size packet: start offset 0, no fixed frame count, n bytes.
            if (desc) *desc = {0, 0, n};
            *count = 1;
            return noErr;
        }
        if (ready == AacOutput::Error) return kAudioConverterErr_UnspecifiedError;
        if (ready == AacOutput::Finished) return noErr;
        // Once input has ended, the procedure is never asked again; the engine is drained instead.
        if (c->input_ended) {
            if (!aac_end(e)) return kAudioConverterErr_UnspecifiedError;  // also EAGAIN after the end
            continue;
        }
        // Ask for what completes the block.
        UInt32 n = UInt32(aac_room(e));
        const UInt32 asked = n;
        AudioBufferList in{1, {{e.channels, 0, nullptr}}};
        AudioStreamPacketDescription* in_desc = nullptr;
        OSStatus s = proc(c, &n, &in, &in_desc, user);
        if (s != noErr) return s;
        // A zero-frame reply from the input procedure marks the end of input.
        if (n == 0) {
            c->input_ended = true;
            continue;
        }
        // More frames than asked are refused; stereo supplying 1024 frames needs at least 8192
        // bytes in its single buffer.
        if (n > asked || in.mNumberBuffers != 1 || !in.mBuffers[0].mData ||
            in.mBuffers[0].mDataByteSize < n * bytes_per_frame)
            return kAudio_ParamError;
        if (!aac_push(e, static_cast<const float*>(in.mBuffers[0].mData), int(n)))
            return kAudioConverterErr_UnspecifiedError;
    }
}

OSStatus AudioConverterDispose(AudioConverterRef c) {
    if (!c) return kAudio_ParamError;
    delete c;
    return noErr;
}

}  // namespace vorla::platform
