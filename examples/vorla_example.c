/* Example host: loads a media file, pushes it in chunks into the container
 * handle named on the command line and prints the streams and one line per
 * packet. The library never detects formats: the caller names one.
 *
 *   vorla_example [FORMAT [FILE]]      FORMAT: adts (default), mp4, webm,
 *                                              mp3, flv, wav
 *
 * WAV is not pushed: vorla_wav_parse reads the whole file at once.
 * With no file it plays the built-in one-second ADTS sample. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorla/vorla.h"

/* One entry per container handle the example knows. */
typedef struct demuxer_ops {
    /* Matched with strcmp against the FORMAT argument. */
    const char* name;
    /* Handles travel as void*, so one table can hold demuxers with different handle types; each
       wrapper forwards to its typed call. */
    void* (*create)(void);
    uint32_t (*push)(void* h, const uint8_t* data, size_t len);
    /* Sets has to 0 when nothing is ready. A packet handed out with has set must be released with
       vorla_packet_free. */
    uint32_t (*poll)(void* h, vorla_packet* out, uint8_t* has);
    size_t (*stream_count)(void* h);
    /* Fills out for an index below stream_count; the result is released with
       vorla_stream_info_free. */
    uint32_t (*stream_at)(void* h, size_t i, vorla_stream_info* out);
    void (*close)(void* h);
} demuxer_ops;

static void* adts_create(void) { return vorla_adts_demuxer_create(); }
static uint32_t adts_push(void* h, const uint8_t* d, size_t n) { return vorla_adts_demuxer_push_bytes(h, d, n); }
static uint32_t adts_poll(void* h, vorla_packet* p, uint8_t* has) { return vorla_adts_demuxer_poll_packet(h, p, has); }
static size_t adts_count(void* h) { return vorla_adts_demuxer_stream_count(h); }
static uint32_t adts_at(void* h, size_t i, vorla_stream_info* s) { return vorla_adts_demuxer_stream_at(h, i, s); }
static void adts_close(void* h) { vorla_adts_demuxer_close(h); }

/* The generic demuxer's MP4 variant. */
static void* mp4_create(void) { return vorla_demuxer_create(); }
/* These MP4 wrappers serve the webm entry as well, since both variants use the generic demuxer
   calls. */
static uint32_t mp4_push(void* h, const uint8_t* d, size_t n) { return vorla_demuxer_push_bytes(h, d, n); }
static uint32_t mp4_poll(void* h, vorla_packet* p, uint8_t* has) { return vorla_demuxer_poll_packet(h, p, has); }
static size_t mp4_count(void* h) { return vorla_demuxer_stream_count(h); }
static uint32_t mp4_at(void* h, size_t i, vorla_stream_info* s) { return vorla_demuxer_stream_at(h, i, s); }
static void mp4_close(void* h) { vorla_demuxer_close(h); }

/* The generic demuxer's WebM variant (WebM and Matroska); the other generic
 * demuxer calls serve both variants. */
static void* webm_create(void) { return vorla_demuxer_create_for_format(1); }

/* MP3: its stream queries and close are shared with ADTS under MP3 names. */
static void* mp3_create(void) { return vorla_mp3_demuxer_create(); }
static uint32_t mp3_push(void* h, const uint8_t* d, size_t n) { return vorla_mp3_demuxer_push_bytes(h, d, n); }
static uint32_t mp3_poll(void* h, vorla_packet* p, uint8_t* has) { return vorla_mp3_demuxer_poll_packet(h, p, has); }
static size_t mp3_count(void* h) { return vorla_mp3_demuxer_stream_count(h); }
static uint32_t mp3_at(void* h, size_t i, vorla_stream_info* s) { return vorla_mp3_demuxer_stream_at(h, i, s); }
static void mp3_close(void* h) { vorla_mp3_demuxer_close(h); }

