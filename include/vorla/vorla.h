/*
 * vorla: a push-driven media library behind a flat C interface.
 *
 * Conventions shared by every export:
 *  - Status-returning functions answer a u32 status, 0 for success. They
 *    check, in order: required pointers (1), the handle's poisoned flag (the
 *    family's poisoned status), argument contents (1), the handle's state.
 *    On failure nothing is written through the out-pointers.
 *  - A byte input is a (pointer, length) pair: NULL with length 0 is empty
 *    input; NULL with a non-zero length is status 1. Inputs are copied; the
 *    caller may reuse its buffer as soon as the call returns.
 *  - Every block handed out (packet payloads, codec configurations, muxer
 *    output) is a fresh malloc block owned by the caller until it is passed
 *    to the matching free function. An empty output is (NULL, 0).
 *  - Close and free functions accept NULL and then do nothing.
 *  - A handle whose call hit an internal fault is poisoned: that call
 *    answered the fault status, every later call answers the poisoned
 *    status, count queries answer 0, and close still releases it.
 *  - Container-family constructors return the new handle, or NULL when
 *    their arguments are refused or a fault was caught while building it.
 *  - Packet polls (`*_poll_packet(h, &packet, &has)`) answer 0 with has = 0
 *    when no packet is ready (packet untouched), or 0 with has = 1 and the
 *    packet filled (free it with vorla_packet_free). A stream that stops
 *    yielding packets is not an error: more pushed bytes may complete one.
 *  - Byte polls (`*_poll_bytes(h, &data, &len)`) hand out everything
 *    written since the last poll as one block (free with vorla_buffer_free),
 *    or (NULL, 0) when there is nothing new.
 *  - Muxers take timestamps in their container's own units and never
 *    rescale by the track's time base (MP4: ticks of the time base; WebM:
 *    milliseconds).
 *  - One thread uses one handle at a time; handles hold no locks.
 *
 * A demux loop (error handling shortened):
 * @code
 *   vorla_demuxer* d = vorla_demuxer_create_for_format(VORLA_FORMAT_MP4);
 *   uint8_t buf[65536], has;
 *   size_t n;
 *   vorla_packet p;
 *   while ((n = read_some(buf, sizeof buf)) > 0) {
 *       vorla_demuxer_push_bytes(d, buf, n);
 *       while (vorla_demuxer_poll_packet(d, &p, &has) == VORLA_OK && has) {
 *           use_packet(&p);   // p.track_id matches a vorla_demuxer_stream_at entry
 *           vorla_packet_free(&p);
 *       }
 *   }
 *   vorla_demuxer_close(d);
 * @endcode
 *
 * A mux loop:
 * @code
 *   vorla_muxer* m = vorla_muxer_create_for_format(VORLA_FORMAT_WEBM);
 *   vorla_muxer_add_video_track(m, &video_config);
 *   vorla_muxer_begin(m);
 *   uint8_t* out;
 *   size_t len;
 *   vorla_packet p;   // pts in milliseconds for WebM
 *   while (next_packet(&p)) {
 *       if (vorla_muxer_push_packet(m, &p) != VORLA_OK) break;
 *       vorla_muxer_poll_bytes(m, &out, &len);
 *       write_out(out, len);
 *       vorla_buffer_free(out, len);
 *   }
 *   vorla_muxer_flush(m);                  // the last fragment or Cluster
 *   vorla_muxer_poll_bytes(m, &out, &len);
 *   write_out(out, len);
 *   vorla_buffer_free(out, len);
 *   vorla_muxer_close(m);
 * @endcode
 */
#ifndef VORLA_VORLA_H
#define VORLA_VORLA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Records                                                             */
/* ------------------------------------------------------------------ */

/* Seconds per timestamp tick: num / den. */
typedef struct vorla_time_base {
    uint64_t time_base_num;
    uint32_t time_base_den;
} vorla_time_base;

/* Codec identifiers carried in the `codec` fields. */
enum {
    VORLA_CODEC_H264 = 0,
    VORLA_CODEC_HEVC = 1,
    VORLA_CODEC_AV1 = 2,
    VORLA_CODEC_VP9 = 3,
    VORLA_CODEC_AAC = 4,
    VORLA_CODEC_OPUS = 5,
    VORLA_CODEC_MP3 = 6,
    VORLA_CODEC_VORBIS = 7,
    VORLA_CODEC_MP4_KIND6 = 8,
    VORLA_CODEC_MP4_KIND7 = 9,
    VORLA_CODEC_PCM = 11,
    VORLA_CODEC_VP8 = 12,
    VORLA_CODEC_PRORES_PROXY = 13,
    VORLA_CODEC_PRORES_LT = 14,
    VORLA_CODEC_PRORES_422 = 15,
    VORLA_CODEC_PRORES_HQ = 16,
    VORLA_CODEC_PRORES_4444 = 17,
    VORLA_CODEC_PRORES_4444XQ = 18
};

/* One compressed access unit. Polled packets own `data` until
 * vorla_packet_free; pushed packets are read during the call only. */
typedef struct vorla_packet {
    uint32_t track_id;
    int64_t pts;
    int64_t dts;
    int64_t duration;
    uint8_t keyframe; /* 0 or 1 */
    uint8_t discard;  /* 0 or 1: decode but do not present */
    uint8_t* data;
    size_t len;
} vorla_packet;

