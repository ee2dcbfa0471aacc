/* Loads libvorla.so (the path given) into this fresh process and reports,
 * after each road, which shared objects the process maps and its resident
 * memory:
 *
 *   load_probe LIBRARY
 *
 *   objects <stage> <count> <name> ...   one line per stage
 *   rss_kib <stage> <kib>
 *   load_and_first_call_us <us>          dlopen and the first call
 *
 * Stages: "before" (nothing of vorla yet), "loaded", "container" (an ADTS
 * and a fragmented-MP4 road), "opus" (an Opus encode session) and "video"
 * (an H.264 encode session writing one frame). Exits 1 when a road fails. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vorla/vorla.h"

/* dlopen handle; every library call in this file is looked up in it through symbol(), not bound at
   link time. */
static void* lib;
/* Looks a function up by its own name and casts the result to a pointer of that function's
   declared type, so each call is still type-checked against vorla.h; a missing symbol exits 1. */
#define SYM(name) ((__typeof__(&name))symbol(#name))

static void* symbol(const char* name) {
    void* p = dlsym(lib, name);
    if (!p) {
        fprintf(stderr, "load_probe: no %s\n", name);
        exit(1);
    }
    return p;
}

/* dl_iterate_phdr callback: appends a space and the basename of each loaded object to line;
   returning 0 keeps the walk going over every object. */
static int add_object(struct dl_phdr_info* info, size_t size, void* line) {
    (void)size;
    const char* name = info->dlpi_name;
    if (!name || !*name) return 0; /* the executable itself */
    const char* base = strrchr(name, '/');
    strcat(line, " ");
    strcat(line, base ? base + 1 : name);
    return 0;
}

static void report(const char* stage) {
    static char line[1 << 16];
    line[0] = '\0';
    dl_iterate_phdr(add_object, line);
    size_t count = 0;
    /* Each name was appended after one space, so spaces count names: " libc.so.6 libm.so.6" gives
       2, the count the test checks against the names it parses. */
    for (const char* c = line; *c; ++c) count += *c == ' ';
    printf("objects %s %zu%s\n", stage, count, line);
    FILE* f = fopen("/proc/self/status", "r");
    char text[256];
    while (f && fgets(text, sizeof text, f))
        if (strncmp(text, "VmRSS:", 6) == 0) printf("rss_kib %s %ld\n", stage, strtol(text + 6, NULL, 10));
    if (f) fclose(f);
}

static void check(int ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "load_probe: %s failed\n", what);
    exit(1);
}

/* ADTS frames muxed and demuxed again, and an AAC track in fragmented MP4. */
static void container_road(void) {
    vorla_adts_muxer* mux = SYM(vorla_adts_muxer_create)(48000, 2);
    uint8_t payload[64] = {0x21, 0x10};
    vorla_packet in = {0, 0, 0, 1024, 1, 0, payload, sizeof payload};
    /* The pts steps by 1024 per push, giving 0, 1024, ..., 7168 over the eight packets. */
    for (int i = 0; i < 8; ++i, in.pts += 1024) check(SYM(vorla_adts_muxer_push_packet)(mux, &in) == 0, "adts push");
    uint8_t* bytes = NULL;
    size_t len = 0;
    check(SYM(vorla_adts_muxer_poll_bytes)(mux, &bytes, &len) == 0 && len > 0, "adts poll");
    SYM(vorla_adts_muxer_close)(mux);

    vorla_adts_demuxer* demux = SYM(vorla_adts_demuxer_create)();
    check(SYM(vorla_adts_demuxer_push_bytes)(demux, bytes, len) == 0, "adts demux push");
    /* The demuxed packets go straight into a fragmented-MP4 muxer, each freed once pushed; the
       ADTS bytes stay alive until the demuxer has been drained. */
    vorla_muxer* mp4 = SYM(vorla_muxer_create)();
    vorla_audio_track_config track = {0, VORLA_CODEC_AAC, {1, 48000}, 48000, 2, NULL, 0};
    check(SYM(vorla_muxer_add_audio_track)(mp4, &track) == 0 && SYM(vorla_muxer_begin)(mp4) == 0, "mp4 begin");
    vorla_packet p;
    uint8_t has = 0;
    int packets = 0;
    while (SYM(vorla_adts_demuxer_poll_packet)(demux, &p, &has) == 0 && has) {
        check(SYM(vorla_muxer_push_packet)(mp4, &p) == 0, "mp4 push");
        SYM(vorla_packet_free)(&p);
        ++packets;
    }
    check(packets > 0, "adts demux");
    SYM(vorla_buffer_free)(bytes, len);
    /* bytes and len are reused here for the MP4 output, after the ADTS buffer was freed. */
    check(SYM(vorla_muxer_flush)(mp4) == 0 && SYM(vorla_muxer_poll_bytes)(mp4, &bytes, &len) == 0 && len, "mp4");
    SYM(vorla_buffer_free)(bytes, len);
    SYM(vorla_muxer_close)(mp4);
    SYM(vorla_adts_demuxer_close)(demux);
}

