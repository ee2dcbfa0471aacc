/*
 * vorla: a push-driven media library behind a flat C interface.
 *
 * Conventions shared by every export:
 *  - Status-returning functions answer a u32 status of their family, named
 *    by its constants below: VORLA_* for containers, VORLA_PIPELINE_* for
 *    encoders, decoders and sessions, VORLA_DEVICE_* for devices. The
 *    families reuse numbers with other meanings; success is 0 in all three
 *    (VORLA_OK, VORLA_PIPELINE_OK, VORLA_DEVICE_OK). They check, in order:
 *    required pointers (the family's invalid-argument status), the handle's
 *    poisoned flag (the family's poisoned status), argument contents (the
 *    invalid-argument status again), the handle's state. On failure nothing
 *    is written through the out-pointers.
 *  - A byte input is a (pointer, length) pair: NULL with length 0 is empty
 *    input; NULL with a non-zero length is the family's invalid-argument
 *    status. Inputs are copied; the caller may reuse its buffer as soon as
 *    the call returns. A length of more than 2^63 - 1 bytes (in records as
 *    well as arguments) is no buffer at all: the call answers the family's
 *    internal-fault status, as for any caught fault. Running out of memory
 *    ends the process.
 *  - Every block handed out (packet payloads, codec configurations, muxer
 *    output) is a fresh malloc block owned by the caller until it is passed
 *    to the matching free function. An empty output is (NULL, 0).
 *  - Close and free functions accept NULL and then do nothing.
 *  - A handle whose call hit an internal fault is poisoned: that call
 *    answered the family's internal-fault status, every later call answers
 *    its poisoned status, count queries answer 0, and close still releases
 *    it. Each caught fault is reported in one line on standard error: the
 *    thread, the source position and the message.
 *  - Container-family constructors return the new handle, or NULL when
 *    their arguments are refused or a fault was caught while building it.
 *  - Packet polls (`*_poll_packet(h, &packet, &has)`) answer VORLA_OK with
 *    has = 0 when no packet is ready (packet untouched), or VORLA_OK with
 *    has = 1 and the packet filled (free it with vorla_packet_free). A
 *    stream that stops yielding packets is not an error: more pushed bytes
 *    may complete one.
 *  - Byte polls (`*_poll_bytes(h, &data, &len)`) hand out everything
 *    written since the last poll as one block (free with vorla_buffer_free),
 *    or (NULL, 0) when there is nothing new.
 *  - Muxers take timestamps in their container's own units and never
 *    rescale by the track's time base (MP4: ticks of the time base; WebM:
 *    milliseconds).
 *  - One thread uses one handle at a time; handles hold no locks.
 *  - Loading the library runs none of its code and brings only libcrypto,
 *    libopus and the C++ runtime with it. The codec libraries behind the
 *    video encoders and decoders and the AAC encoder (libavcodec,
 *    libavutil, libswscale) are loaded once, by the first such backend a
 *    process opens, and stay loaded; where they cannot be, that open
 *    answers VORLA_PIPELINE_NO_BACKEND after one line on standard error
 *    naming the library, and so does every later one. Containers and the
 *    Opus sessions never need them.
 *  - Diagnostics: the video encoder and decoder write their diagnostic
 *    lines (set-up failures, the configuration a decoder was given) to
 *    standard error, prefixed "vorla: " (encoder) or "vorla-decode: "
 *    (decoder), and append each to /tmp/vorla-videotoolbox-debug.log (the
 *    decoder's prefixed "decode: "), a file created with mode 0600 and
 *    written only while it is a regular file of the process's user. Caught
 *    faults are reported on standard error alone.
 *
 * Track ids. A packet's track_id names the stream it belongs to, as
 * vorla_stream_info.track_id does; each format fixes how it relates to the
 * file:
 *  - MP4 (vorla_demuxer): track_id is the file's tkhd track_ID - 1, so the
 *    first track of a usual file is 0 (a track_ID of 0 also gives 0);
 *    fragments are matched through their tfhd track_ID the same way. The MP4
 *    muxer (vorla_muxer, the encode session) writes track_ID = track_id + 1
 *    (0xFFFFFFFF stays 0xFFFFFFFF): two tracks whose track_IDs coincide are
 *    a duplicate track. The encode session's one track is track_ID 1.
 *  - WebM (vorla_demuxer, vorla_muxer): track_id is the TrackNumber, unchanged
 *    (above 0xFFFFFFFF read as 0xFFFFFFFF); the muxer refuses 0.
 *  - FLV: 0 for the video (H.264) stream, 1 for the audio stream, in both
 *    directions.
 *  - MPEG-TS: the PID, in both directions (the muxer takes it as `pid`).
 *  - Ogg, MP3, ADTS, WAV: one stream, track_id 0; their muxers ignore a
 *    pushed packet's track_id.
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
    uint32_t track_id; /* see "Track ids" above */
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
    uint32_t track_id; /* see "Track ids" above */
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
    VORLA_PACKET_REFUSED = 4,     /* MP4 muxer: no track with the packet's id,
                                   * or no media bytes; ADTS muxer: a payload
                                   * over 8184 bytes; MP3 muxer: a body of the
                                   * wrong length */
    VORLA_CONTAINER_ERROR = 5,    /* any other container error */
    VORLA_INTERNAL_FAULT = 7,     /* a fault was caught; the handle is poisoned */
    VORLA_POISONED = 8,           /* an earlier call faulted on this handle */
    VORLA_CODEC_NOT_ACCEPTED = 9, /* MP4, WebM, FLV muxers: the format does not
                                   * carry the codec */
    VORLA_NO_SUCH_TRACK = 10      /* WebM, FLV muxers: no track with that id;
                                   * MPEG-TS muxer: no stream on that PID */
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
    VORLA_PIPELINE_MUXER_ERROR_BASE = 8,  /* + n: the encode session's MP4 writer
                                           * refused with n (0 track taken,
                                           * 1 no such track, 2 codec not
                                           * carried) */
    VORLA_PIPELINE_SESSION_ERROR = 11,    /* stream description not audio; device error 7 */
    VORLA_PIPELINE_NOT_AUDIO = 11,        /* the audio encode session's stream is not audio */
    VORLA_PIPELINE_INTERNAL_FAULT = 12,   /* a fault was caught; the handle is poisoned */
    VORLA_PIPELINE_DECODER_BACKEND = 13,  /* the decoder backend failed */
    VORLA_PIPELINE_DECODER_CLOSED = 14    /* the decoder was flushed: no more input */
};

