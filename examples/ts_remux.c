/* Live remuxer: an MPEG transport stream in, fragmented MP4 out, fed as a
 * network source delivers it: 1316 bytes (seven TS packets, one UDP
 * datagram) at a time. The MP4 tracks are added once the first PES packet
 * arrives (the PMT came before it); H.264 and AAC take their configuration
 * from their first payloads, so nothing is probed.
 *
 *   ts_remux [OUT.mp4 [IN.ts]]
 *
 * Without IN.ts it remuxes a stream of its own: two seconds of a 32x32 grey
 * H.264 picture at 25 per second and of AAC silence, the PAT and PMT
 * repeated every ten pictures, as a broadcast repeats them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorla/vorla.h"

/* 50 pictures at 25 per second, 94 AAC frames of 1024 samples at 48 kHz. */
enum { kDatagram = 1316, kVideoPid = 0x100, kAudioPid = 0x101, kPictures = 50, kAacFrames = 94 };

/* SPS, PPS and an IDR slice of a grey 32x32 picture, in Annex B. */
static const uint8_t kGreyPicture[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x0a, 0xdc, 0x96, 0xc0, 0x44, 0x00, 0x00, 0x03, 0x00,
    0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x48, 0x9e, 0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x0f,
    0x2c, 0x80, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x04, 0xbc, 0x98, 0xa0, 0x00, 0x20, 0x2f, 0x27,
    0x5d, 0x78};
/* One AAC-LC frame of stereo silence (raw, without its ADTS header). */
static const uint8_t kSilence[] = {0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c};

/* The stream being made. */
typedef struct bytes {
    uint8_t* data;
    size_t len;
} bytes;

/* Appends a block the library handed out, then frees it. */
static int take(bytes* b, uint8_t* data, size_t len) {
    uint8_t* grown = len ? realloc(b->data, b->len + len) : b->data;
    if (grown && len) memcpy(grown + b->len, data, len), b->data = grown, b->len += len;
    vorla_buffer_free(data, len);
    return !len || grown;
}

/* One access unit as one PES packet, appended to the stream. */
static int write_unit(vorla_ts_muxer* tsm, uint32_t pid, const uint8_t* data, size_t n, uint64_t pts, bytes* ts) {
    uint8_t* out;
    size_t len;
    return vorla_ts_muxer_write_access_unit(tsm, pid, data, n, pts, false, 0, true, &out, &len) == VORLA_OK &&
           take(ts, out, len);
}

/* Interleaves the two streams in time order; 90 kHz timestamps from 1.4 s. */
static int make_stream(bytes* ts) {
    const vorla_ts_muxer_stream streams[] = {{kVideoPid, VORLA_CODEC_H264}, {kAudioPid, VORLA_CODEC_AAC}};
    vorla_ts_muxer* tsm = vorla_ts_muxer_create(1, 0x1000, streams, 2);
    vorla_adts_muxer* adts = vorla_adts_muxer_create(48000, 2);
    int ok = tsm && adts;
    for (int video = 0, audio = 0; ok && (video < kPictures || audio < kAacFrames);) {
        uint64_t vt = (uint64_t)video * 90000 / 25, at = (uint64_t)audio * 1024 * 90000 / 48000;
        uint8_t* out = NULL;
        size_t len = 0;
        if (video < kPictures && (vt <= at || audio == kAacFrames)) {
            if (video % 10 == 0) ok = vorla_ts_muxer_write_pat_pmt(tsm, &out, &len) == VORLA_OK && take(ts, out, len);
            ok = ok && write_unit(tsm, kVideoPid, kGreyPicture, sizeof kGreyPicture, 126000 + vt, ts);
            ++video;
        } else { /* the ADTS muxer adds each frame's header */
            vorla_packet raw = {0, audio * 1024, audio * 1024, 1024, 1, 0, (uint8_t*)kSilence, sizeof kSilence};
            ok = vorla_adts_muxer_push_packet(adts, &raw) == VORLA_OK &&
                 vorla_adts_muxer_poll_bytes(adts, &out, &len) == VORLA_OK &&
                 write_unit(tsm, kAudioPid, out, len, 126000 + at, ts);
            vorla_buffer_free(out, len);
            ++audio;
        }
    }
    vorla_adts_muxer_close(adts);
    vorla_ts_muxer_close(tsm);
    return ok;
}