/* One elementary stream. `codec_config` is owned by the caller until
 * vorla_stream_info_free; (NULL, 0) when the stream has none. */
typedef struct vorla_stream_info {
    uint32_t track_id;
    uint32_t codec;
    vorla_time_base time_base;
    uint8_t is_video;     /* 1 video, 0 audio */
    uint32_t width;       /* video only, 0 for audio */
    uint32_t height;      /* video only, 0 for audio */
    uint32_t sample_rate; /* audio only, 0 for video */
    uint16_t channels;    /* audio only, 0 for video */
    uint8_t* codec_config;
    size_t codec_config_len;
} vorla_stream_info;

/* Muxer track descriptions; read during the call only. */
typedef struct vorla_audio_track_config {
    uint32_t track_id;
    uint32_t codec;
    vorla_time_base time_base;
    uint32_t sample_rate;
    uint16_t channels;
    const uint8_t* codec_config; /* may be NULL when codec_config_len is 0 */
    size_t codec_config_len;
} vorla_audio_track_config;

typedef struct vorla_video_track_config {
    uint32_t track_id;
    uint32_t codec;
    vorla_time_base time_base;
    uint32_t width;
    uint32_t height;
    const uint8_t* codec_config; /* may be NULL when codec_config_len is 0 */
    size_t codec_config_len;
} vorla_video_track_config;

/* Raw audio or video frame of the pipeline and device families. */
typedef struct vorla_frame {
    int64_t pts;
    int64_t duration;
    uint32_t sample_rate; /* audio: samples per second; video: width */
    uint32_t channels;    /* audio: channel count (low 16 bits); video: height */
    uint32_t format;      /* audio 2 = interleaved f32; video 0 = NV12 */
    uint8_t* data;
    size_t len;
} vorla_frame;

/* Raw picture given to an encode session, or filled by desktop capture.
 * `data` and `len` lie where they lie in vorla_frame. */
typedef struct vorla_video_frame {
    int64_t pts;
    int64_t duration;
    uint32_t width;
    uint32_t height;
    uint32_t pixel_format;
    uint32_t storage; /* 1 = native surface, else CPU bytes in data/len */
    const uint8_t* data;
    size_t len;
    uint32_t surface_kind;
    uint64_t surface_handle;
    uint64_t surface_handle2;
    uint32_t surface_index;
    uint64_t surface_value;
} vorla_video_frame;

/* ------------------------------------------------------------------ */
/* Status codes                                                        */
/* ------------------------------------------------------------------ */

/* Container family (demuxers, muxers, per-format handles). */
enum {
    VORLA_OK = 0,                 /* success */
    VORLA_INVALID_ARGUMENT = 1,   /* a required pointer is NULL, a (NULL, n > 0)
                                   * byte pair, a bad key length or position */
    VORLA_WRONG_STATE = 2,        /* the handle's state or variant refuses the call */
    VORLA_DUPLICATE_TRACK = 3,    /* MP4 muxer: the track id is taken */
    VORLA_PACKET_REFUSED = 4,     /* MP4 muxer: no track with the packet's id;
                                   * ADTS muxer: a payload over 8184 bytes */
    VORLA_CONTAINER_ERROR = 5,    /* any other container error */
    VORLA_INTERNAL_FAULT = 7,     /* a fault was caught; the handle is poisoned */
    VORLA_POISONED = 8,           /* an earlier call faulted on this handle */
    VORLA_CODEC_NOT_ACCEPTED = 9, /* WebM muxer: the format does not carry the codec */
    VORLA_NO_SUCH_TRACK = 10      /* WebM muxer: no track with that id */
};

/* Pipeline family (encoders, decoders, sessions). */
enum {
    VORLA_PIPELINE_OK = 0,
    VORLA_PIPELINE_INVALID_ARGUMENT = 1,  /* a required pointer is NULL or an argument is invalid */
    VORLA_PIPELINE_POISONED = 2,          /* an earlier call faulted on this handle */
    VORLA_PIPELINE_NO_BACKEND = 3,        /* no backend for the request */
    VORLA_PIPELINE_UNSUPPORTED = 4,       /* the backend does not support the request */
    VORLA_PIPELINE_INVALID_INPUT = 5,     /* the input was refused */
    VORLA_PIPELINE_ENCODER_BACKEND = 6,   /* the encoder backend failed */
    VORLA_PIPELINE_ENCODER_CLOSED = 7,    /* the encoder was flushed: no more input */
    VORLA_PIPELINE_MUXER_ERROR_BASE = 8,  /* 8 + n: the session's muxer error n */
    VORLA_PIPELINE_SESSION_ERROR = 11,    /* any other session error */
    VORLA_PIPELINE_INTERNAL_FAULT = 12,   /* a fault was caught; the handle is poisoned */
    VORLA_PIPELINE_DECODER_BACKEND = 13,  /* the decoder backend failed */
    VORLA_PIPELINE_DECODER_CLOSED = 14    /* the decoder was flushed: no more input */
};