/* Device family (capture, GPU, hotplug). */
enum {
    VORLA_DEVICE_OK = 0,
    VORLA_DEVICE_INVALID_ARGUMENT = 1,        /* a required pointer is NULL or an argument is invalid */
    VORLA_DEVICE_POISONED = 2,                /* an earlier call faulted on this handle */
    VORLA_DEVICE_ERROR_BASE = 3,              /* + n: device error n, for n = 0..6:
                                               * 0 unsupported, 1 no backend,
                                               * 2 invalid input, 3 backend
                                               * failure, 4 closed, 5 and 6
                                               * unnamed */
    VORLA_DEVICE_INTERNAL_FAULT = 10,         /* a fault was caught */
    VORLA_DEVICE_CALLBACK_REGISTERED = 11,    /* a hotplug callback is already registered */
    VORLA_DEVICE_POLLED_WHILE_REGISTERED = 12, /* hotplug poll while a callback is registered */
    VORLA_DEVICE_ERROR_7 = 13                 /* device error 7 (unnamed) */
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

/* NULL only when a fault was caught while building it. The frames may
 * follow one ID3v2 tag at the very start of the stream (as in HLS
 * packed-audio segments), passed over by the size its header declares, as
 * the MP3 demuxer does. One AAC stream appears once the first packet has
 * been polled; pts counts 1024 samples per raw data block of each frame (one
 * block in almost every stream). Malformed input is not reported: the
 * stream simply yields no further packets. */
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
/* VORLA_PACKET_REFUSED for a payload longer than 8184 bytes (nothing
 * written). */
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
/* Answers VORLA_OK whatever the bytes hold: malformed input yields fewer packets
 * or none. MP4 packets of a progressive file come out in file order across
 * the tracks, each once its bytes are pushed; those of a fragment run by
 * run, each once its bytes in the mdat after the moof are pushed (no
 * fragment waits for its whole mdat); a movie box's samples
 * and the fragments after it in file order too, however the bytes are split;
 * timestamps count ticks of the stream's time base. */
uint32_t vorla_demuxer_push_bytes(vorla_demuxer* h, const uint8_t* data, size_t len);
uint32_t vorla_demuxer_poll_packet(vorla_demuxer* h, vorla_packet* out, uint8_t* has);
/* Streams known so far: MP4 streams appear once the movie box is read, one
 * per track whose sample entry names a codec of the library (a track of
 * another codec, a subtitle or a timecode track gives no stream and none of
 * its samples come out; the others keep their track ids); audio streams
 * carry sample_rate and channels from the AAC configuration, else from the
 * sample entry (Opus 48000 with the OpusHead's channel count; AAC with SBR
 * or PS signalled gives the core rate). WebM streams appear as each
 * TrackEntry ends, the list being rebuilt after every push. */
size_t vorla_demuxer_stream_count(vorla_demuxer* h);
/* VORLA_INVALID_ARGUMENT when position is not below the stream count. */
uint32_t vorla_demuxer_stream_at(vorla_demuxer* h, size_t position, vorla_stream_info* out);
/* One 16-byte AES-128 key for every protected track; VORLA_INVALID_ARGUMENT
 * for a NULL key or a length other than 16, VORLA_WRONG_STATE on a WebM
 * demuxer. Affects only samples that become packets afterwards; a protected
 * sample that cannot be decrypted comes out with discard 1, and so, key set
 * or not, does every sample of a protected track whose tenc is missing or
 * unreadable. */
uint32_t vorla_demuxer_set_decryption_key(vorla_demuxer* h, const uint8_t* key, size_t key_len);
/* Wipes the key; VORLA_WRONG_STATE on a WebM demuxer. */
uint32_t vorla_demuxer_clear_decryption_key(vorla_demuxer* h);
void vorla_demuxer_close(vorla_demuxer* h);

/* ------------------------------------------------------------------ */
/* Generic muxer (fragmented MP4, or WebM)                             */
/* ------------------------------------------------------------------ */

typedef struct vorla_muxer vorla_muxer;

/* A muxer starts as a builder: tracks are added, then vorla_muxer_begin turns
 * it into a writer that takes packets and hands out bytes. Tracks after
 * begin, a second begin, and push/poll/flush before begin answer
 * VORLA_WRONG_STATE.
 *
 * MP4: fragments of one track each, cut at every video keyframe, after
 * `batch` samples (30 by default) and before a sample that would take the
 * fragment's mdat past 4 GiB; H.264 and HEVC Annex B payloads are written
 * with 4-byte lengths (length-prefixed payloads pass unchanged) and give the
 * track its avcC/hvcC when it has none, ADTS headers are stripped from AAC
 * (a payload of several whole ADTS frames, as an MPEG-TS PES carries them,
 * becomes one sample per frame) and the first one gives the track its
 * AudioSpecificConfig when it has none; an AAC track with no configuration
 * either is labelled AAC-LC at its sample_rate (when 0: time_base_den if
 * that is an AAC sampling rate, else 44100) and channels (stereo when 0);
 * the mp4a sample entry carries the rate of the configuration it holds. A
 * video track added with width or height 0 is described at the picture
 * size (after cropping) that the SPS of its avcC/hvcC states, given or
 * built from its first Annex B payload.
 * The init segment is written with the first packet once every track whose
 * configuration comes from its payloads (none given; Annex B, ADTS) has had
 * its first one, and at the latest before the first fragment, so a poll
 * right after begin hands out nothing. Timestamps are ticks of 1/time_base_den; a track whose
 * first dts is negative has all its decode times moved by that amount so it
 * starts at 0, its pts written unchanged (negative composition offsets in a
 * version 1 trun). Add-track answers VORLA_INVALID_ARGUMENT for
 * time_base_den 0, VORLA_DUPLICATE_TRACK for a track id whose track_ID is
 * taken (see "Track ids") and VORLA_CODEC_NOT_ACCEPTED for a codec MP4 does
 * not carry here (MP3, Vorbis, VORLA_CODEC_MP4_KIND6, _KIND7, 10, PCM, VP8);
 * push answers VORLA_PACKET_REFUSED for an unknown track id and for a packet
 * with no media bytes (empty, or nothing left once converted), writing
 * nothing. Output between calls holds whole boxes only. Nothing is flushed
 * at close.
 *
 * WebM (live style): begin writes the EBML header, a Segment of unknown
 * size, Info (TimecodeScale 1000000) and Tracks, so a poll right after
 * begin hands out the header. Packets go into SimpleBlocks with their pts
 * written as milliseconds (dts, duration and discard are not used); a
 * Cluster holds up to 32 blocks whose pts lie within -32768..32767 ms of its
 * timecode, and the open Cluster is held until it closes: by the 33rd
 * block, a pts out of that range, or flush. Flush does not end the stream;
 * later pushes open new Clusters. Add-track answers VORLA_CODEC_NOT_ACCEPTED
 * for a codec WebM does not carry here (only AV1, VP9, VP8, AAC, Opus and
 * Vorbis are), VORLA_CONTAINER_ERROR for track id 0 or one already added;
 * push answers VORLA_NO_SUCH_TRACK for a track id never added and
 * VORLA_CONTAINER_ERROR for a pts below -32768. Nothing is flushed at
 * close.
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

/* The demuxer reads a plain sequence of Layer III frames, after one ID3v2
 * tag at the very start of the stream if there is one (passed over by the
 * size its header declares). It never resynchronises: when the front of its
 * input is not a Layer III frame header (a tag anywhere else, a malformed
 * tag header, garbage, another layer) it yields no packet from then on and
 * drops whatever is pushed afterwards. Xing, Info and LAME frames are
 * delivered as ordinary packets. Its stream queries and close are
 * vorla_mp3_demuxer_stream_count/_stream_at/_close above (shared with the
 * ADTS demuxer). */

/* Never NULL. */
vorla_mp3_demuxer* vorla_mp3_demuxer_create(void);
/* Copies the bytes in, but for those of the leading tag, which are dropped
 * as they come. */
uint32_t vorla_mp3_demuxer_push_bytes(vorla_mp3_demuxer* h, const uint8_t* data, size_t len);
/* One packet per whole frame: the body without header and CRC,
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
 * otherwise), else VORLA_PACKET_REFUSED and nothing is written. Nothing is
 * kept between calls. */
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
/* Appends the payload (only the payload is used; any length).
 * VORLA_WRONG_STATE once finished. */
uint32_t vorla_wav_muxer_push_packet(vorla_wav_muxer* h, const vorla_packet* packet);
/* Hands out the whole file as one block (free with vorla_buffer_free): a
 * 44-byte header, every pushed byte, and a zero pad byte when their count
 * is odd. Block align is channels x the bytes one sample takes, rounded up
 * (12-bit samples take 2), and the byte rate sample_rate x block align. The data size saturates at 0xFFFFFFFF, and so does the RIFF size
 * (36 + data + pad byte). VORLA_WRONG_STATE when already finished; the
 * handle must still be closed. */
uint32_t vorla_wav_muxer_finish(vorla_wav_muxer* h, uint8_t** data, size_t* len);
/* Bytes pushed and not finished are lost. */
void vorla_wav_muxer_close(vorla_wav_muxer* h);

/* Parses a whole RIFF/WAVE file held in memory (read, not kept). Fills one
 * PCM stream (time base 1/rate, no codec config) and one packet with the
 * last "data" chunk's bytes (cut at the end of the input), pts 0, duration
 * = bytes / (channels x the whole bytes of one sample: 2 for 12 bits). VORLA_CONTAINER_ERROR (both records untouched)
 * when it is no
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

/* Never NULL. Packets: H.264 video (AVC tags; the payload as the tag
 * carries it, length-prefixed; pts = dts + CompositionTime), AAC or MP3
 * audio (pts = dts); times in milliseconds, duration 0. Script data, other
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
/* Only the codec and codec config are used (not the track_id).
 * VORLA_CODEC_NOT_ACCEPTED for audio other than AAC or MP3 and video other
 * than H.264; VORLA_INVALID_ARGUMENT for a codec value outside 0..18 (or
 * 10). Adding again replaces the track, whose next packet then carries a
 * sequence header again. */
uint32_t vorla_flv_muxer_add_audio_track(vorla_flv_muxer* h, const vorla_audio_track_config* config);
uint32_t vorla_flv_muxer_add_video_track(vorla_flv_muxer* h, const vorla_video_track_config* config);
/* Hands out the 13-byte file header (free with vorla_buffer_free). The two
 * flags (0 or 1) are the TypeFlags bits; every call writes a header. */
uint32_t vorla_flv_muxer_write_header(vorla_flv_muxer* h, uint8_t has_audio, uint8_t has_video,
                                      uint8_t** out, size_t* out_len);
/* dts (milliseconds, 0 when outside
 * 0..0xFFFFFFFF) is the tag timestamp, pts - dts the CompositionTime
 * (clamped to -8388608..8388607), keyframe the frame type; payloads are
 * written unchanged. Hands out this call's tags as one block: the AVC or
 * AAC sequence header tag first when the track has not had one, then the
 * frame tag. VORLA_CONTAINER_ERROR before any header or for a tag body over
 * 0xFFFFFF bytes, VORLA_NO_SUCH_TRACK for a track not added or a track_id
 * other than 0 and 1; on an error nothing is handed out and a due sequence
 * header stays due. */
uint32_t vorla_flv_muxer_push_packet(vorla_flv_muxer* h, const vorla_packet* packet,
                                     uint8_t** out, size_t* out_len);
void vorla_flv_muxer_close(vorla_flv_muxer* h);

/* ------------------------------------------------------------------ */
/* MPEG transport stream                                               */
/* ------------------------------------------------------------------ */

#include <stdbool.h>

typedef struct vorla_ts_demuxer vorla_ts_demuxer;
typedef struct vorla_ts_muxer vorla_ts_muxer;

/* One stream of the program written by vorla_ts_muxer_create; elements lie
 * 8 bytes apart. codec: VORLA_CODEC_H264, _HEVC, _AAC (ADTS frames) or _MP3
 * (MPEG audio); any other value is refused. */
typedef struct vorla_ts_muxer_stream {
    uint16_t pid;
    uint32_t codec;
} vorla_ts_muxer_stream;

/* A new empty demuxer; NULL only when a fault was caught while building it.
 * It follows one program: the first PAT entry whose program_number is not 0
 * names its PMT. Streams of that PMT whose stream_type is H.264 (0x1B),
 * HEVC (0x24), AAC in ADTS (0x0F) or MPEG audio (0x03) are read; others
 * (private data, metadata, SCTE-35...) are passed over and their packets
 * dropped. No PCR is read, no continuity counter checked. */
vorla_ts_demuxer* vorla_ts_demuxer_create(void);
/* Copies the bytes in; parses nothing. Once the demuxer has stopped on
 * malformed input, bytes pushed are dropped. */
uint32_t vorla_ts_demuxer_push_bytes(vorla_ts_demuxer* h, const uint8_t* data, size_t len);
/* Reads whole 188-byte packets until one PES packet is complete and hands
 * it out: pts and dts in 90 kHz ticks (dts = pts when the
 * PES carries none; 0 and 0 without timestamps), duration 0, keyframe = the
 * random_access_indicator of its first packet, discard 0; the payload is the
 * PES packet data (Annex B video, ADTS or MPEG audio frames). A PES packet
 * ends only when the next one on its PID starts; the last of each PID comes
 * out of vorla_ts_demuxer_finish. No packet (more input needed, or stopped)
 * gives *has = 0. Malformed input (a lost sync byte, a bad CRC or table id,
 * a section that does not fit its packet, a bad PES header) is not
 * reported: from then on no packet comes out; the reader never
 * resynchronises. */
uint32_t vorla_ts_demuxer_poll_packet(vorla_ts_demuxer* h, vorla_packet* out, uint8_t* has);
/* Streams of the last PMT as the last poll or finish left them (0 until one
 * has seen a PMT; 0 for a NULL or poisoned handle). The list is rebuilt only
 * when the PMT's number of streams changes. */
size_t vorla_ts_demuxer_stream_count(vorla_ts_demuxer* h);
/* Time base 1/90000, width, height, sample_rate, channels 0 and no codec
 * configuration. VORLA_INVALID_ARGUMENT when position is not below the
 * count. */
uint32_t vorla_ts_demuxer_stream_at(vorla_ts_demuxer* h, size_t position, vorla_stream_info* out);
/* Hands out the PES packets still being assembled, at most one per PID, in
 * PID order, as a new array of *count records (each payload in its own
 * block), or (NULL, 0). Those that do not parse are dropped. The demuxer
 * stays usable; a second finish right after returns (NULL, 0). */
uint32_t vorla_ts_demuxer_finish(vorla_ts_demuxer* h, vorla_packet** packets, size_t* count);
/* Frees what one finish returned: every payload, then the array. NULL or a
 * count of 0 does nothing. */
void vorla_ts_demuxer_finish_free(vorla_packet* packets, size_t count);
void vorla_ts_demuxer_close(vorla_ts_demuxer* h);

/* One program: program_number (1..0xFFFF; 0 names the network information
 * table, not a program), pmt_pid and every stream PID in 2..0x1FFF, each
 * stream on a PID of its own other than pmt_pid, at most 33 streams (the
 * PMT must fit one packet), codecs as above. NULL when any of that is
 * refused, for NULL streams with a non-zero count, or when a fault was
 * caught. The
 * muxer writes no PCR and no null packets and keeps no media between calls:
 * each writing call hands back exactly the packets it made, as one block
 * freed with vorla_buffer_free. */
vorla_ts_muxer* vorla_ts_muxer_create(uint32_t program_number, uint32_t pmt_pid,
                                      const vorla_ts_muxer_stream* streams, size_t count);
/* One PAT packet then one PMT packet (version 0 on every call). */
uint32_t vorla_ts_muxer_write_pat_pmt(vorla_ts_muxer* h, uint8_t** out, size_t* out_len);
/* One access unit as one PES packet on `pid`: pts, and dts when has_dts is
 * true, in 90 kHz ticks (low 33 bits written); keyframe sets the
 * random_access_indicator. Payloads are written as given (Annex B video,
 * ADTS or MPEG audio frames). VORLA_INVALID_ARGUMENT for a pid above
 * 0xFFFF; VORLA_NO_SUCH_TRACK for a pid with no stream (nothing written,
 * *out and *out_len untouched). */
uint32_t vorla_ts_muxer_write_access_unit(vorla_ts_muxer* h, uint32_t pid, const uint8_t* data,
                                          size_t len, uint64_t pts, bool has_dts, uint64_t dts,
                                          bool keyframe, uint8_t** out, size_t* out_len);
void vorla_ts_muxer_close(vorla_ts_muxer* h);

/* ------------------------------------------------------------------ */
/* Pipeline (encoders, decoders, sessions)                             */
/* ------------------------------------------------------------------ */

/* Pipeline-family conventions, where they differ from the container family:
 *  - Constructors take their input and a `T** out` last and answer a status.
 *    A NULL input or out is VORLA_PIPELINE_INVALID_ARGUMENT and *out stays
 *    untouched; otherwise *out is set to NULL first and receives the handle
 *    only with VORLA_PIPELINE_OK.
 *  - A caught internal fault answers VORLA_PIPELINE_INTERNAL_FAULT. It
 *    poisons the encode session, the video decode session and the audio
 *    decode session (every later call but close answers
 *    VORLA_PIPELINE_POISONED); the auto encoder and the audio encode session
 *    carry no flag and stay usable.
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
    uint32_t codec; /* VORLA_CODEC_AAC or VORLA_CODEC_OPUS */
    uint32_t sample_rate;
    uint16_t channels;
    uint32_t sample_format; /* must be VORLA_SAMPLE_FORMAT_F32 */
    vorla_time_base fraction;
    uint32_t bitrate; /* bits per second; 0 = the backend's default */
} vorla_audio_encode_config;

