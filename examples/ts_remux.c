/* Live remuxer: an MPEG transport stream in, fragmented MP4 out, fed as a
 * network source delivers it: 1316 bytes (seven TS packets, one UDP
 * datagram) at a time. The MP4 tracks are added once the first PES packet
 * arrives (the PMT came before it); H.264 and AAC take their configuration
 * from their first payloads, so nothing is probed.
 *
 *   ts_remux [OUT.mp4 [IN.ts]]
 *
 * Without IN.ts it remuxes a stream of its own: two seconds of a 32x32 grey
 * picture (one H.264 IDR access unit at 25 frames per second) and of AAC
 * silence, with the PAT and PMT repeated every ten video frames, as a
 * broadcast repeats them. */
#include <stdio.h>
#include <stdlib.h>

#include "vorla/vorla.h"

/* Two seconds: 50 pictures at 25 per second, 94 AAC frames of 1024 samples at 48 kHz. */
enum { kDatagram = 1316, kVideoPid = 0x100, kAudioPid = 0x101, kPictures = 50, kAacFrames = 94 };

/* SPS, PPS and an IDR slice of a grey 32x32 picture, in Annex B. */
static const uint8_t kGreyPicture[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x0a, 0xdc, 0x96, 0xc0, 0x44, 0x00, 0x00, 0x03, 0x00,
    0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x48, 0x9e, 0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x0f,
    0x2c, 0x80, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x04, 0xbc, 0x98, 0xa0, 0x00, 0x20, 0x2f, 0x27,
    0x5d, 0x78};
/* One AAC-LC frame of stereo silence (raw, without its ADTS header). */
static const uint8_t kSilence[] = {0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c};

typedef struct bytes {
    uint8_t* data;
    size_t len, cap;
} bytes;

static int append(bytes* b, const uint8_t* data, size_t len) {
    if (b->len + len > b->cap) {
        size_t cap = b->cap ? b->cap : 1 << 16;
        while (cap < b->len + len) cap *= 2;
        uint8_t* grown = realloc(b->data, cap);
        if (!grown) return 0;
        b->data = grown, b->cap = cap;
    }
    for (size_t i = 0; i < len; ++i) b->data[b->len + i] = data[i];
    b->len += len;
    return 1;
}

/* Appends a block the library handed out, then frees it. */
static int take(bytes* b, uint8_t* data, size_t len) {
    int ok = append(b, data, len);
    vorla_buffer_free(data, len);
    return ok;
}

/* Interleaves the two streams in time order; 90 kHz timestamps from 1.4 s. */
static int make_stream(bytes* ts) {
    const vorla_ts_muxer_stream streams[] = {{kVideoPid, VORLA_CODEC_H264}, {kAudioPid, VORLA_CODEC_AAC}};
    vorla_ts_muxer* tsm = vorla_ts_muxer_create(1, 0x1000, streams, 2);
    vorla_adts_muxer* adts = vorla_adts_muxer_create(48000, 2);
    uint8_t *out, *frame = NULL;
    size_t len, frame_len = 0;
    int ok = tsm && adts, video = 0, audio = 0;
    while (ok && (video < kPictures || audio < kAacFrames)) {
        uint64_t vt = (uint64_t)video * 90000 / 25, at = (uint64_t)audio * 1024 * 90000 / 48000;
        int is_video = video < kPictures && (vt <= at || audio == kAacFrames);
        if (is_video && video % 10 == 0)
            ok = vorla_ts_muxer_write_pat_pmt(tsm, &out, &len) == VORLA_OK && take(ts, out, len);
        if (!is_video) {
            vorla_packet raw = {0, audio * 1024, audio * 1024, 1024, 1, 0, (uint8_t*)kSilence, sizeof kSilence};
            ok = vorla_adts_muxer_push_packet(adts, &raw) == VORLA_OK &&
                 vorla_adts_muxer_poll_bytes(adts, &frame, &frame_len) == VORLA_OK;
        }
        ok = ok && vorla_ts_muxer_write_access_unit(tsm, is_video ? kVideoPid : kAudioPid,
                                                    is_video ? kGreyPicture : frame,
                                                    is_video ? sizeof kGreyPicture : frame_len,
                                                    126000 + (is_video ? vt : at), false, 0, true, &out, &len) ==
                       VORLA_OK &&
             take(ts, out, len);
        if (!is_video) vorla_buffer_free(frame, frame_len);
        frame = NULL, frame_len = 0;
        video += is_video, audio += !is_video;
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
        uint32_t st;
        if (s.is_video) {
            vorla_video_track_config v = {s.track_id, s.codec, s.time_base, 0, 0, NULL, 0};
            st = vorla_muxer_add_video_track(m, &v);
        } else {
            vorla_audio_track_config a = {s.track_id, s.codec, s.time_base, 0, 0, NULL, 0};
            st = vorla_muxer_add_audio_track(m, &a);
        }
        printf("track %u: codec %u\n", s.track_id, s.codec);
        vorla_stream_info_free(&s);
        if (st != VORLA_OK) return 0;
    }
    return n > 0 && vorla_muxer_begin(m) == VORLA_OK;
}