/* Device family (capture, GPU, hotplug). */
enum {
    VORLA_DEVICE_OK = 0,
    VORLA_DEVICE_INVALID_ARGUMENT = 1,        /* a required pointer is NULL or an argument is invalid */
    VORLA_DEVICE_POISONED = 2,                /* an earlier call faulted on this handle */
    VORLA_DEVICE_ERROR_BASE = 3,              /* 3 + n: device error n, for n = 0..6 */
    VORLA_DEVICE_INTERNAL_FAULT = 10,         /* a fault was caught */
    VORLA_DEVICE_CALLBACK_REGISTERED = 11,    /* a hotplug callback is already registered */
    VORLA_DEVICE_POLLED_WHILE_REGISTERED = 12, /* hotplug poll while a callback is registered */
    VORLA_DEVICE_ERROR_7 = 13                 /* device error 7 */
};

/* Interface versions this header describes (the version queries below
 * answer the library's). */
enum {
    VORLA_CONTAINER_ABI_VERSION = 7,
    VORLA_PIPELINE_ABI_VERSION = 6,
    VORLA_DEVICE_ABI_VERSION = 1
};

/* Format selectors of vorla_demuxer_create_for_format and
 * vorla_muxer_create_for_format; any value other than VORLA_FORMAT_WEBM
 * selects MP4. */
enum {
    VORLA_FORMAT_MP4 = 0,
    VORLA_FORMAT_WEBM = 1
};

/* ------------------------------------------------------------------ */
/* Versions and free functions                                         */
/* ------------------------------------------------------------------ */

uint32_t vorla_container_ffi_abi_version(void); /* VORLA_CONTAINER_ABI_VERSION */
uint32_t vorla_pipeline_ffi_abi_version(void);  /* VORLA_PIPELINE_ABI_VERSION */
uint32_t vorla_device_ffi_abi_version(void);    /* VORLA_DEVICE_ABI_VERSION */

/* Free the embedded block and set its pointer and length to NULL and 0;
 * the record itself stays the caller's. */
void vorla_packet_free(vorla_packet* packet);
void vorla_stream_info_free(vorla_stream_info* info);

/* Frees a block handed out through a (uint8_t**, size_t*) pair. */
void vorla_buffer_free(uint8_t* data, size_t len);
void vorla_pipeline_ffi_buffer_free(uint8_t* data, size_t len);

/* One function under six names; each takes a frame record whose data and
 * len it frees and clears (vorla_video_frame shares that layout). */
void vorla_audio_frame_free(vorla_frame* frame);
void vorla_camera_frame_free(vorla_frame* frame);
void vorla_decoded_audio_frame_free(vorla_frame* frame);
void vorla_decoded_video_frame_free(vorla_frame* frame);
void vorla_desktop_audio_frame_free(vorla_frame* frame);
void vorla_desktop_frame_free(vorla_frame* frame);

/* ------------------------------------------------------------------ */
/* ADTS (AAC in ADTS frames)                                           */
/* ------------------------------------------------------------------ */

typedef struct vorla_adts_demuxer vorla_adts_demuxer;
typedef struct vorla_adts_muxer vorla_adts_muxer;

/* NULL only when a fault was caught while building it. One AAC stream (track 0) appears once the first packet has
 * been polled; pts counts 1024 samples per frame. Malformed input is not
 * reported: the stream simply yields no further packets. */
vorla_adts_demuxer* vorla_adts_demuxer_create(void);
uint32_t vorla_adts_demuxer_push_bytes(vorla_adts_demuxer* h, const uint8_t* data, size_t len);
uint32_t vorla_adts_demuxer_poll_packet(vorla_adts_demuxer* h, vorla_packet* out, uint8_t* has);
size_t vorla_adts_demuxer_stream_count(vorla_adts_demuxer* h);
uint32_t vorla_adts_demuxer_stream_at(vorla_adts_demuxer* h, size_t position, vorla_stream_info* out);
void vorla_adts_demuxer_close(vorla_adts_demuxer* h);

/* NULL unless sample_rate is one of the thirteen ADTS rates. channels 1..6
 * map to themselves, 8 to channel configuration 7, 0 stays 0; 7 and
 * anything above 8 are refused with NULL. */
vorla_adts_muxer* vorla_adts_muxer_create(uint32_t sample_rate, uint32_t channels);
/* 4 for a payload longer than 8184 bytes (nothing written). */
uint32_t vorla_adts_muxer_push_packet(vorla_adts_muxer* h, const vorla_packet* packet);
/* Everything written since the last poll as one block (free with
 * vorla_buffer_free), or (NULL, 0). */
uint32_t vorla_adts_muxer_poll_bytes(vorla_adts_muxer* h, uint8_t** data, size_t* len);
uint32_t vorla_adts_muxer_flush(vorla_adts_muxer* h);
void vorla_adts_muxer_close(vorla_adts_muxer* h);

/* MP3 demuxer and Ogg muxer functions shared with ADTS. */
typedef struct vorla_mp3_demuxer vorla_mp3_demuxer;
typedef struct vorla_ogg_muxer vorla_ogg_muxer;
size_t vorla_mp3_demuxer_stream_count(vorla_mp3_demuxer* h);
uint32_t vorla_mp3_demuxer_stream_at(vorla_mp3_demuxer* h, size_t position, vorla_stream_info* out);
void vorla_mp3_demuxer_close(vorla_mp3_demuxer* h);
uint32_t vorla_ogg_muxer_flush(vorla_ogg_muxer* h);
void vorla_ogg_muxer_close(vorla_ogg_muxer* h);