/* Audio decoder configuration (filled by vorla_audio_decode_config_opus).
 * `fraction`: the longest frame duration the decoder must hold, in seconds. */
typedef struct vorla_audio_decode_config {
    uint32_t codec; /* must be VORLA_CODEC_OPUS */
    uint32_t sample_rate;
    uint16_t channels;
    vorla_time_base fraction;
} vorla_audio_decode_config;

/* Frees the block of a vorla_pipeline_ffi_packet (or, under the second name,
 * the config block of a vorla_pipeline_ffi_stream_info) when both pointer
 * and length are non-zero, then sets both to 0. NULL: nothing. */
void vorla_pipeline_ffi_packet_free(vorla_pipeline_ffi_packet* packet);
void vorla_pipeline_ffi_stream_info_free(vorla_pipeline_ffi_stream_info* info);

/* ---- Audio encode session: interleaved f32 PCM in, AAC or Opus out ---- */

/* AAC: VORLA_CODEC_AAC, 2 channels (change `channels` for other layouts),
 * VORLA_SAMPLE_FORMAT_F32, bitrate 0 (128000), fraction = the time base of
 * the packet timestamps. Packets are AAC-LC access units without ADTS
 * headers, 1024 samples each, stamped with the time of the audio they
 * carry, counted in samples from the first pushed frame's pts (later
 * frames' pts are not read): the packet that carries the first pushed
 * sample has that pts, and the encoder's priming packet (1024 samples here)
 * comes first with a pts one packet earlier, as a decoder plays them.
 * Muxed into fragmented MP4 (vorla_muxer writes no edit list) the priming
 * packet's time is a negative composition offset. GStreamer plays that
 * packet before the track's start and the others at their pts, in step
 * with the video; ffmpeg lifts that offset to 0 and the whole track with
 * it, so there the audio plays one packet (21.3 ms at 48 kHz) late against
 * the video, as ffmpeg's own AAC does in a fragmented MP4 of its own
 * without an edit list. */
