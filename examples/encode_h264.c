/* Encode session: draws two seconds of 320x240 NV12 pictures (a gradient
 * with a bar moving across it), encodes them to H.264 and writes the
 * fragmented MP4 file the session hands back.
 *
 *   encode_h264 [OUT.mp4]    writes the file there (else only sizes it)
 *
 * The first video session of a process loads the codec libraries; a
 * machine without them answers VORLA_PIPELINE_NO_BACKEND. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorla/vorla.h"

enum { kWidth = 320, kHeight = 240, kFps = 30, kFrames = 60 };

/* NV12: a luma plane, then one plane of interleaved Cb, Cr pairs at half
 * the resolution in both directions. */
static void draw(uint8_t* nv12, int n) {
    uint8_t* luma = nv12;
    uint8_t* chroma = nv12 + kWidth * kHeight;
    int bar = n * (kWidth - 32) / (kFrames - 1);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            luma[y * kWidth + x] = x >= bar && x < bar + 32 ? 235 : (uint8_t)(16 + (x + y) * 200 / (kWidth + kHeight));
    for (int y = 0; y < kHeight / 2; ++y)
        for (int x = 0; x < kWidth / 2; ++x) {
            chroma[y * kWidth + 2 * x] = (uint8_t)(128 + (x - kWidth / 4) / 2);     /* Cb */
            chroma[y * kWidth + 2 * x + 1] = (uint8_t)(128 + (y - kHeight / 4) / 2); /* Cr */
        }
}

int main(int argc, char** argv) {
    vorla_auto_video_encode_config cfg;
    vorla_auto_video_encode_config_h264(&cfg, kWidth, kHeight, 1, kFps);
    cfg.bitrate = 500000;
    cfg.keyframe_interval = kFps; /* one key frame a second */

    vorla_auto_encoder* encoder = NULL;
    uint32_t st = vorla_auto_encoder_open(&cfg, &encoder);
    if (st != VORLA_PIPELINE_OK) {
        fprintf(stderr, "no H.264 encoder (status %u)\n", st);
        return 1;
    }
    /* The session takes the encoder, whatever it answers. */
    vorla_encode_session* session = NULL;
    if ((st = vorla_encode_session_open(encoder, &session)) != VORLA_PIPELINE_OK) {
        fprintf(stderr, "encode session refused (status %u)\n", st);
        return 1;
    }

    const size_t size = kWidth * kHeight * 3 / 2;
    uint8_t* picture = malloc(size);
    if (!picture) {
        vorla_encode_session_close(session);
        return 1;
    }
    vorla_video_frame frame;
    memset(&frame, 0, sizeof frame);
    frame.width = kWidth;
    frame.height = kHeight;
    frame.duration = 1; /* ticks of the time base, 1/30 s */
    frame.data = picture;
    frame.len = size;
    for (int n = 0; n < kFrames && st == VORLA_PIPELINE_OK; ++n) {
        draw(picture, n);
        frame.pts = n;
        st = vorla_encode_session_write_frame(session, &frame);
    }
    free(picture);
    if (st != VORLA_PIPELINE_OK) {
        fprintf(stderr, "frame refused (status %u)\n", st);
        vorla_encode_session_close(session);
        return 1;
    }

    /* Finish consumes the session and hands out the whole file. */
    uint8_t* mp4 = NULL;
    size_t len = 0;
    if ((st = vorla_encode_session_finish(session, &mp4, &len)) != VORLA_PIPELINE_OK) {
        fprintf(stderr, "finish failed (status %u)\n", st);
        return 1;
    }
    int ok = 1;
    if (argc > 1) {
        FILE* out = fopen(argv[1], "wb");
        ok = out && fwrite(mp4, 1, len, out) == len;
        if (out && fclose(out) != 0) ok = 0;
    }
    printf("frames: %d, mp4 bytes: %zu\n", kFrames, len);
    vorla_buffer_free(mp4, len);
    return ok ? 0 : 1;
}
