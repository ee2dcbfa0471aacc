// Audio encode session (AAC or Opus) and audio decode session (Opus)
// exports.
#include "ffi/export.h"
#include "ffi/pipeline.h"

using namespace vorla;

// Shared with the auto encoder: both handles are one boxed backend.
VORLA_EXPORT void vorla_audio_encode_session_close(vorla_audio_encode_session* h) {
    BackendHandle* base = h;
    delete base;
}
extern "C" void vorla_auto_encoder_close(vorla_auto_encoder*)
    VORLA_ALIAS(vorla_audio_encode_session_close);