vorla_audio_encode_config* vorla_audio_encode_config_aac(vorla_audio_encode_config* cfg,
                                                         uint32_t sample_rate,
                                                         uint64_t time_base_num,
                                                         uint32_t time_base_den);
/* Opus: VORLA_CODEC_OPUS, VORLA_SAMPLE_FORMAT_F32, bitrate 0 (libopus's
 * default), fraction = the duration of one frame in seconds (e.g. 1/50). Every pushed frame must be
 * exactly one frame long and becomes one packet with the frame's pts and
 * duration. The packets start with the encoder's pre-skip (312 samples at
 * 48 kHz, in proportion at the other rates): decoded, the first 312
 * samples are the encoder's delay and the audio pushed follows them. The
 * session gives no OpusHead to say so (its stream description has no codec
 * configuration): a host writing Ogg or WebM states the pre-skip itself. */
vorla_audio_encode_config* vorla_audio_encode_config_opus(vorla_audio_encode_config* cfg,
                                                          uint32_t sample_rate, uint16_t channels,
                                                          uint64_t time_base_num,
                                                          uint32_t time_base_den);
/* VORLA_PIPELINE_UNSUPPORTED for a codec other than AAC and Opus or a sample
 * format other than VORLA_SAMPLE_FORMAT_F32; VORLA_PIPELINE_INVALID_INPUT
 * for a sample rate or channel count of 0; an encoder that cannot be made
 * answers VORLA_PIPELINE_UNSUPPORTED, _INVALID_INPUT or _ENCODER_BACKEND. */
uint32_t vorla_audio_encoder_open(const vorla_audio_encode_config* cfg,
                                  vorla_audio_encode_session** out);
/* format must be VORLA_SAMPLE_FORMAT_F32 (else VORLA_PIPELINE_UNSUPPORTED,
 * checked before the bytes); the encoder answers
 * VORLA_PIPELINE_INVALID_INPUT for a frame that does not fit its
 * configuration, VORLA_PIPELINE_ENCODER_BACKEND for a failed encode,
 * VORLA_PIPELINE_ENCODER_CLOSED after flush. */
uint32_t vorla_audio_encode_session_push_pcm(vorla_audio_encode_session* h,
                                             const vorla_frame* frame);
/* Clears *out and *has first; free the payload with
 * vorla_pipeline_ffi_packet_free. */
uint32_t vorla_audio_encode_session_poll_packet(vorla_audio_encode_session* h,
                                                vorla_pipeline_ffi_packet* out, uint8_t* has);
/* Ends the input: the packets still owed (AAC: the last partial block and
 * the encoder's delay) are queued for polling; every later push answers
 * VORLA_PIPELINE_ENCODER_CLOSED; a second flush answers VORLA_PIPELINE_OK. */
uint32_t vorla_audio_encode_session_flush(vorla_audio_encode_session* h);
/* Presets *out (VORLA_CODEC_AAC, all else 0) and fills it: stream_tag 11,
 * the time base, rate, channels and the codec configuration (AAC: the 2-byte
 * AudioSpecificConfig once the first packet exists; Opus: none). Free with
 * vorla_pipeline_ffi_stream_info_free. VORLA_PIPELINE_NOT_AUDIO when the
 * stream is not audio. */