/* ------------------------------------------------------------------ */
/* Generic demuxer (MP4, WebM)                                         */
/* ------------------------------------------------------------------ */

typedef struct vorla_demuxer vorla_demuxer;

/* The MP4 demuxer (progressive or fragmented, with 'cenc' decryption).
 * NULL only when a fault was caught while building it. */
vorla_demuxer* vorla_demuxer_create(void);
/* VORLA_FORMAT_WEBM builds the WebM demuxer; every other value the MP4
 * demuxer. The format is never detected from the data. NULL only when a
 * fault was caught while building it. */
vorla_demuxer* vorla_demuxer_create_for_format(uint32_t format);
/* Answers 0 whatever the bytes hold: malformed input yields fewer packets
 * or none. MP4 packets come out track after track for progressive files;
 * timestamps count ticks of the stream's time base. */
uint32_t vorla_demuxer_push_bytes(vorla_demuxer* h, const uint8_t* data, size_t len);
uint32_t vorla_demuxer_poll_packet(vorla_demuxer* h, vorla_packet* out, uint8_t* has);
/* Streams known so far: MP4 streams appear once the movie box is read
 * (audio streams carry sample_rate and channels 0); WebM streams as each
 * TrackEntry ends, the list being rebuilt after every push. */
size_t vorla_demuxer_stream_count(vorla_demuxer* h);
/* 1 when position is not below the stream count. */
uint32_t vorla_demuxer_stream_at(vorla_demuxer* h, size_t position, vorla_stream_info* out);
/* One 16-byte AES-128 key for every protected track; 1 for a NULL key or a
 * length other than 16, 2 on a WebM demuxer. Affects only samples that
 * become packets afterwards; a protected sample that cannot be decrypted
 * comes out with discard 1. */
uint32_t vorla_demuxer_set_decryption_key(vorla_demuxer* h, const uint8_t* key, size_t key_len);
/* Wipes the key; 2 on a WebM demuxer. */
uint32_t vorla_demuxer_clear_decryption_key(vorla_demuxer* h);
void vorla_demuxer_close(vorla_demuxer* h);

/* ------------------------------------------------------------------ */
/* Generic muxer (fragmented MP4, or WebM)                             */
/* ------------------------------------------------------------------ */

typedef struct vorla_muxer vorla_muxer;

/* A muxer starts as a builder: tracks are added, then vorla_muxer_begin turns
 * it into a writer that takes packets and hands out bytes. Tracks after
 * begin, a second begin, and push/poll/flush before begin answer 2.
 *
 * MP4: fragments of one track each, cut at every video keyframe and after
 * `batch` samples (30 by default); H.264 Annex B payloads are written with
 * 4-byte lengths (length-prefixed payloads pass unchanged), ADTS headers are
 * stripped from AAC. The init segment is written with the first packet, so a
 * poll right after begin hands out nothing. Timestamps are ticks of
 * 1/time_base_den. Add-track answers 3 for a track id already present and 9
 * for a codec MP4 does not carry here (MP3, Vorbis, 8, 9, 10, PCM, VP8);
 * push answers 4 for an unknown track id. Output between calls holds whole
 * boxes only. Nothing is flushed at close.
 *
 * WebM (live style): begin writes the EBML header, a Segment of unknown
 * size, Info (TimecodeScale 1000000) and Tracks, so a poll right after
 * begin hands out the header. Packets go into SimpleBlocks with their pts
 * written as milliseconds (dts, duration and discard are not used); a
 * Cluster holds up to 32 blocks whose pts lie within -32768..32767 ms of its
 * timecode, and the open Cluster is held until it closes: by the 33rd
 * block, a pts out of that range, or flush. Flush does not end the stream;
 * later pushes open new Clusters. Add-track answers 9 for a codec WebM does
 * not carry here (only AV1, VP9, VP8, AAC, Opus and Vorbis are), 5 for
 * track id 0 or one already added; push answers 10 for a track id never
 * added and 5 for a pts below -32768. Nothing is flushed at close.
 *
 * NULL only when a fault was caught while building the muxer. */
vorla_muxer* vorla_muxer_create(void);
vorla_muxer* vorla_muxer_create_with_fragment_batch(uint64_t batch); /* 0 acts as 1 */
/* VORLA_FORMAT_WEBM builds a WebM muxer, every other value an MP4 muxer. */
vorla_muxer* vorla_muxer_create_for_format(uint32_t format);
uint32_t vorla_muxer_add_audio_track(vorla_muxer* h, const vorla_audio_track_config* config);
uint32_t vorla_muxer_add_video_track(vorla_muxer* h, const vorla_video_track_config* config);
uint32_t vorla_muxer_begin(vorla_muxer* h);
uint32_t vorla_muxer_push_packet(vorla_muxer* h, const vorla_packet* packet);
/* Everything written since the last poll as one block (free with
 * vorla_buffer_free), or (NULL, 0). */
uint32_t vorla_muxer_poll_bytes(vorla_muxer* h, uint8_t** data, size_t* len);
/* MP4: writes every pending fragment; WebM: closes the open Cluster. The
 * next poll hands them out. */
