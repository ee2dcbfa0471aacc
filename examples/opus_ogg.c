/* Audio encode session into the Ogg writer: two seconds of a 440 Hz tone,
 * encoded to Opus 20 ms at a time and written as an Ogg Opus file, one
 * packet per page.
 *
 *   opus_ogg [OUT.opus]    writes the file there (else only counts it)
 *
 * The session makes no Ogg Opus headers: the host writes OpusHead and
 * OpusTags as the first two pages, and each audio page's granule position
 * is the count of 48 kHz samples up to the end of its packet. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "vorla/vorla.h"

enum { kRate = 48000, kChannels = 2, kFrame = 960, kFrames = 100, kPreSkip = 312 };

static FILE* out;
static size_t written;

/* Hands everything the muxer wrote out to the file. */
static int drain(vorla_ogg_muxer* m) {
    uint8_t* data;
    size_t len;
    if (vorla_ogg_muxer_poll_bytes(m, &data, &len) != VORLA_OK) return 0;
    if (out && len) fwrite(data, 1, len, out);
    written += len;
    vorla_buffer_free(data, len);
    return 1;
}

static int push_page(vorla_ogg_muxer* m, const uint8_t* data, size_t len, int64_t granule, int last) {
    vorla_packet p = {0, granule, granule, 0, 1, (uint8_t)last, (uint8_t*)data, len};
    return vorla_ogg_muxer_push_packet(m, &p) == VORLA_OK && drain(m);
}

int main(int argc, char** argv) {
    if (argc > 1 && !(out = fopen(argv[1], "wb"))) return 1;
    vorla_audio_encode_config cfg;
    vorla_audio_encode_config_opus(&cfg, kRate, kChannels, kFrame, kRate);
    vorla_audio_encode_session* enc = NULL;
    uint32_t st = vorla_audio_encoder_open(&cfg, &enc);
    if (st != VORLA_PIPELINE_OK) {
        fprintf(stderr, "no Opus encoder (status %u)\n", st);
        if (out) fclose(out);
        return 1;
    }
    vorla_ogg_muxer* m = vorla_ogg_muxer_create(0x766f726c);

    /* OpusHead: version 1, channels, pre-skip, input rate, gain 0, family 0. */
    uint8_t head[19] = "OpusHead\1";
    head[9] = kChannels;
    head[10] = kPreSkip & 0xff, head[11] = kPreSkip >> 8;
    head[12] = kRate & 0xff, head[13] = (kRate >> 8) & 0xff, head[14] = kRate >> 16;
    static const uint8_t tags[] = "OpusTags\5\0\0\0vorla\0\0\0\0";
    int ok = push_page(m, head, sizeof head, 0, 0) && push_page(m, tags, sizeof tags - 1, 0, 0);

    static float pcm[kFrame * kChannels];
    int packets = 0;
    for (int k = 0; ok && k <= kFrames; ++k) {
        if (k < kFrames) {
            for (int i = 0; i < kFrame; ++i) {
                float v = 0.25f * sinf(6.2831853f * 440.0f * (float)(k * kFrame + i) / kRate);
                pcm[2 * i] = pcm[2 * i + 1] = v;
            }
            vorla_frame frame = {(int64_t)k * kFrame, kFrame, kRate, kChannels, VORLA_SAMPLE_FORMAT_F32,
                                 (uint8_t*)pcm, sizeof pcm};
            ok = vorla_audio_encode_session_push_pcm(enc, &frame) == VORLA_PIPELINE_OK;
        } else {
            ok = vorla_audio_encode_session_flush(enc) == VORLA_PIPELINE_OK;
        }
        vorla_pipeline_ffi_packet p;
        uint8_t has;
        while (ok && vorla_audio_encode_session_poll_packet(enc, &p, &has) == VORLA_PIPELINE_OK && has) {
            ++packets;
            int64_t granule = p.pts + p.duration;
            ok = push_page(m, p.data, p.len, granule, packets == kFrames);
            vorla_pipeline_ffi_packet_free(&p);
        }
    }
    vorla_ogg_muxer_close(m);
    vorla_audio_encode_session_close(enc);
    if (out && fclose(out) != 0) ok = 0;
    printf("opus packets: %d, ogg bytes: %zu\n", packets, written);
    return ok && packets == kFrames ? 0 : 1;
}