uint32_t vorla_audio_encode_session_stream_info(vorla_audio_encode_session* h,
                                                vorla_pipeline_ffi_stream_info* out);
/* One function under two names: destroys the encoder (queued packets are
 * discarded) and frees the handle. NULL: nothing. */
void vorla_audio_encode_session_close(vorla_audio_encode_session* h);
void vorla_auto_encoder_close(vorla_auto_encoder* h);

/* ------------------------------------------------------------------ */
/* Devices: capture, GPU adapters, hotplug (version 1)                 */
/* ------------------------------------------------------------------ */
/*
 * Device-family statuses are the VORLA_DEVICE_* constants; a device error n
 * answers VORLA_DEVICE_ERROR_BASE + n for n = 0..6 (+ 0 unsupported, + 1 no
 * backend, + 2 invalid input, + 3 backend failure, + 4 closed, + 5 and + 6
 * unnamed) and VORLA_DEVICE_ERROR_7 for n = 7.
 *
 * This build has no capture or GPU backend: every open and create function
 * sets *out to NULL and answers a fixed status, and the adapter list is
 * always empty. The operations on capture handles are still complete and
 * run over any backend a platform build supplies.
 *
 * Open and create functions take their configuration and an out-pointer
 * last: a NULL configuration or out-pointer gives
 * VORLA_DEVICE_INVALID_ARGUMENT and leaves *out untouched; otherwise *out is
 * set to NULL first. Capture close functions accept NULL (answer
 * VORLA_DEVICE_OK), ignore the poisoned flag, stop the backend, free
 * the handle and answer the stop's status.
 */

/* One handle type behind all four capture kinds; camera and desktop handles
 * hold a video backend, microphone and desktop-audio handles an audio one.
 * A video operation on an audio handle (or the reverse) answers
 * VORLA_DEVICE_INVALID_ARGUMENT. */
typedef struct vorla_capture vorla_camera_capture;
typedef struct vorla_capture vorla_desktop_capture;
typedef struct vorla_capture vorla_audio_capture;
typedef struct vorla_capture vorla_desktop_audio_capture;
typedef struct vorla_gpu_device vorla_gpu_device;
typedef struct vorla_device_hotplug vorla_device_hotplug;

/* Configuration records: filled by their constructors, which store their
 * arguments in field order and return the record. Only the kind fields (and
 * value1 of the desktop-audio record) are read, by the open functions. */
typedef struct vorla_camera_capture_config {
    uint32_t value1;
    uint64_t value2;
    uint32_t value3;
} vorla_camera_capture_config;

typedef struct vorla_desktop_capture_config {
    uint32_t kind; /* 0 = screen */
    uint32_t value1;
    uint64_t value2;
    uint32_t value3;
    uint64_t value4;
    uint64_t value5;
    uint64_t value6;
} vorla_desktop_capture_config;

typedef struct vorla_audio_capture_config {
    uint32_t kind; /* 0 = microphone */
    uint64_t value1;
    uint32_t value2;
    uint32_t reserved;
    uint32_t value3; /* 2: interleaved 32-bit float */
} vorla_audio_capture_config;

typedef struct vorla_desktop_audio_capture_config {
    uint8_t kind; /* 0 = system loopback, 1 = process loopback */
    uint32_t value1;
    uint32_t value2;
    uint8_t value3;
    uint64_t value4;
    uint32_t value5;
    uint32_t reserved;
    uint32_t value6; /* 2: interleaved 32-bit float */
} vorla_desktop_audio_capture_config;

/* Not read on this platform. */
typedef struct vorla_gpu_device_config {
    uint32_t adapter_index;
} vorla_gpu_device_config;

/* One adapter; `name` is a NUL-terminated text owned by the list. */
typedef struct vorla_gpu_adapter_info {
    uint64_t reserved0;
    char* name;
    uint64_t reserved2;
    uint64_t reserved3;
    uint64_t reserved4;
} vorla_gpu_adapter_info;

typedef struct vorla_gpu_native_handle {
    uint32_t kind;
    uint64_t handle;
    uint64_t handle2;
} vorla_gpu_native_handle;

vorla_camera_capture_config* vorla_camera_capture_config_default(
    vorla_camera_capture_config* cfg, uint32_t value1, uint64_t value2, uint32_t value3);
/* VORLA_DEVICE_ERROR_BASE + 1 (no backend) with *out = NULL. */
uint32_t vorla_camera_capture_open(const vorla_camera_capture_config* cfg,
                                   vorla_camera_capture** out);
/* cfg and out non-NULL: VORLA_DEVICE_ERROR_BASE + 1 (no backend), nothing
 * written. `reserved` is not read. */
uint32_t vorla_camera_capture_capture_once(const vorla_camera_capture_config* cfg,
                                           const void* reserved, vorla_frame* out);

vorla_desktop_capture_config* vorla_desktop_capture_config_screen(
    vorla_desktop_capture_config* cfg, uint32_t value1, uint64_t value2, uint32_t value3,
    uint64_t value4, uint64_t value5, uint64_t value6);
/* *out = NULL; by kind, VORLA_DEVICE_ERROR_BASE plus: 0 -> + 1 (no backend),
 * 1 -> + 0 (unsupported), 2 -> + 3, 3 -> + 2, 4 -> + 5, 5 -> + 4, 7 -> + 6,
 * above 7 -> + 0; kind 6 -> VORLA_DEVICE_ERROR_7. */
uint32_t vorla_desktop_capture_open(const vorla_desktop_capture_config* cfg,
                                    vorla_desktop_capture** out);

vorla_audio_capture_config* vorla_audio_capture_config_microphone(
    vorla_audio_capture_config* cfg, uint64_t value1, uint32_t value2);
/* *out = NULL; kind 0: VORLA_DEVICE_ERROR_BASE + 1 (no backend), any other
 * kind VORLA_DEVICE_ERROR_BASE + 0 (unsupported). */
uint32_t vorla_audio_capture_open(const vorla_audio_capture_config* cfg,
                                  vorla_audio_capture** out);

vorla_desktop_audio_capture_config* vorla_desktop_audio_capture_config_loopback(
    vorla_desktop_audio_capture_config* cfg, uint64_t value4, uint32_t value5);
vorla_desktop_audio_capture_config* vorla_desktop_audio_capture_config_process_loopback(
    vorla_desktop_audio_capture_config* cfg, uint32_t value2, uint8_t value3, uint64_t value4,
    uint32_t value5);
/* *out = NULL; VORLA_DEVICE_ERROR_BASE + 1 (no backend) when value1 is 0 or
 * kind is odd, otherwise VORLA_DEVICE_ERROR_BASE + 0 (unsupported). */
uint32_t vorla_desktop_audio_capture_open(const vorla_desktop_audio_capture_config* cfg,
                                          vorla_desktop_audio_capture** out);

/* Video capture handles (camera and desktop: one function under both names).
 * Geometry answers VORLA_DEVICE_ERROR_BASE + 0 (unsupported) for a stream
 * that is not video. Polls: nothing ready gives VORLA_DEVICE_OK with
 * *has = 0; a frame fills the record (payload freed with
 * vorla_camera_frame_free / vorla_desktop_frame_free) and sets *has = 1; an
 * error leaves both untouched. A camera poll refuses a frame held as a
 * native surface with VORLA_DEVICE_ERROR_BASE + 0 (unsupported); a desktop
 * poll hands it out with storage 1. A fault answers
 * VORLA_DEVICE_INTERNAL_FAULT: in a poll or release it poisons the handle,
 * in geometry, format and close it leaves the handle as it was. */
