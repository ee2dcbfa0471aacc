// libavcodec / libavutil / libswscale for the platform layer, and the rules
// the layer keeps with them: no process-wide libav state is ever changed
// (no global log level); each codec context is silenced on its own.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace vorla::platform {

// Every libavcodec, libavutil and libswscale function the engines call, each
// with the library that holds it. The engines call them only through the
// table libav() answers, never by their own names: a function added here is
// resolved, and checked, with the others.
#define VORLA_LIBAV_FUNCTIONS(X)                 \
    X(avcodec, avcodec_alloc_context3)           \
    X(avcodec, avcodec_find_decoder_by_name)     \
    X(avcodec, avcodec_find_encoder_by_name)     \
    X(avcodec, avcodec_flush_buffers)            \
    X(avcodec, avcodec_free_context)             \
    X(avcodec, avcodec_open2)                    \
    X(avcodec, avcodec_receive_frame)            \
    X(avcodec, avcodec_receive_packet)           \
    X(avcodec, avcodec_send_frame)               \
    X(avcodec, avcodec_send_packet)              \
    X(avcodec, av_new_packet)                    \
    X(avcodec, av_packet_alloc)                  \
    X(avcodec, av_packet_free)                   \
    X(avcodec, av_packet_unref)                  \
    X(avutil, av_buffer_create)                  \
    X(avutil, av_channel_layout_copy)            \
    X(avutil, av_dict_free)                      \
    X(avutil, av_dict_set)                       \
    X(avutil, av_dict_set_int)                   \
    X(avutil, av_frame_alloc)                    \
    X(avutil, av_frame_free)                     \
    X(avutil, av_frame_get_buffer)               \
    X(avutil, av_frame_make_writable)            \
    X(avutil, av_frame_unref)                    \
    X(avutil, av_mallocz)                        \
    X(avutil, av_opt_set_int)                    \
    X(avutil, av_reduce)                         \
    X(avutil, av_rescale)                        \
    X(swscale, sws_alloc_context)                \
    X(swscale, sws_freeContext)                  \
    X(swscale, sws_getContext)                   \
    X(swscale, sws_init_context)                 \
    X(swscale, sws_scale)

struct LibavFunctions {
#define VORLA_LIBAV_MEMBER(library, name) decltype(&::name) name;
    VORLA_LIBAV_FUNCTIONS(VORLA_LIBAV_MEMBER)
#undef VORLA_LIBAV_MEMBER
};

// The table the engines call through.
const LibavFunctions& libav();

// Added to the level of every message a context logs, so that none reaches
// the default threshold nor the most verbose one (AV_LOG_TRACE, 56). The
// sum must stay below 256: libavutil reads the bits above as colour.
inline constexpr int kQuietLogOffset = 128;

inline void silence(AVCodecContext* ctx) { ctx->log_level_offset = kQuietLogOffset; }

// `value` ticks of 1/from in ticks of 1/to, rounded to nearest (halves away
// from zero): the timestamps a codec context is given.
inline int64_t rescale_ticks(int64_t value, int from, int to) {
    return from == to ? value : libav().av_rescale(value, to, from);
}

// The largest picture a decoder is let allocate: 2^27 pixels (four times
// the largest any H.264, HEVC, VP9 or AV1 level allows), each side at most
// 65536. Inside these bounds libavcodec's own size checks always pass: they
// log through a context of their own, which no offset quiets, so a size
// they would refuse must never reach them. Decoding sessions refuse larger
// sizes before libavcodec sees them (a format description's own size, its
// SPS or av1C sequence header, and those that samples' headers state), and
// set this as the context's max_pixels, which libdav1d takes as its own
// frame size limit.
inline constexpr int64_t kMaxPicturePixels = int64_t(1) << 27;

inline bool picture_size_allowed(uint32_t width, uint32_t height) {
    return width > 0 && height > 0 && width <= 65536 && height <= 65536 &&
           int64_t(width) * height <= kMaxPicturePixels;
}

}  // namespace vorla::platform