uint32_t vorla_muxer_flush(vorla_muxer* h);
void vorla_muxer_close(vorla_muxer* h);

/* ------------------------------------------------------------------ */
/* MP3 (MPEG-1/2/2.5 Layer III frames)                                 */
/* ------------------------------------------------------------------ */

/* The demuxer reads a plain sequence of Layer III frames. It does not skip
 * ID3 tags and never resynchronises: when the front of its input is not a
 * Layer III frame header (an ID3 tag, garbage, another layer) it yields no
 * packet from then on and drops whatever is pushed afterwards. Xing, Info
 * and LAME frames are delivered as ordinary packets. Its stream queries and
 * close are vorla_mp3_demuxer_stream_count/_stream_at/_close above (shared
 * with the ADTS demuxer). */

/* Never NULL. */
vorla_mp3_demuxer* vorla_mp3_demuxer_create(void);
/* Copies the bytes in; nothing is parsed here. 0, or 1 for (NULL, len > 0). */
uint32_t vorla_mp3_demuxer_push_bytes(vorla_mp3_demuxer* h, const uint8_t* data, size_t len);
/* One packet per whole frame: the body without header and CRC, track 0,
 * pts = dts counting samples (1152 per MPEG-1 frame, 576 otherwise) in
 * ticks of 1/the first frame's rate, duration the frame's samples,
 * keyframe 1. The one stream (codec MP3, channels 1 for single channel and
 * 2 otherwise, the first frame's rate) appears with the first packet. */
uint32_t vorla_mp3_demuxer_poll_packet(vorla_mp3_demuxer* h, vorla_packet* out, uint8_t* has);

typedef struct vorla_mp3_muxer vorla_mp3_muxer;

typedef struct vorla_mp3_muxer_config {
    uint32_t version;      /* 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5 */
    uint16_t bitrate_kbps; /* from the version's Layer III bitrate list */
    uint32_t sample_rate;  /* from the version's three rates */
    uint32_t channel_mode; /* 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel */
} vorla_mp3_muxer_config;

/* NULL for a NULL config, a version above 2, a channel mode above 3, or a
 * bitrate or rate the version does not have. */
vorla_mp3_muxer* vorla_mp3_muxer_create(const vorla_mp3_muxer_config* config);
/* Writes one frame: a 4-byte header (no CRC, mode extension 0, the padding
 * bit from `padded`, 0 or 1) and the body, handed out as one block of
 * exactly its length (free with vorla_buffer_free). The body must be
 * floor(K * bitrate / rate) + padded - 4 bytes (K 144000 for MPEG-1, 72000
 * otherwise), else 4 and nothing is written. Nothing is kept between calls. */
uint32_t vorla_mp3_muxer_write_frame(vorla_mp3_muxer* h, const uint8_t* data, size_t len,
                                     uint8_t padded, uint8_t** out, size_t* out_len);
void vorla_mp3_muxer_close(vorla_mp3_muxer* h);

/* ------------------------------------------------------------------ */
/* WAV (integer PCM and IEEE float)                                    */
/* ------------------------------------------------------------------ */

typedef struct vorla_wav_muxer vorla_wav_muxer;

typedef struct vorla_wav_format {
    uint32_t sample_format; /* 0 integer PCM (tag 1), 1 IEEE float (tag 3) */
    uint16_t channels;
    uint32_t sample_rate;
    uint16_t bits_per_sample;
} vorla_wav_format;

/* Integer PCM. Never NULL; no value is checked. */
vorla_wav_muxer* vorla_wav_muxer_create(uint32_t sample_rate, uint16_t channels,
                                        uint16_t bits_per_sample);
/* NULL for a NULL record or a sample_format other than 0 and 1. */
vorla_wav_muxer* vorla_wav_muxer_create_with_format(const vorla_wav_format* format);
/* Appends the payload (only the payload is used; any length). 2 once
 * finished. */
uint32_t vorla_wav_muxer_push_packet(vorla_wav_muxer* h, const vorla_packet* packet);
/* Hands out the whole file as one block (free with vorla_buffer_free): a
 * 44-byte header, every pushed byte, and a zero pad byte when their count
 * is odd. The data size saturates at 0xFFFFFFFF, and so does the RIFF size
 * (36 + data + pad byte). 2 when already finished; the handle must still be
 * closed. */
uint32_t vorla_wav_muxer_finish(vorla_wav_muxer* h, uint8_t** data, size_t* len);
/* Bytes pushed and not finished are lost. */
void vorla_wav_muxer_close(vorla_wav_muxer* h);

/* Parses a whole RIFF/WAVE file held in memory (read, not kept). Fills one
 * PCM stream (track 0, time base 1/rate, no codec config) and one packet
 * with the last "data" chunk's bytes (cut at the end of the input), pts 0,
 * duration = bytes / block align. 5 (both records untouched) when it is no
 * RIFF/WAVE file, has no "fmt " chunk, a "fmt " shorter than 16 bytes, a
 * format tag other than 1 and 3 (WAVE_FORMAT_EXTENSIBLE included) or a
 * sample rate of 0. Free the results with vorla_stream_info_free and
 * vorla_packet_free. */
uint32_t vorla_wav_parse(const uint8_t* data, size_t len, vorla_stream_info* out_info,
                         vorla_packet* out_packet);