uint32_t vorla_camera_capture_geometry(vorla_camera_capture* h, uint32_t* width, uint32_t* height);
uint32_t vorla_desktop_capture_geometry(vorla_desktop_capture* h, uint32_t* width,
                                        uint32_t* height);
uint32_t vorla_camera_capture_poll_frame(vorla_camera_capture* h, vorla_frame* out, uint8_t* has);
uint32_t vorla_desktop_capture_poll_frame(vorla_desktop_capture* h, vorla_video_frame* out,
                                          uint8_t* has);
/* Waits at most timeout_ms; always delivers a frame or an error. */
uint32_t vorla_camera_capture_poll_frame_blocking(vorla_camera_capture* h, uint32_t timeout_ms,
                                                  vorla_frame* out);
uint32_t vorla_desktop_capture_poll_frame_blocking(vorla_desktop_capture* h, uint32_t timeout_ms,
                                                   vorla_video_frame* out);
/* Gives the frame polled last back to the backend. */
uint32_t vorla_camera_capture_release_frame(vorla_camera_capture* h);
uint32_t vorla_desktop_capture_release_frame(vorla_desktop_capture* h);
uint32_t vorla_camera_capture_close(vorla_camera_capture* h);
uint32_t vorla_desktop_capture_close(vorla_desktop_capture* h);

/* Audio capture handles (microphone and desktop audio: one function under
 * both names). Format answers VORLA_DEVICE_ERROR_BASE + 0 (unsupported) for a
 * stream that is not audio. Frames are
 * freed with vorla_desktop_audio_frame_free (or any of its other names). */
uint32_t vorla_audio_capture_format(vorla_audio_capture* h, uint32_t* sample_rate,
                                    uint16_t* channels);
uint32_t vorla_desktop_audio_capture_format(vorla_desktop_audio_capture* h,
                                            uint32_t* sample_rate, uint16_t* channels);
uint32_t vorla_audio_capture_poll_frame(vorla_audio_capture* h, vorla_frame* out, uint8_t* has);
uint32_t vorla_desktop_audio_capture_poll_frame(vorla_desktop_audio_capture* h, vorla_frame* out,
                                                uint8_t* has);
uint32_t vorla_audio_capture_close(vorla_audio_capture* h);
uint32_t vorla_desktop_audio_capture_close(vorla_desktop_audio_capture* h);

/* GPU adapters: the list is always empty here (*list = NULL, *count = 0,
 * VORLA_DEVICE_ERROR_BASE + 0: unsupported). */
uint32_t vorla_gpu_adapter_list(vorla_gpu_adapter_info** list, size_t* count);
/* Frees each name, then the array; (NULL, n) or (list, 0) does nothing. */
void vorla_gpu_adapter_list_free(vorla_gpu_adapter_info* list, size_t count);
/* VORLA_DEVICE_ERROR_BASE + 0 (unsupported) with *out = NULL; the
 * configuration is not read. */
uint32_t vorla_gpu_device_create(const vorla_gpu_device_config* cfg, vorla_gpu_device** out);
uint32_t vorla_gpu_device_handle(vorla_gpu_device* h, vorla_gpu_native_handle* out);
void vorla_gpu_device_close(vorla_gpu_device* h);

/* Hotplug. Event kinds (0..3) and device classes carry no fixed meaning on
 * this platform: no source produces events. */
typedef struct vorla_device_hotplug_event {
    uint32_t kind;
    uint32_t device_class;
    char* id; /* "wasapi:", "mf-symlink:", "dxgi-output:" or "pipewire:" + the
               * platform's id, NUL-terminated; NULL when absent. Freed by
               * vorla_device_hotplug_event_free. */
} vorla_device_hotplug_event;

/* Called on the bridge thread with the user pointer and one event; never
 * called on this platform. */
typedef void (*vorla_device_hotplug_callback)(void* user, const vorla_device_hotplug_event* event);

/* kinds: the device-kind filter, one value each (low 8 bits kept); the value
 * 255 refuses the whole open with VORLA_DEVICE_ERROR_BASE + 2 (invalid
 * input). NULL with kinds_len 0 is an empty filter. */
uint32_t vorla_device_hotplug_open(const int32_t* kinds, size_t kinds_len,
                                   vorla_device_hotplug** out);
/* VORLA_DEVICE_POLLED_WHILE_REGISTERED while a callback is registered;
 * VORLA_DEVICE_ERROR_BASE + 1 (no backend: no device source) otherwise here.
 * On success *has says whether *out holds an event. */
uint32_t vorla_device_hotplug_poll_event(vorla_device_hotplug* h, vorla_device_hotplug_event* out,
                                         uint8_t* has);
/* Frees and clears the id; the record stays the caller's. Safe twice. */
void vorla_device_hotplug_event_free(vorla_device_hotplug_event* event);
/* Starts the bridge thread "vorla-device-hotplug-bridge"
 * (VORLA_DEVICE_CALLBACK_REGISTERED if one is registered;
 * VORLA_DEVICE_ERROR_BASE + 3 (backend failure), with nothing changed, if
 * the thread cannot start). Here the thread ends at once and poisons the
 * handle: from then on poll_event and register_callback answer
 * VORLA_DEVICE_POISONED. user may be NULL. */
uint32_t vorla_device_hotplug_register_callback(vorla_device_hotplug* h,
                                                vorla_device_hotplug_callback callback,
                                                void* user);
/* Joins the bridge thread; works on a poisoned handle; VORLA_DEVICE_OK with
 * no callback, VORLA_DEVICE_INTERNAL_FAULT when the thread ended by a
 * fault. */
uint32_t vorla_device_hotplug_unregister_callback(vorla_device_hotplug* h);
/* Unregisters, frees the handle and answers that status; NULL gives
 * VORLA_DEVICE_OK. */
uint32_t vorla_device_hotplug_close(vorla_device_hotplug* h);

/* ---- Audio decode session: Opus packets in, interleaved f32 PCM out ---- */

/* VORLA_CODEC_OPUS; fraction = the longest frame duration to hold, in seconds
 * (e.g. 120/1000). */
vorla_audio_decode_config* vorla_audio_decode_config_opus(vorla_audio_decode_config* cfg,
                                                          uint32_t sample_rate, uint16_t channels,
                                                          uint64_t time_base_num,
                                                          uint32_t time_base_den);
/* VORLA_PIPELINE_UNSUPPORTED for a codec other than Opus;
 * VORLA_PIPELINE_INVALID_INPUT for a rate or channel count of 0 or a
 * duration that gives no whole frame size; VORLA_PIPELINE_DECODER_BACKEND
 * when libopus refuses the rate or channels (it takes 8000, 12000, 16000,
 * 24000, 48000 Hz; 1 or 2 channels). */
uint32_t vorla_audio_decode_session_open(const vorla_audio_decode_config* cfg,
                                         vorla_audio_decode_session** out);
/* One packet decodes into one frame with the packet's pts and duration; an
 * empty payload asks for packet-loss concealment. Nothing is taken off the
 * front: the first frames hold the stream's pre-skip, and the pts are the
 * packets' as given. Packets from a WebM demuxer carry the blocks' times,
 * which include the stream's CodecDelay (the pre-skip in nanoseconds):
 * subtract it to place the audio where the stream presents it.
 * VORLA_PIPELINE_DECODER_BACKEND when libopus refuses the packet,
 * VORLA_PIPELINE_DECODER_CLOSED after flush. */
