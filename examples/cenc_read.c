/* Reading a protected MP4: the demuxer decrypts 'cenc' (AES-128-CTR)
 * samples with the key the host sets, as a player does after its licence
 * exchange. The example protects a small AAC track itself (four 16-byte
 * samples, one 8-byte IV each, the IVs in the sample table's 'senc'), then
 * reads it back in 1000-byte pushes and checks every sample against its
 * clear bytes.
 *
 *   cenc_read [OUT.mp4]    also writes the protected file there
 *
 * The keystream of each sample is AES-128(key, IV || 0): a packager
 * computes it; here it is written out so the example needs no cipher. */
#include <stdio.h>
#include <string.h>

#include "vorla/vorla.h"

static const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
static const uint8_t kKeystream[4][16] = {
    {0x13, 0x18, 0x9a, 0x6a, 0xe4, 0xab, 0x07, 0xae, 0x70, 0xa3, 0xaa, 0xbd, 0x30, 0xbe, 0x99, 0xde},
    {0xc7, 0x6e, 0x8f, 0xcf, 0x7a, 0xd0, 0xfe, 0x9b, 0x39, 0xe0, 0x83, 0x73, 0x9c, 0xbe, 0x26, 0xc2},
    {0x90, 0xcb, 0x45, 0x61, 0x1c, 0x31, 0x05, 0xc8, 0x46, 0x24, 0xb2, 0xac, 0x12, 0xcb, 0x5b, 0x74},
    {0x79, 0xd0, 0x78, 0x24, 0x01, 0x79, 0x9c, 0x8f, 0xd2, 0x51, 0x21, 0xe8, 0x69, 0xb5, 0xb5, 0x32}};

/* A file being written: bytes and the starts of the boxes still open. */
typedef struct file {
    uint8_t bytes[2048];
    size_t len, open[12];
    int depth;
} file;

static void put(file* f, const void* p, size_t n) { memcpy(f->bytes + f->len, p, n), f->len += n; }
static void zeros(file* f, size_t n) { memset(f->bytes + f->len, 0, n), f->len += n; }
static void u8(file* f, uint32_t v) { f->bytes[f->len++] = (uint8_t)v; }
static void u16(file* f, uint32_t v) { u8(f, v >> 8), u8(f, v); }
static void u32(file* f, uint32_t v) { u16(f, v >> 16), u16(f, v); }
static void box(file* f, const char* type) { f->open[f->depth++] = f->len, u32(f, 0), put(f, type, 4); }
static void full_box(file* f, const char* type, uint32_t flags) { box(f, type), u32(f, flags); }
static void end(file* f) {
    size_t start = f->open[--f->depth], len = f->len - start;
    for (int i = 0; i < 4; ++i) f->bytes[start + i] = (uint8_t)(len >> (24 - 8 * i));
}