/* ------------------------------------------------------------------ */
/* FLV (H.264, AAC and MP3 tags)                                       */
/* ------------------------------------------------------------------ */

typedef struct vorla_flv_demuxer vorla_flv_demuxer;
typedef struct vorla_flv_muxer vorla_flv_muxer;

/* Never NULL. Packets: track 0 H.264 (AVC tags; the payload as the tag
 * carries it, length-prefixed; pts = dts + CompositionTime), track 1 AAC or
 * MP3 (pts = dts); times in milliseconds, duration 0. Script data, other
 * codecs and unknown packet types are skipped. A bad signature or tag type
 * is not reported: no packet is returned from then on and bytes pushed
 * afterwards are dropped. */
vorla_flv_demuxer* vorla_flv_demuxer_create(void);
/* Copies the bytes in; nothing is parsed here. */
uint32_t vorla_flv_demuxer_push_bytes(vorla_flv_demuxer* h, const uint8_t* data, size_t len);
uint32_t vorla_flv_demuxer_poll_packet(vorla_flv_demuxer* h, vorla_packet* out, uint8_t* has);
/* Streams in the order first met (0, 1 or 2): time base 1/1000, sizes,
 * rates and channels 0, the codec config of the first sequence header read
 * before the stream appeared (avcC or AudioSpecificConfig), else none. */
size_t vorla_flv_demuxer_stream_count(vorla_flv_demuxer* h);
uint32_t vorla_flv_demuxer_stream_at(vorla_flv_demuxer* h, size_t position, vorla_stream_info* out);
void vorla_flv_demuxer_close(vorla_flv_demuxer* h);

/* Never NULL. Usual order: tracks, header, packets. */
vorla_flv_muxer* vorla_flv_muxer_create(void);
/* Only the codec and codec config are used. 9 for audio other than AAC or
 * MP3 and video other than H.264; 1 for a codec value outside 0..18 (or
 * 10). Adding again replaces the track, whose next packet then carries a
 * sequence header again. */
uint32_t vorla_flv_muxer_add_audio_track(vorla_flv_muxer* h, const vorla_audio_track_config* config);
uint32_t vorla_flv_muxer_add_video_track(vorla_flv_muxer* h, const vorla_video_track_config* config);
/* Hands out the 13-byte file header (free with vorla_buffer_free). The two
 * flags (0 or 1) are the TypeFlags bits; every call writes a header. */
uint32_t vorla_flv_muxer_write_header(vorla_flv_muxer* h, uint8_t has_audio, uint8_t has_video,
                                      uint8_t** out, size_t* out_len);
/* track_id 0 video, 1 audio; dts (milliseconds, 0 when outside
 * 0..0xFFFFFFFF) is the tag timestamp, pts - dts the CompositionTime
 * (clamped to -8388608..8388607), keyframe the frame type; payloads are
 * written unchanged. Hands out this call's tags as one block: the AVC or
 * AAC sequence header tag first when the track has not had one, then the
 * frame tag. 5 before any header or for a tag body over 0xFFFFFF bytes, 10
 * for a track not added or a track_id other than 0 and 1; on an error
 * nothing is handed out and a due sequence header stays due. */
uint32_t vorla_flv_muxer_push_packet(vorla_flv_muxer* h, const vorla_packet* packet,
                                     uint8_t** out, size_t* out_len);
void vorla_flv_muxer_close(vorla_flv_muxer* h);
/* Pipeline (encoders, decoders, sessions)                             */
/* ------------------------------------------------------------------ */

/* Pipeline-family conventions, where they differ from the container family:
 *  - Constructors take their input and a `T** out` last and answer a status.
 *    A NULL input or out is 1 and *out stays untouched; otherwise *out is set
 *    to NULL first and receives the handle only with status 0.
 *  - A caught internal fault answers 12. It poisons the encode session, the
 *    video decode session and the audio decode session (every later call but
 *    close answers 2); the auto encoder and the audio encode session carry no
 *    flag and stay usable.
 *  - Configuration constructors (`*_config_*`) write every field of the
 *    caller's record and return the same pointer; they check nothing.
 *  - Close functions accept NULL and free the handle whatever its state. */

/* Pipeline handles, each held by the caller from its constructor to its
 * close function. */
typedef struct vorla_auto_encoder vorla_auto_encoder;                 /* a video encoder */
typedef struct vorla_audio_encode_session vorla_audio_encode_session; /* an audio encoder */
typedef struct vorla_encode_session vorla_encode_session;             /* encoder + MP4 muxer */
typedef struct vorla_decode_session vorla_decode_session;             /* a video decoder */
typedef struct vorla_audio_decode_session vorla_audio_decode_session; /* an Opus decoder */


/* vorla_frame.format for audio: interleaved 32-bit float samples. */
enum { VORLA_SAMPLE_FORMAT_F32 = 2 };

/* An encoded packet of the audio encode session. `data` is a fresh block
 * owned by the caller until vorla_pipeline_ffi_packet_free; NULL when empty. */
typedef struct vorla_pipeline_ffi_packet {
    int64_t pts;
    int64_t dts;
    int64_t duration;
    uint8_t keyframe; /* 0 or 1 */
    uint8_t discard;  /* 0 or 1 */
    uint8_t* data;
    size_t len;
} vorla_pipeline_ffi_packet;

