/*
 * Wraps libavcodec's "aac" encoder. aac_open sets up a float-planar AAC-LC context with one
 * reusable frame and one reusable packet. aac_push de-interleaves caller PCM into that frame and
 * submits it once it holds kAacFramesPerPacket frames. aac_end submits the remainder and the
 * end-of-stream marker, and aac_receive pulls packets into the engine's packet. The filled,
 * next_pts, drain_sent and finished fields carry state between calls, so aac_open must succeed
 * before the others run.
 */
#include "platform/libav_aac.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace vorla::platform {

namespace {

// The sample rates aac_supported accepts, matched exactly: 44100 passes, 44000 does not.
constexpr uint32_t kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

// Channel counts and the layouts the encoder accepts for them.
AVChannelLayout layout_for(uint32_t channels) {
    // Seven channels, or more than eight, fall to the default: an empty layout whose nb_channels
    // is 0, which aac_supported reads as unsupported.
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

// Sends the accumulated block (possibly short, at the end) to the encoder.
bool send_block(AacEngine& e) {
    // Only nb_samples is narrowed to what was filled, so a final block of 300 frames goes out as
    // 300. It is then restored to 1024, whatever the result, so the next block starts full-size.
    e.block->nb_samples = e.filled;
    e.block->pts = e.next_pts;
    int r = libav().avcodec_send_frame(e.ctx, e.block);
    e.block->nb_samples = kAacFramesPerPacket;
    if (r < 0) return false;
    // Timestamps count frames in the 1/sample_rate time base: after blocks of 1024, 1024 and 300
    // frames, next_pts is 2348. On refusal, filled and next_pts stay unchanged.
    e.next_pts += e.filled;
    e.filled = 0;
    return true;
}

}  // namespace

bool aac_supported(uint32_t sample_rate, uint32_t channels) {
    bool rate = false;
    for (uint32_t r : kAacRates) rate = rate || r == sample_rate;
    return rate && layout_for(channels).nb_channels != 0;
}

bool aac_open(AacEngine& e) {
    // A context that already exists is kept as is, so a repeated call keeps the first settings,
    // bitrate included.
    if (e.ctx) return true;
    const AVCodec* codec = libav().avcodec_find_encoder_by_name("aac");
    if (!codec) return false;
    AVCodecContext* ctx = libav().avcodec_alloc_context3(codec);
    if (!ctx) return false;
    silence(ctx);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = int(e.sample_rate);
    ctx->ch_layout = layout_for(e.channels);
    ctx->bit_rate = e.bitrate;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->time_base = AVRational{1, int(e.sample_rate)};
    AVFrame* block = libav().av_frame_alloc();
    AVPacket* packet = libav().av_packet_alloc();
    // At least two bytes of extradata are required because aac_config hands out exactly its first
    // two bytes.
    bool ok = block && packet && libav().avcodec_open2(ctx, codec, nullptr) >= 0 && ctx->extradata_size >= 2;
    if (ok) {
        block->format = AV_SAMPLE_FMT_FLTP;
        block->sample_rate = ctx->sample_rate;
        block->nb_samples = kAacFramesPerPacket;
        ok = libav().av_channel_layout_copy(&block->ch_layout, &ctx->ch_layout) >= 0 &&
             libav().av_frame_get_buffer(block, 0) >= 0;
    }
    // On any failure the three objects are freed and e is left untouched, so a later aac_open can
    // try again.
    if (!ok) {
        libav().av_frame_free(&block);
        libav().av_packet_free(&packet);
        libav().avcodec_free_context(&ctx);
        return false;
    }
    e.ctx = ctx;
    e.block = block;
    e.packet = packet;
    return true;
}

std::span<const uint8_t> aac_config(const AacEngine& e) { return {e.ctx->extradata, 2}; }

int aac_priming(const AacEngine& e) { return e.ctx->initial_padding; }

bool aac_push(AacEngine& e, const float* in, int frames) {
    // A new block must not write into samples the encoder still holds.
    if (e.filled == 0 && libav().av_frame_make_writable(e.block) < 0) return false;
    const uint32_t ch = e.channels;
    for (uint32_t k = 0; k < ch; ++k) {
        // Each plane is offset by the frames already gathered. Sample i of channel k sits at
        // in[i*ch + k], so with 2 channels in[0], in[2] go to plane 0 and in[1], in[3] to plane 1.
        float* plane = reinterpret_cast<float*>(e.block->extended_data[k]) + e.filled;
        const float* src = in + k;
        for (int i = 0; i < frames; ++i) plane[i] = src[size_t(i) * ch];
    }
    e.filled += frames;
    // send_block runs only when the block becomes full. Callers keep frames within aac_room, so
    // filled never passes 1024.
    return e.filled < kAacFramesPerPacket || send_block(e);
}

bool aac_end(AacEngine& e) {
    // A second call answers false rather than sending the end again.
    if (e.drain_sent) return false;
    if (e.filled > 0 && !send_block(e)) return false;
    if (libav().avcodec_send_frame(e.ctx, nullptr) < 0) return false;
    e.drain_sent = true;
    return true;
}

AacOutput aac_receive(AacEngine& e) {
    if (e.finished) return AacOutput::Finished;
    // The previous packet's reference is dropped first, which is why a returned packet lasts only
    // until the next receive.
    libav().av_packet_unref(e.packet);
    int r = libav().avcodec_receive_packet(e.ctx, e.packet);
    if (r == 0) return AacOutput::Packet;
    // Once EOF is seen, finished short-circuits every later call without touching the encoder.
    if (r == AVERROR_EOF) {
        e.finished = true;
        return AacOutput::Finished;
    }
    return r == AVERROR(EAGAIN) ? AacOutput::NeedsInput : AacOutput::Error;
}

void aac_close(AacEngine& e) {
    libav().av_packet_free(&e.packet);
    libav().av_frame_free(&e.block);
    libav().avcodec_free_context(&e.ctx);
}

}  // namespace vorla::platform