uint32_t vorla_audio_decode_session_push_packet(vorla_audio_decode_session* s,
                                                const vorla_packet* packet);
/* format VORLA_SAMPLE_FORMAT_F32, len = 4 x channels x samples; free with
 * vorla_decoded_audio_frame_free. */
uint32_t vorla_audio_decode_session_poll_frame(vorla_audio_decode_session* s, vorla_frame* out,
                                               uint8_t* has);
/* Decodes nothing; later pushes answer VORLA_PIPELINE_DECODER_CLOSED, queued
 * frames stay pollable. */
uint32_t vorla_audio_decode_session_flush(vorla_audio_decode_session* s);
void vorla_audio_decode_session_close(vorla_audio_decode_session* s);

/* ------------------------------------------------------------------ */
/* Ogg (one Opus or Vorbis stream)                                     */
/* ------------------------------------------------------------------ */

typedef struct vorla_ogg_demuxer vorla_ogg_demuxer;
/* vorla_ogg_muxer is declared above with its flush and close, which are the
 * ADTS muxer's functions under second names. */

/* Never NULL. An empty demuxer: nothing identified, no stream. */
vorla_ogg_demuxer* vorla_ogg_demuxer_create(void);
/* Copies the bytes in; nothing is parsed here. Always VORLA_OK on a live
 * handle with valid arguments, whatever the bytes hold. Once the stream is
 * stopped (at a page it cannot read, or at a chained link that differs),
 * further bytes are dropped. */
uint32_t vorla_ogg_demuxer_push_bytes(vorla_ogg_demuxer* h, const uint8_t* data, size_t len);
/* Reads pages as far as the pushed bytes allow. The first Opus (OpusHead)
 * or Vorbis identification header becomes stream 0 and is not handed out;
 * pages of other serial numbers (video, other audio) are passed over, and
 * every later packet of its own is handed out with keyframe 1 and discard
 * 0. A chained link (a new first page once the audio has begun)
 * goes on with the stream when it decodes alike (same codec, rate,
 * channels, channel mapping or block sizes, Vorbis setup header): its
 * headers are not handed out and its timestamps go on from where the
 * stream's last packet ended. A link that differs stops the stream.
 * Timing:
 *  - Opus: time base 1/48000; pts = dts = the sample position at which the
 *    packet ends (the last packet of a page carries the page's granule
 *    position; the pre-skip is not subtracted), duration from its TOC byte.
 *    The OpusTags packet comes out first, timed the same way.
 *  - Vorbis: time base 1/sample rate; pts = dts = the granule position of
 *    the page on which the packet ends (shared by every packet ending on
 *    it), duration 0. The comment and setup headers come out first.
 * A page with a bad capture pattern, version, continuation flag or CRC
 * stops the stream for good: every later poll answers VORLA_OK with
 * *has = 0. */
uint32_t vorla_ogg_demuxer_poll_packet(vorla_ogg_demuxer* h, vorla_packet* out, uint8_t* has);
/* 0 until the identification header has been polled through, then 1; 0 for
 * a NULL or poisoned handle. */
size_t vorla_ogg_demuxer_stream_count(vorla_ogg_demuxer* h);
/* VORLA_INVALID_ARGUMENT when position is not below the stream count.
 * codec_config is the whole
 * identification header (free with vorla_stream_info_free). Opus streams
 * report sample_rate 48000 and the header's channel count. */
uint32_t vorla_ogg_demuxer_stream_at(vorla_ogg_demuxer* h, size_t position, vorla_stream_info* out);
/* Releases the buffers, queued packets and the stream description. */
void vorla_ogg_demuxer_close(vorla_ogg_demuxer* h);

/* Never NULL. Every page carries `serial`; the first page written is marked
 * as the first of the stream, and page sequence numbers count from 0. */
vorla_ogg_muxer* vorla_ogg_muxer_create(uint32_t serial);
/* Writes the packet as one page: pts (as an unsigned 64-bit value) is the
 * page's granule position, discard 1 marks the page as the last of the
 * stream; track_id, dts, duration and keyframe are ignored. The muxer writes
 * no headers of its own: push the identification and comment headers first
 * (normally with pts 0). VORLA_CONTAINER_ERROR for a payload longer than
 * 65024 bytes, with nothing written and the sequence number unchanged. */
uint32_t vorla_ogg_muxer_push_packet(vorla_ogg_muxer* h, const vorla_packet* packet);
/* Every page written since the last poll as one block (free with
 * vorla_buffer_free), or (NULL, 0). Pages are whole as soon as their push
 * returns, so vorla_ogg_muxer_flush has nothing to do; vorla_ogg_muxer_close
 * drops pages not yet polled. */
uint32_t vorla_ogg_muxer_poll_bytes(vorla_ogg_muxer* h, uint8_t** data, size_t* len);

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
 * frames of cfg's size and time base. device_kind above 5:
 * VORLA_PIPELINE_INVALID_ARGUMENT. Codec errors: VORLA_PIPELINE_UNSUPPORTED
 * for an unsupported codec or option_flag set, VORLA_PIPELINE_INVALID_INPUT
 * for width, height or time base denominator 0,
 * VORLA_PIPELINE_ENCODER_BACKEND when the platform encoder could not be set
 * up. On VORLA_PIPELINE_OK, *out belongs to the caller until
 * vorla_auto_encoder_close or vorla_encode_session_open. */
uint32_t vorla_auto_encoder_open(const vorla_auto_video_encode_config* cfg, vorla_auto_encoder** out);

/* Joins the encoder with an in-memory fragmented-MP4 writer holding one
 * video track (track_ID 1). A NULL argument: VORLA_PIPELINE_INVALID_ARGUMENT,
 * and the encoder stays the caller's. Otherwise the call takes the encoder
 * whatever its status (VORLA_PIPELINE_OK, VORLA_PIPELINE_MUXER_ERROR_BASE + n
 * for a refused track, VORLA_PIPELINE_INTERNAL_FAULT): the handle is gone
 * afterwards and must not be closed. On VORLA_PIPELINE_OK, *out is the
 * session, the caller's until finish or close. */
uint32_t vorla_encode_session_open(vorla_auto_encoder* encoder, vorla_encode_session** out);

/* Encodes one frame and moves every packet that is ready into the file.
 * CPU frames (storage != 1) carry NV12 bytes in data/len, at least
 * width * height * 3 / 2 of them; the bytes are copied. A positive duration
 * becomes the sample's duration in the file. The frame rate the encoder
 * spreads its bit rate over, and the one the stream announces, come from
 * the first frame's duration (a duration within a tick of a common rate,
 * such as 33 ms, is that rate); a first frame with duration 0 (as WebM and
 * MPEG-TS decode sessions give them) waits for the next frame and lasts
 * the spacing of their pts, or, when finish comes first, the rate is the
 * time base's, den / num rounded down. Native surfaces (storage 1):
 * surface_kind above 6 or a required handle of 0 is
 * VORLA_PIPELINE_INVALID_ARGUMENT; only kind 3 (a CVPixelBuffer) is
 * encoded, others answer VORLA_PIPELINE_UNSUPPORTED; a held first frame's
 * buffer stays retained until it is encoded. Statuses:
 * VORLA_PIPELINE_POISONED, VORLA_PIPELINE_INVALID_INPUT for a frame of
 * another size or too short, VORLA_PIPELINE_ENCODER_BACKEND for an encoder
 * failure, VORLA_PIPELINE_ENCODER_CLOSED after finish began,
 * VORLA_PIPELINE_MUXER_ERROR_BASE + n when the writer refused a packet,
 * VORLA_PIPELINE_INTERNAL_FAULT (the session is poisoned). The session
 * stays usable after every status but VORLA_PIPELINE_INTERNAL_FAULT. */