/* The audio encode session's stream description. `config` (the codec
 * configuration) is a fresh block owned by the caller until
 * vorla_pipeline_ffi_stream_info_free; NULL when empty. `data`/`len` of
 * vorla_pipeline_ffi_packet and `config`/`config_len` lie at the same place. */
typedef struct vorla_pipeline_ffi_stream_info {
    uint32_t codec;
    uint32_t stream_tag; /* 11 in every record a successful call fills */
    vorla_time_base time_base;
    uint32_t sample_rate;
    uint16_t channels;
    uint8_t* config;
    size_t config_len;
} vorla_pipeline_ffi_stream_info;

/* Video encoder configuration (filled by vorla_auto_video_encode_config_*). */
typedef struct vorla_auto_video_encode_config {
    uint32_t codec; /* only the low byte is taken */
    uint32_t width;
    uint32_t height;
    vorla_time_base time_base; /* of the frames' timestamps */
    uint32_t bitrate;          /* average bits per second; 0 = not set */
    uint8_t option_flag;       /* must be 0 */
    uint32_t device_kind;      /* 0 none; 1..4 device_handle; 5 device_value */
    uint64_t device_handle;
    uint64_t device_value;
    uint32_t keyframe_interval; /* largest key-frame distance in frames */
    uint8_t reserved_flag;      /* carried, read by nothing */
    uint32_t reserved_a;
    uint32_t reserved_b;
} vorla_auto_video_encode_config;

/* Video decoder configuration (filled by vorla_auto_video_decode_config_new). */
typedef struct vorla_auto_video_decode_config {
    uint32_t codec; /* only the low byte is taken */
    uint32_t width;
    uint32_t height;
    vorla_time_base time_base; /* of the packets' timestamps */
    uint32_t option_flag;      /* low byte must be 0 */
    const uint8_t* config;     /* avcC, hvcC, av1C or vpcC body */
    size_t config_len;
} vorla_auto_video_decode_config;

/* Audio encoder configuration (filled by vorla_audio_encode_config_aac or
 * vorla_audio_encode_config_opus). `fraction` is, for AAC, the time base of
 * the packet timestamps; for Opus, the duration of one encoded frame in
 * seconds. */
typedef struct vorla_audio_encode_config {
    uint32_t codec; /* 4 AAC or 5 Opus */
    uint32_t sample_rate;
    uint16_t channels;
    uint32_t sample_format; /* must be 2 */
    vorla_time_base fraction;
    uint32_t bitrate; /* bits per second; 0 = the backend's default */
} vorla_audio_encode_config;

/* Audio decoder configuration (filled by vorla_audio_decode_config_opus).
 * `fraction`: the longest frame duration the decoder must hold, in seconds. */
typedef struct vorla_audio_decode_config {
    uint32_t codec; /* must be 5 (Opus) */
    uint32_t sample_rate;
    uint16_t channels;
    vorla_time_base fraction;
} vorla_audio_decode_config;

/* Frees the block of a vorla_pipeline_ffi_packet (or, under the second name,
 * the config block of a vorla_pipeline_ffi_stream_info) when both pointer
 * and length are non-zero, then sets both to 0. NULL: nothing. */
void vorla_pipeline_ffi_packet_free(vorla_pipeline_ffi_packet* packet);
void vorla_pipeline_ffi_stream_info_free(vorla_pipeline_ffi_stream_info* info);

/* One function under two names: destroys the encoder (queued packets are
 * discarded) and frees the handle. NULL: nothing. */
void vorla_audio_encode_session_close(vorla_audio_encode_session* h);
void vorla_auto_encoder_close(vorla_auto_encoder* h);

/* ------------------------------------------------------------------ */
/* Auto encoder and encode session                                     */
/* ------------------------------------------------------------------ */

/* Configuration constructors: write every field of *cfg and return cfg.
 * Defaults: bitrate 0 (the encoder's own rate control), option_flag 0, no
 * device, keyframe_interval 1 (every frame a key frame), reserved fields 0.
 * `codec` (the _new form) is a CodecId; only its low byte is taken. */
vorla_auto_video_encode_config* vorla_auto_video_encode_config_h264(
    vorla_auto_video_encode_config* cfg, uint32_t width, uint32_t height, uint64_t time_base_num,
    uint32_t time_base_den);
vorla_auto_video_encode_config* vorla_auto_video_encode_config_new(
    vorla_auto_video_encode_config* cfg, uint32_t codec, uint32_t width, uint32_t height,
    uint64_t time_base_num, uint32_t time_base_den);

/* Opens a video encoder (H.264, HEVC or one of the six ProRes codecs) for
 * frames of cfg's size and time base. device_kind above 5: 1. Codec errors:
 * 4 unsupported codec or option_flag set, 5 width, height or time base
 * denominator 0, 6 the platform encoder could not be set up. On 0, *out
 * belongs to the caller until vorla_auto_encoder_close or
 * vorla_encode_session_open. */
uint32_t vorla_auto_encoder_open(const vorla_auto_video_encode_config* cfg, vorla_auto_encoder** out);