/* ftyp, mdat (the protected samples), moov with one 'enca' track. */
static void write_protected(file* f, uint8_t clear[4][16]) {
    box(f, "ftyp"), put(f, "isom\0\0\0\1isomiso6mp41", 20), end(f);
    box(f, "mdat");
    const size_t data_offset = f->len;
    for (int s = 0; s < 4; ++s)
        for (int i = 0; i < 16; ++i) u8(f, clear[s][i] ^ kKeystream[s][i]);
    end(f);
    static const uint8_t matrix[36] = {0, 1, 0, 0, [16] = 0, 1, 0, 0, [32] = 0x40};
    box(f, "moov");
    full_box(f, "mvhd", 0), zeros(f, 8), u32(f, 48000), u32(f, 4096), u32(f, 0x10000), u16(f, 0x100);
    zeros(f, 10), put(f, matrix, 36), zeros(f, 24), u32(f, 2), end(f);
    box(f, "trak");
    full_box(f, "tkhd", 3), zeros(f, 8), u32(f, 1), zeros(f, 4), u32(f, 4096), zeros(f, 12), u16(f, 0x100);
    zeros(f, 2), put(f, matrix, 36), zeros(f, 8), end(f);
    box(f, "mdia");
    full_box(f, "mdhd", 0), zeros(f, 8), u32(f, 48000), u32(f, 4096), u16(f, 0x55c4), zeros(f, 2), end(f);
    full_box(f, "hdlr", 0), zeros(f, 4), put(f, "soun", 4), zeros(f, 13), end(f);
    box(f, "minf"), full_box(f, "smhd", 0), zeros(f, 4), end(f);
    box(f, "dinf"), full_box(f, "dref", 0), u32(f, 1), full_box(f, "url ", 1), end(f), end(f), end(f);
    box(f, "stbl"), full_box(f, "stsd", 0), u32(f, 1);
    box(f, "enca"), zeros(f, 6), u16(f, 1), zeros(f, 8), u16(f, 2), u16(f, 16), zeros(f, 4), u32(f, 48000u << 16);
    /* AAC-LC, 48 kHz, stereo: ES, decoder config and specific info. */
    static const uint8_t esds[] = {3, 25, 0, 1, 0, 4, 17, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 5, 2, 0x11, 0x90, 6, 1, 2};
    full_box(f, "esds", 0), put(f, esds, sizeof esds), end(f);
    box(f, "sinf"), box(f, "frma"), put(f, "mp4a", 4), end(f);
    full_box(f, "schm", 0), put(f, "cenc", 4), u32(f, 0x10000), end(f);
    box(f, "schi"), full_box(f, "tenc", 0), zeros(f, 2), u8(f, 1), u8(f, 8);
    put(f, "key-id-of-track", 16), end(f), end(f), end(f), end(f), end(f);
    full_box(f, "stts", 0), u32(f, 1), u32(f, 4), u32(f, 1024), end(f);
    full_box(f, "stsc", 0), u32(f, 1), u32(f, 1), u32(f, 4), u32(f, 1), end(f);
    full_box(f, "stsz", 0), u32(f, 16), u32(f, 4), end(f);
    full_box(f, "stco", 0), u32(f, 1), u32(f, (uint32_t)data_offset), end(f);
    full_box(f, "senc", 0), u32(f, 4);
    for (int s = 0; s < 4; ++s) zeros(f, 7), u8(f, s + 1);
    end(f), end(f), end(f), end(f), end(f), end(f);
}

int main(int argc, char** argv) {
    uint8_t clear[4][16];
    for (int s = 0; s < 4; ++s) memcpy(clear[s], "clear sample #0\n", 16), clear[s][14] = (uint8_t)('0' + s);
    static file f;
    write_protected(&f, clear);
    if (argc > 1) {
        FILE* out = fopen(argv[1], "wb");
        if (!out || fwrite(f.bytes, 1, f.len, out) != f.len || fclose(out) != 0) return 1;
    }

    vorla_demuxer* d = vorla_demuxer_create();
    if (!d || vorla_demuxer_set_decryption_key(d, kKey, sizeof kKey) != VORLA_OK) {
        vorla_demuxer_close(d);
        return 1;
    }
    int samples = 0, matching = 0;
    for (size_t off = 0; off < f.len; off += 1000) {
        size_t n = f.len - off < 1000 ? f.len - off : 1000;
        if (vorla_demuxer_push_bytes(d, f.bytes + off, n) != VORLA_OK) break;
        vorla_packet p;
        uint8_t has;
        while (vorla_demuxer_poll_packet(d, &p, &has) == VORLA_OK && has) {
            if (samples < 4 && !p.discard && p.len == 16 && memcmp(p.data, clear[samples], 16) == 0) ++matching;
            int shown = p.len < 15 ? (int)p.len : 15; /* the text of a clear sample, without its newline */
            printf("sample %d pts=%lld size=%zu: %.*s\n", samples++, (long long)p.pts, p.len, shown, (char*)p.data);
            vorla_packet_free(&p);
        }
    }
    vorla_stream_info s;
    if (vorla_demuxer_stream_count(d) == 1 && vorla_demuxer_stream_at(d, 0, &s) == VORLA_OK) {
        printf("stream: codec %u, %u Hz, %u channels\n", s.codec, s.sample_rate, s.channels);
        vorla_stream_info_free(&s);
    }
    vorla_demuxer_close(d);
    printf("decrypted %d of 4 samples\n", matching);
    return matching == 4 && samples == 4 ? 0 : 1;
}