uint32_t vorla_encode_session_write_frame(vorla_encode_session* s, const vorla_video_frame* frame);

/* Changes nothing: the encoder keeps the rate it was opened with
 * (VORLA_PIPELINE_UNSUPPORTED). */
uint32_t vorla_encode_session_set_bitrate(vorla_encode_session* s, uint32_t bitrate);

/* Flushes the encoder and the writer and hands out the whole MP4 file as
 * one block, freed with vorla_buffer_free; (NULL, 0) when no frame was
 * encoded. A NULL argument: VORLA_PIPELINE_INVALID_ARGUMENT, and the
 * session stays the caller's. Otherwise the session is consumed whatever
 * the status (a poisoned one answers VORLA_PIPELINE_POISONED); on a status
 * other than VORLA_PIPELINE_OK *data and *len are left untouched.
 * Timestamps of a time base num/den are written in units of 1/den. */
uint32_t vorla_encode_session_finish(vorla_encode_session* s, uint8_t** data, size_t* len);

/* Discards the session: no flush, nothing handed out. NULL: nothing. */
void vorla_encode_session_close(vorla_encode_session* s);

/* Capture-fed encode-session write (pipeline statuses): polls one frame from
 * a camera or desktop capture handle (either name takes either kind; an
 * audio capture handle answers VORLA_PIPELINE_INVALID_ARGUMENT), writes it
 * as vorla_encode_session_write_frame would, and gives it back to the
 * capture backend. *wrote is 1 exactly when the frame was written (even if
 * giving it back then failed). No frame ready: VORLA_PIPELINE_OK with
 * *wrote 0. A device error of the poll or the release answers: unsupported
 * VORLA_PIPELINE_UNSUPPORTED, no backend VORLA_PIPELINE_NO_BACKEND, invalid
 * input VORLA_PIPELINE_INVALID_INPUT, backend failure and errors 5 and 6
 * VORLA_PIPELINE_ENCODER_BACKEND, closed VORLA_PIPELINE_ENCODER_CLOSED,
 * error 7 VORLA_PIPELINE_SESSION_ERROR. A write error wins over a release
 * error. A fault in the capture backend poisons only the capture handle,
 * one in the write only the session (either answers
 * VORLA_PIPELINE_INTERNAL_FAULT); either poisoned handle answers
 * VORLA_PIPELINE_POISONED before anything is polled. */
uint32_t vorla_encode_session_write_frame_from_camera_capture(vorla_encode_session* session,
                                                              vorla_camera_capture* capture,
                                                              uint8_t* wrote);
uint32_t vorla_encode_session_write_frame_from_desktop_capture(vorla_encode_session* session,
                                                               vorla_desktop_capture* capture,
                                                               uint8_t* wrote);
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
 * codecs. Codec errors: VORLA_PIPELINE_UNSUPPORTED for a codec not
 * decodable here (audio, VP8), option_flag set, an avcC with other than one
 * SPS and one PPS or a NAL length size other than 4, AV1 without config;
 * VORLA_PIPELINE_INVALID_INPUT for time base denominator 0, a configuration
 * that does not parse, AV1 / VP9 / ProRes with width or height 0;
 * VORLA_PIPELINE_DECODER_BACKEND when the platform decoder could not be set
 * up. H.264 and HEVC may open without config: the decoder then starts at the
 * first Annex B packet carrying parameter sets.
 *
 * VP9 opens without a vpcC too: WebM carries none, and a config that is not
 * a vpcC body (the feature list mkvmerge writes as CodecPrivate) is set
 * aside as if absent. The decoder then starts at the first key frame, with
 * the vpcC that frame's header describes: every packet before it (an inter
 * frame, a frame showing an existing one, an empty or unreadable payload)
 * answers VORLA_PIPELINE_INVALID_INPUT, a 4:4:0 key frame (which no vpcC can
 * describe) VORLA_PIPELINE_UNSUPPORTED, and the session goes on waiting. A
 * stream picked up inside a group of pictures thus yields its pictures from
 * the next key frame on. Every frame of a packet counts for the size limit
 * of vorla_decode_session_push_packet, the hidden frames of a superframe
 * included.
 *
 * On VORLA_PIPELINE_OK, *out belongs to the caller until
 * vorla_decode_session_close. */
uint32_t vorla_decode_session_open(const vorla_auto_video_decode_config* cfg, vorla_decode_session** out);

/* Decodes one packet (its bytes are copied). H.264 / HEVC payloads may be
 * length-prefixed (as MP4 and WebM demuxers give them) or Annex B. A packet
 * with `discard` 1 is decoded as a reference and yields no picture.
 * Statuses: VORLA_PIPELINE_POISONED, VORLA_PIPELINE_INVALID_INPUT for an
 * empty payload or (before the decoder started) no parameter sets or no VP9
 * key frame, VORLA_PIPELINE_DECODER_BACKEND for a platform failure,
 * VORLA_PIPELINE_DECODER_CLOSED after flush, VORLA_PIPELINE_INTERNAL_FAULT
 * (the session is poisoned). A picture that fails to decode, or whose
 * headers state more than 2^27 pixels or a side over 65536, is dropped
 * without a status.
 * Pictures come out in presentation order, possibly some packets later. */
uint32_t vorla_decode_session_push_packet(vorla_decode_session* s, const vorla_packet* packet);

/* Takes the next decoded picture: *has 1 and *out filled with pts,
 * duration, width (sample_rate), height (channels), format 0 (NV12) and
 * data/len, width * (height + height / 2) bytes of packed NV12 (luma rows
 * then interleaved CbCr rows, each exactly width bytes), freed with
 * vorla_decoded_video_frame_free; or *has 0 and *out untouched when none is
 * ready. A picture of odd width or height keeps that layout: width bytes
 * per chroma row and height / 2 chroma rows (rounded down), so the Cr
 * sample of its last chroma column (odd width) and its last chroma row
 * (odd height) are not carried. Statuses: VORLA_PIPELINE_INVALID_ARGUMENT for a NULL argument
 * (nothing is taken), VORLA_PIPELINE_POISONED, VORLA_PIPELINE_INTERNAL_FAULT. */
uint32_t vorla_decode_session_poll_frame(vorla_decode_session* s, vorla_frame* out, uint8_t* has);

/* Ends the input: when it returns VORLA_PIPELINE_OK, every picture of the
 * packets pushed so far is queued for polling. Later pushes answer
 * VORLA_PIPELINE_DECODER_CLOSED; a second flush answers VORLA_PIPELINE_OK.
 * VORLA_PIPELINE_DECODER_BACKEND: the platform's wait failed. */
uint32_t vorla_decode_session_flush(vorla_decode_session* s);

/* Ends the platform session and frees the handle; pictures not polled are
 * discarded. NULL: nothing. */
void vorla_decode_session_close(vorla_decode_session* s);

#ifdef __cplusplus
}
#endif

#endif /* VORLA_VORLA_H */
