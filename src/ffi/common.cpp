// Version queries and the free functions shared by every family.
#include <cstdlib>

#include <cstddef>

#include "ffi/export.h"
#include "vorla/vorla.h"

// vorla_desktop_frame_free is handed vorla_video_frame records.
static_assert(offsetof(vorla_video_frame, data) == offsetof(vorla_frame, data));
static_assert(offsetof(vorla_video_frame, len) == offsetof(vorla_frame, len));

VORLA_EXPORT uint32_t vorla_container_ffi_abi_version(void) { return VORLA_CONTAINER_ABI_VERSION; }
VORLA_EXPORT uint32_t vorla_pipeline_ffi_abi_version(void) { return VORLA_PIPELINE_ABI_VERSION; }
VORLA_EXPORT uint32_t vorla_device_ffi_abi_version(void) { return VORLA_DEVICE_ABI_VERSION; }

VORLA_EXPORT void vorla_packet_free(vorla_packet* packet) {
    if (!packet) return;
    if (packet->data && packet->len) free(packet->data);
    packet->data = nullptr;
    packet->len = 0;
}

VORLA_EXPORT void vorla_stream_info_free(vorla_stream_info* info) {
    if (!info) return;
    if (info->codec_config && info->codec_config_len) free(info->codec_config);
    info->codec_config = nullptr;
    info->codec_config_len = 0;
}

VORLA_EXPORT void vorla_buffer_free(uint8_t* data, size_t len) {
    if (data && len) free(data);
}
extern "C" void vorla_pipeline_ffi_buffer_free(uint8_t*, size_t) VORLA_ALIAS(vorla_buffer_free);

VORLA_EXPORT void vorla_audio_frame_free(vorla_frame* frame) {
    if (!frame) return;
    if (frame->data && frame->len) free(frame->data);
    frame->data = nullptr;
    frame->len = 0;
}
extern "C" void vorla_camera_frame_free(vorla_frame*) VORLA_ALIAS(vorla_audio_frame_free);
extern "C" void vorla_decoded_audio_frame_free(vorla_frame*) VORLA_ALIAS(vorla_audio_frame_free);
extern "C" void vorla_decoded_video_frame_free(vorla_frame*) VORLA_ALIAS(vorla_audio_frame_free);
extern "C" void vorla_desktop_audio_frame_free(vorla_frame*) VORLA_ALIAS(vorla_audio_frame_free);
extern "C" void vorla_desktop_frame_free(vorla_frame*) VORLA_ALIAS(vorla_audio_frame_free);
