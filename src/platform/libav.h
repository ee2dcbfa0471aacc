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

// Added to the level of every message a context logs, so that none reaches
// the default threshold nor the most verbose one (AV_LOG_TRACE, 56). The
// sum must stay below 256: libavutil reads the bits above as colour.
inline constexpr int kQuietLogOffset = 128;

inline void silence(AVCodecContext* ctx) { ctx->log_level_offset = kQuietLogOffset; }

}  // namespace vorla::platform