static void* flv_create(void) { return vorla_flv_demuxer_create(); }
static uint32_t flv_push(void* h, const uint8_t* d, size_t n) { return vorla_flv_demuxer_push_bytes(h, d, n); }
static uint32_t flv_poll(void* h, vorla_packet* p, uint8_t* has) { return vorla_flv_demuxer_poll_packet(h, p, has); }
static size_t flv_count(void* h) { return vorla_flv_demuxer_stream_count(h); }
static uint32_t flv_at(void* h, size_t i, vorla_stream_info* s) { return vorla_flv_demuxer_stream_at(h, i, s); }
static void flv_close(void* h) { vorla_flv_demuxer_close(h); }

/* "wav" has no entry here. main handles a name missing from this table but equal to "wav" through
   print_wav instead. */
static const demuxer_ops kFormats[] = {
    {"adts", adts_create, adts_push, adts_poll, adts_count, adts_at, adts_close},
    {"mp4", mp4_create, mp4_push, mp4_poll, mp4_count, mp4_at, mp4_close},
    {"webm", webm_create, mp4_push, mp4_poll, mp4_count, mp4_at, mp4_close},
    {"mp3", mp3_create, mp3_push, mp3_poll, mp3_count, mp3_at, mp3_close},
    {"flv", flv_create, flv_push, flv_poll, flv_count, flv_at, flv_close},
};

/* Indexes the table by codec number, so the order of names must follow the numbering; for example,
   codec 4 prints "aac". Any value at or past the 19 entries prints "?". */
static const char* codec_name(uint32_t codec) {
    static const char* names[] = {"h264", "hevc", "av1", "vp9", "aac", "opus", "mp3", "vorbis",
                                  "mp4-kind6", "mp4-kind7", "none", "pcm", "vp8", "prores-proxy",
                                  "prores-lt", "prores-422", "prores-hq", "prores-4444",
                                  "prores-4444xq"};
    return codec < sizeof names / sizeof names[0] ? names[codec] : "?";
}

/* Reads the file into a buffer that starts at 64 KiB and doubles whenever full. For a 100000-byte
   file, the first read fills 65536 bytes, the buffer grows to 131072, the next read gets 34464
   bytes, and the third read returns 0. */
static uint8_t* load(const char* path, size_t* len) {
    FILE* f = fopen(path, "rb");
    /* *len is left untouched here; main starts len at 0. */
    if (!f) return NULL;
    size_t cap = 1 << 16, n = 0;
    uint8_t* buf = malloc(cap);
    size_t got;
    /* A read error ends the loop the same way end of file does, so the bytes read so far are
       returned. */
    while (buf && (got = fread(buf + n, 1, cap - n, f)) > 0) {
        n += got;
        if (n == cap) {
            /* If realloc fails, the buffer is freed and set to NULL, which ends the loop and makes
               load return NULL. */
            uint8_t* grown = realloc(buf, cap *= 2);
            if (!grown) { free(buf); buf = NULL; }
            else buf = grown;
        }
    }
    fclose(f);
    *len = n;
    return buf;
}

/* Polls until no packet is ready or a status is non-zero, printing each packet, and returns how
   many it saw. An error ends only this drain; main goes on pushing. */
static size_t drain(const demuxer_ops* ops, void* h) {
    size_t count = 0;
    for (;;) {
        vorla_packet p;
        uint8_t has = 0;
        uint32_t st = ops->poll(h, &p, &has);
        if (st != 0) {
            fprintf(stderr, "poll failed with status %u\n", st);
            break;
        }
        if (!has) break;
        printf("packet track=%u pts=%lld dts=%lld dur=%lld key=%u discard=%u size=%zu\n", p.track_id,
               (long long)p.pts, (long long)p.dts, (long long)p.duration, p.keyframe, p.discard, p.len);
        vorla_packet_free(&p);
        ++count;
    }
    return count;
}