static void opus_road(void) {
    vorla_audio_encode_config cfg;
    SYM(vorla_audio_encode_config_opus)(&cfg, 48000, 2, 1, 50);
    vorla_audio_encode_session* s = NULL;
    check(SYM(vorla_audio_encoder_open)(&cfg, &s) == 0, "opus open");
    /* Static, so zeroed: 960 stereo float frames of silence, 7680 bytes. */
    static float pcm[960 * 2];
    vorla_frame frame = {0, 960, 48000, 2, VORLA_SAMPLE_FORMAT_F32, (uint8_t*)pcm, sizeof pcm};
    check(SYM(vorla_audio_encode_session_push_pcm)(s, &frame) == 0, "opus push");
    SYM(vorla_audio_encode_session_close)(s);
}

static void video_road(void) {
    vorla_auto_video_encode_config cfg;
    SYM(vorla_auto_video_encode_config_h264)(&cfg, 64, 64, 1, 30);
    vorla_auto_encoder* encoder = NULL;
    vorla_encode_session* session = NULL;
    check(SYM(vorla_auto_encoder_open)(&cfg, &encoder) == 0, "encoder open");
    check(SYM(vorla_encode_session_open)(encoder, &session) == 0, "session open");
    /* NV12 at 64x64 is 4096 luma bytes plus 2048 interleaved chroma bytes; 128 everywhere gives a
       flat mid-gray picture. */
    static uint8_t nv12[64 * 64 * 3 / 2];
    memset(nv12, 128, sizeof nv12);
    vorla_video_frame frame = {0};
    frame.duration = 1;
    frame.width = frame.height = 64;
    frame.data = nv12;
    frame.len = sizeof nv12;
    check(SYM(vorla_encode_session_write_frame)(session, &frame) == 0, "write frame");
    uint8_t* file = NULL;
    size_t len = 0;
    check(SYM(vorla_encode_session_finish)(session, &file, &len) == 0 && len > 0, "finish");
    SYM(vorla_buffer_free)(file, len);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: load_probe LIBRARY\n");
        return 2;
    }
    /* Taken before dlopen, as the baseline the later stages are compared with. */
    report("before");
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    /* RTLD_NOW resolves every symbol during dlopen, so the timing covers relocation too;
       RTLD_LOCAL keeps the library's symbols out of the global scope. */
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    check(lib != NULL, dlerror());
    check(SYM(vorla_container_ffi_abi_version)() == VORLA_CONTAINER_ABI_VERSION, "version");
    clock_gettime(CLOCK_MONOTONIC, &t1);
    /* A negative nanosecond difference still comes out right: t0 = 1.9 s and t1 = 2.1 s give
       1000000 + (-800000000)/1000 = 200000 us. */
    printf("load_and_first_call_us %ld\n", (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000);
    report("loaded");
    container_road();
    report("container");
    opus_road();
    report("opus");
    video_road();
    report("video");
    return 0;
}