/* Adds one MP4 track per stream of the demuxer's program and begins. */
static int begin(vorla_ts_demuxer* d, vorla_muxer* m) {
    size_t n = vorla_ts_demuxer_stream_count(d);
    for (size_t i = 0; i < n; ++i) {
        vorla_stream_info s;
        if (vorla_ts_demuxer_stream_at(d, i, &s) != VORLA_OK) return 0;
        /* Sizes, rates and configurations come from the first payloads. */
        vorla_video_track_config v = {s.track_id, s.codec, s.time_base, 0, 0, NULL, 0};
        vorla_audio_track_config a = {s.track_id, s.codec, s.time_base, 0, 0, NULL, 0};
        uint32_t st = s.is_video ? vorla_muxer_add_video_track(m, &v) : vorla_muxer_add_audio_track(m, &a);
        printf("track %u: codec %u\n", s.track_id, s.codec);
        vorla_stream_info_free(&s);
        if (st != VORLA_OK) return 0;
    }
    return n > 0 && vorla_muxer_begin(m) == VORLA_OK;
}

static FILE* out_file; /* NULL: the output is only counted */
static size_t mp4_bytes;

/* Sends on what the muxer has made so far, as a live remuxer does. */
static int drain(vorla_muxer* m) {
    uint8_t* out;
    size_t len;
    if (vorla_muxer_poll_bytes(m, &out, &len) != VORLA_OK) return 0;
    int ok = !out_file || len == 0 || fwrite(out, 1, len, out_file) == len;
    mp4_bytes += len;
    vorla_buffer_free(out, len);
    return ok;
}

static int mux(vorla_muxer* m, vorla_packet* p, int* packets) {
    int ok = vorla_muxer_push_packet(m, p) == VORLA_OK && drain(m); /* refused before begin */
    vorla_packet_free(p);
    ++*packets;
    return ok;
}

int main(int argc, char** argv) {
    bytes own = {0};
    FILE* in = argc > 2 ? fopen(argv[2], "rb") : NULL;
    out_file = argc > 1 ? fopen(argv[1], "wb") : NULL;
    int ok = (argc < 2 || out_file) && (argc < 3 || in) && (in || make_stream(&own)), began = 0, packets = 0;
    vorla_ts_demuxer* d = vorla_ts_demuxer_create();
    vorla_muxer* m = vorla_muxer_create();
    uint8_t datagram[kDatagram];
    size_t pushed = 0;
    for (size_t n; ok; pushed += n) {
        /* The next datagram: read from the file, or the next bytes of our own stream. */
        n = in ? fread(datagram, 1, kDatagram, in) : own.len - pushed < kDatagram ? own.len - pushed : kDatagram;
        if (n == 0) break;
        ok = vorla_ts_demuxer_push_bytes(d, in ? datagram : own.data + pushed, n) == VORLA_OK;
        vorla_packet p;
        uint8_t has;
        while (ok && vorla_ts_demuxer_poll_packet(d, &p, &has) == VORLA_OK && has) {
            if (!began) began = begin(d, m);
            ok = mux(m, &p, &packets);
        }
    }
    /* End of the stream: the PES packets still open, then the last fragments. */
    vorla_packet* rest = NULL;
    size_t count = 0;
    ok = ok && (!in || !ferror(in)) && vorla_ts_demuxer_finish(d, &rest, &count) == VORLA_OK;
    if (!began && count) began = begin(d, m);
    for (size_t i = 0; ok && i < count; ++i) ok = mux(m, &rest[i], &packets);
    vorla_ts_demuxer_finish_free(rest, count);
    ok = ok && began && vorla_muxer_flush(m) == VORLA_OK && drain(m);
    vorla_muxer_close(m);
    vorla_ts_demuxer_close(d);
    if (in) fclose(in);
    if (out_file && fclose(out_file) != 0) ok = 0;
    printf("ts bytes: %zu, packets: %d, mp4 bytes: %zu\n", pushed, packets, mp4_bytes);
    free(own.data);
    return ok ? 0 : 1;
}