/* A whole WAV file: one stream and one packet holding every sample. */
static int print_wav(const uint8_t* bytes, size_t len) {
    vorla_stream_info s;
    vorla_packet p;
    /* The whole file goes in at once. The stream info and the packet are filled, and freed below,
       only when the status is 0. */
    uint32_t st = vorla_wav_parse(bytes, len, &s, &p);
    if (st != 0) {
        fprintf(stderr, "not a WAV file vorla reads (status %u)\n", st);
        return 1;
    }
    printf("stream 0: track=%u %s audio %u Hz %u ch time_base=%llu/%u\n", s.track_id, codec_name(s.codec),
           s.sample_rate, s.channels, (unsigned long long)s.time_base.time_base_num, s.time_base.time_base_den);
    printf("packet track=%u pts=%lld dur=%lld size=%zu\n", p.track_id, (long long)p.pts, (long long)p.duration,
           p.len);
    vorla_stream_info_free(&s);
    vorla_packet_free(&p);
    return 0;
}

int main(int argc, char** argv) {
    /* With no arguments, the example reads the ADTS format from the sample path
       VORLA_EXAMPLE_SAMPLE. */
    const char* format = argc > 1 ? argv[1] : "adts";
    const char* path = argc > 2 ? argv[2] : VORLA_EXAMPLE_SAMPLE;
    const demuxer_ops* ops = NULL;
    /* ops stays NULL both for "wav" and for unknown names; the next test tells them apart. */
    for (size_t i = 0; i < sizeof kFormats / sizeof kFormats[0]; ++i)
        if (strcmp(kFormats[i].name, format) == 0) ops = &kFormats[i];
    if (!ops && strcmp(format, "wav") != 0) {
        fprintf(stderr, "unknown format '%s'; known:", format);
        for (size_t i = 0; i < sizeof kFormats / sizeof kFormats[0]; ++i) fprintf(stderr, " %s", kFormats[i].name);
        fprintf(stderr, " wav\n");
        return 2;
    }
    size_t len = 0;
    uint8_t* bytes = load(path, &len);
    if (!bytes) {
        fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    printf("vorla container interface %u, %s: %s (%zu bytes)\n", vorla_container_ffi_abi_version(), format,
           path, len);
    /* By this point a NULL ops can only mean "wav", since unknown names have already returned 2. */
    if (!ops) {
        int rc = print_wav(bytes, len);
        free(bytes);
        return rc;
    }

    void* h = ops->create();
    size_t packets = 0;
    /* Pushes 4096-byte pieces and drains after each, as a streaming host would. For example, a
       10000-byte file goes in as 4096, 4096 and 1808 bytes. */
    const size_t chunk = 4096;
    for (size_t off = 0; off < len; off += chunk) {
        size_t n = len - off < chunk ? len - off : chunk;
        if (ops->push(h, bytes + off, n) != 0) {
            fprintf(stderr, "push failed\n");
            break;
        }
        packets += drain(ops, h);
    }
    /* This drain also runs when a push failed and the loop stopped early. */
    packets += drain(ops, h);

    /* Streams are queried only after all input has been pushed and drained. A failing stream_at
       skips only that index. */
    size_t streams = ops->stream_count(h);
    for (size_t i = 0; i < streams; ++i) {
        vorla_stream_info s;
        if (ops->stream_at(h, i, &s) != 0) continue;
        if (s.is_video)
            printf("stream %zu: track=%u %s video %ux%u time_base=%llu/%u config=%zu bytes\n", i, s.track_id,
                   codec_name(s.codec), s.width, s.height, (unsigned long long)s.time_base.time_base_num,
                   s.time_base.time_base_den, s.codec_config_len);
        else
            printf("stream %zu: track=%u %s audio %u Hz %u ch time_base=%llu/%u config=%zu bytes\n", i,
                   s.track_id, codec_name(s.codec), s.sample_rate, s.channels,
                   (unsigned long long)s.time_base.time_base_num, s.time_base.time_base_den, s.codec_config_len);
        vorla_stream_info_free(&s);
    }
    printf("streams: %zu packets: %zu\n", streams, packets);
    ops->close(h);
    free(bytes);
    return 0;
}