static int mux(vorla_muxer* m, vorla_packet* p, bytes* mp4, int* packets) {
    uint8_t* out;
    size_t len;
    int ok = vorla_muxer_push_packet(m, p) == VORLA_OK && vorla_muxer_poll_bytes(m, &out, &len) == VORLA_OK &&
             take(mp4, out, len);
    vorla_packet_free(p);
    ++*packets;
    return ok;
}

int main(int argc, char** argv) {
    bytes ts = {0}, mp4 = {0};
    int ok = 1, began = 0, packets = 0;
    if (argc > 2) {
        FILE* in = fopen(argv[2], "rb");
        uint8_t chunk[65536];
        size_t n;
        while (in && ok && (n = fread(chunk, 1, sizeof chunk, in)) > 0) ok = append(&ts, chunk, n);
        ok = ok && in && fclose(in) == 0;
    } else {
        ok = make_stream(&ts);
    }
    vorla_ts_demuxer* d = vorla_ts_demuxer_create();
    vorla_muxer* m = vorla_muxer_create();
    for (size_t off = 0; ok && off < ts.len; off += kDatagram) {
        size_t n = ts.len - off < kDatagram ? ts.len - off : kDatagram;
        ok = vorla_ts_demuxer_push_bytes(d, ts.data + off, n) == VORLA_OK;
        vorla_packet p;
        uint8_t has;
        while (ok && vorla_ts_demuxer_poll_packet(d, &p, &has) == VORLA_OK && has) {
            if (!began) began = begin(d, m);
            ok = mux(m, &p, &mp4, &packets); /* refused before begin */
        }
    }
    /* End of the stream: the PES packets still open, then the last fragments. */
    vorla_packet* rest = NULL;
    size_t count = 0;
    ok = ok && vorla_ts_demuxer_finish(d, &rest, &count) == VORLA_OK;
    if (!began && count) began = begin(d, m);
    for (size_t i = 0; ok && i < count; ++i) ok = mux(m, &rest[i], &mp4, &packets);
    vorla_ts_demuxer_finish_free(rest, count);
    uint8_t* out;
    size_t len;
    ok = ok && began && vorla_muxer_flush(m) == VORLA_OK && vorla_muxer_poll_bytes(m, &out, &len) == VORLA_OK &&
         take(&mp4, out, len);
    vorla_muxer_close(m);
    vorla_ts_demuxer_close(d);
    if (ok && argc > 1) {
        FILE* f = fopen(argv[1], "wb");
        ok = f && fwrite(mp4.data, 1, mp4.len, f) == mp4.len;
        if (f && fclose(f) != 0) ok = 0;
    }
    printf("ts bytes: %zu, packets: %d, mp4 bytes: %zu\n", ts.len, packets, mp4.len);
    free(ts.data);
    free(mp4.data);
    return ok ? 0 : 1;
}