/* Joins the encoder with an in-memory fragmented-MP4 writer holding one
 * video track. A NULL argument: 1, and the encoder stays the caller's.
 * Otherwise the call takes the encoder whatever its status (0, 8 + n for a
 * refused track, 12): the handle is gone afterwards and must not be closed.
 * On 0, *out is the session, the caller's until finish or close. */
uint32_t vorla_encode_session_open(vorla_auto_encoder* encoder, vorla_encode_session** out);

/* Encodes one frame and moves every packet that is ready into the file.
 * CPU frames (storage != 1) carry NV12 bytes in data/len, at least
 * width * height * 3 / 2 of them; the bytes are copied. A positive duration
 * becomes the sample's duration in the file. Native surfaces (storage 1):
 * surface_kind above 6 or a required handle of 0 is 1; only kind 3 (a
 * CVPixelBuffer) is encoded, others answer 4. Statuses: 2 poisoned, 5 frame
 * of another size or too short, 6 encoder failure, 7 after finish began,
 * 8 + n muxer error n, 12 fault (the session is poisoned). The session
 * stays usable after every status but 12. */
uint32_t vorla_encode_session_write_frame(vorla_encode_session* s, const vorla_video_frame* frame);

/* Changes nothing: the encoder keeps the rate it was opened with (4). */
uint32_t vorla_encode_session_set_bitrate(vorla_encode_session* s, uint32_t bitrate);

/* Flushes the encoder and the writer and hands out the whole MP4 file as
 * one block, freed with vorla_buffer_free; (NULL, 0) when no frame was
 * encoded. A NULL argument: 1, and the session stays the caller's.
 * Otherwise the session is consumed whatever the status (a poisoned one
 * answers 2); on a status other than 0 *data and *len are left untouched.
 * Timestamps of a time base num/den are written in units of 1/den. */
uint32_t vorla_encode_session_finish(vorla_encode_session* s, uint8_t** data, size_t* len);

/* Discards the session: no flush, nothing handed out. NULL: nothing. */
void vorla_encode_session_close(vorla_encode_session* s);

/* ------------------------------------------------------------------ */
/* Video decode session                                                */
/* ------------------------------------------------------------------ */

/* Writes every field of *cfg (option_flag 0) and returns cfg. `config` (an
 * avcC or hvcC body for H.264 / HEVC, av1C or vpcC for AV1 / VP9, ignored
 * for ProRes) is not copied: it must stay valid until
 * vorla_decode_session_open has returned. `codec` is a CodecId; only its low
 * byte is taken. */
vorla_auto_video_decode_config* vorla_auto_video_decode_config_new(
    vorla_auto_video_decode_config* cfg, uint32_t codec, uint32_t width, uint32_t height,
    uint64_t time_base_num, uint32_t time_base_den, const uint8_t* config, size_t config_len);

/* Opens a video decoder for H.264, HEVC, AV1, VP9 or one of the six ProRes
 * codecs. config NULL with a non-zero config_len: 1. Codec errors: 4 codec
 * not decodable here (audio, VP8), option_flag set, an avcC with other than
 * one SPS and one PPS or a NAL length size other than 4, AV1 / VP9 without
 * config; 5 time base denominator 0, a configuration that does not parse,
 * AV1 / VP9 / ProRes with width or height 0; 13 the platform decoder could
 * not be set up. H.264 and HEVC may open without config: the decoder then
 * starts at the first Annex B packet carrying parameter sets. On 0, *out
 * belongs to the caller until vorla_decode_session_close. */
uint32_t vorla_decode_session_open(const vorla_auto_video_decode_config* cfg, vorla_decode_session** out);

/* Decodes one packet (its bytes are copied). H.264 / HEVC payloads may be
 * length-prefixed (as MP4 and WebM demuxers give them) or Annex B. A packet
 * with `discard` 1 is decoded as a reference and yields no picture.
 * Statuses: 2 poisoned, 5 empty payload or (before the decoder started) no
 * parameter sets, 13 platform failure, 14 after flush, 12 fault (the session
 * is poisoned). A picture that fails to decode is dropped without a status.
 * Pictures come out in presentation order, possibly some packets later. */
uint32_t vorla_decode_session_push_packet(vorla_decode_session* s, const vorla_packet* packet);

/* Takes the next decoded picture: *has 1 and *out filled with pts,
 * duration, width (sample_rate), height (channels), format 0 (NV12) and
 * data/len, width * (height + height / 2) bytes of packed NV12 (luma rows
 * then interleaved CbCr rows, each exactly width bytes), freed with
 * vorla_decoded_video_frame_free; or *has 0 and *out untouched when none is
 * ready. Statuses: 1 NULL argument (nothing is taken), 2 poisoned, 12 fault. */
uint32_t vorla_decode_session_poll_frame(vorla_decode_session* s, vorla_frame* out, uint8_t* has);

/* Ends the input: when it returns 0, every picture of the packets pushed so
 * far is queued for polling. Later pushes answer 14; a second flush
 * answers 0. 13: the platform's wait failed. */
uint32_t vorla_decode_session_flush(vorla_decode_session* s);

/* Ends the platform session and frees the handle; pictures not polled are
 * discarded. NULL: nothing. */
void vorla_decode_session_close(vorla_decode_session* s);

#ifdef __cplusplus
}
#endif

#endif /* VORLA_VORLA_H */
