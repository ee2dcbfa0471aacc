// Version queries and the free functions shared by every family.
#include <cstdlib>

#include <cstddef>

#include "ffi/export.h"
#include "vorla/vorla.h"

// vorla_desktop_frame_free is handed vorla_video_frame records.
static_assert(offsetof(vorla_video_frame, data) == offsetof(vorla_frame, data));
// The free function for vorla_video_frame records is the vorla_frame one, which reads and then
// zeroes data and len, so both fields must sit at the same offsets in the two records.
static_assert(offsetof(vorla_video_frame, len) == offsetof(vorla_frame, len));

// The pipeline records keep the layout hosts were built against (x86-64);
// one free function serves both records with a (pointer, length) pair in
// their fifth and sixth 8-byte words.
static_assert(sizeof(vorla_pipeline_ffi_packet) == 48);
// The keyframe and discard flags are single bytes at 24 and 25, and data and len start the fifth
// and sixth 8-byte words at 32 and 40.
static_assert(offsetof(vorla_pipeline_ffi_packet, keyframe) == 24);
static_assert(offsetof(vorla_pipeline_ffi_packet, discard) == 25);
static_assert(offsetof(vorla_pipeline_ffi_packet, data) == 32);
static_assert(offsetof(vorla_pipeline_ffi_packet, len) == 40);
// The stream-info record is also 48 bytes, so its config pointer and length can share the packet's
// slots.
static_assert(sizeof(vorla_pipeline_ffi_stream_info) == 48);
static_assert(offsetof(vorla_pipeline_ffi_stream_info, time_base) == 8);
static_assert(offsetof(vorla_pipeline_ffi_stream_info, sample_rate) == 24);
static_assert(offsetof(vorla_pipeline_ffi_stream_info, channels) == 28);
// The stream-info free is an alias of the packet free, so it clears config and config_len only
// because they line up with data and len.
static_assert(offsetof(vorla_pipeline_ffi_stream_info, config) ==
              offsetof(vorla_pipeline_ffi_packet, data));
static_assert(offsetof(vorla_pipeline_ffi_stream_info, config_len) ==
              offsetof(vorla_pipeline_ffi_packet, len));
// Pinning every offset of the encode configuration makes a reordered field or changed padding fail
// the build instead of shifting the fields a host writes.
static_assert(sizeof(vorla_auto_video_encode_config) == 80);
static_assert(offsetof(vorla_auto_video_encode_config, time_base) == 16);
static_assert(offsetof(vorla_auto_video_encode_config, bitrate) == 32);
static_assert(offsetof(vorla_auto_video_encode_config, option_flag) == 36);
static_assert(offsetof(vorla_auto_video_encode_config, device_kind) == 40);
static_assert(offsetof(vorla_auto_video_encode_config, device_handle) == 48);
static_assert(offsetof(vorla_auto_video_encode_config, device_value) == 56);
static_assert(offsetof(vorla_auto_video_encode_config, keyframe_interval) == 64);
static_assert(offsetof(vorla_auto_video_encode_config, reserved_flag) == 68);
static_assert(offsetof(vorla_auto_video_encode_config, reserved_a) == 72);
static_assert(offsetof(vorla_auto_video_encode_config, reserved_b) == 76);
// The decode configuration carries its codec-config pointer at 40 and its length at 48, after the
// time base and option flag.
static_assert(sizeof(vorla_auto_video_decode_config) == 56);
static_assert(offsetof(vorla_auto_video_decode_config, time_base) == 16);
static_assert(offsetof(vorla_auto_video_decode_config, option_flag) == 32);
static_assert(offsetof(vorla_auto_video_decode_config, config) == 40);
static_assert(offsetof(vorla_auto_video_decode_config, config_len) == 48);
// The audio configuration records are pinned the same way, 40 and 32 bytes with their fields at
// fixed offsets.
static_assert(sizeof(vorla_audio_encode_config) == 40);
static_assert(offsetof(vorla_audio_encode_config, channels) == 8);
static_assert(offsetof(vorla_audio_encode_config, sample_format) == 12);
static_assert(offsetof(vorla_audio_encode_config, fraction) == 16);
static_assert(offsetof(vorla_audio_encode_config, bitrate) == 32);
static_assert(sizeof(vorla_audio_decode_config) == 32);
static_assert(offsetof(vorla_audio_decode_config, channels) == 8);
static_assert(offsetof(vorla_audio_decode_config, fraction) == 16);

// The three families report their ABI versions separately, so a host can check each family it uses
// on its own.
VORLA_EXPORT uint32_t vorla_container_ffi_abi_version(void) { return VORLA_CONTAINER_ABI_VERSION; }
VORLA_EXPORT uint32_t vorla_pipeline_ffi_abi_version(void) { return VORLA_PIPELINE_ABI_VERSION; }
VORLA_EXPORT uint32_t vorla_device_ffi_abi_version(void) { return VORLA_DEVICE_ABI_VERSION; }

// A NULL record is ignored, and after the free both fields are cleared, so a second call on the
// same record finds data NULL and frees nothing.
VORLA_EXPORT void vorla_packet_free(vorla_packet* packet) {
    if (!packet) return;
    // free runs only when there is both a pointer and a nonzero length; the fields are reset below
    // either way.
    if (packet->data && packet->len) free(packet->data);
    packet->data = nullptr;
    packet->len = 0;
}

// The same pattern as the packet free, applied to the codec configuration bytes.
VORLA_EXPORT void vorla_stream_info_free(vorla_stream_info* info) {
    if (!info) return;
    if (info->codec_config && info->codec_config_len) free(info->codec_config);
    info->codec_config = nullptr;
    info->codec_config_len = 0;
}

// The pair is passed by value, so nothing can be cleared on the caller's side; the host must drop
// its own pointer after this call.
VORLA_EXPORT void vorla_buffer_free(uint8_t* data, size_t len) {
    if (data && len) free(data);
}
// The pipeline family's buffer free is the same function under its own export name.
extern "C" void vorla_pipeline_ffi_buffer_free(uint8_t*, size_t) VORLA_ALIAS(vorla_buffer_free);

// One body serves every record laid out as vorla_frame; the aliases below only add export names.
VORLA_EXPORT void vorla_audio_frame_free(vorla_frame* frame) {
    if (!frame) return;
    if (frame->data && frame->len) free(frame->data);
    frame->data = nullptr;
    frame->len = 0;
}
// Camera and decoded frames use the same record, so they share the same body.
extern "C" void vorla_camera_frame_free(vorla_frame*) VORLA_ALIAS(vorla_audio_frame_free);
extern "C" void vorla_decoded_audio_frame_free(vorla_frame*) VORLA_ALIAS(vorla_audio_frame_free);
extern "C" void vorla_decoded_video_frame_free(vorla_frame*) VORLA_ALIAS(vorla_audio_frame_free);
extern "C" void vorla_desktop_audio_frame_free(vorla_frame*) VORLA_ALIAS(vorla_audio_frame_free);
// Declared with vorla_frame even though hosts pass vorla_video_frame; the offset checks at the top
// keep that sound.
extern "C" void vorla_desktop_frame_free(vorla_frame*) VORLA_ALIAS(vorla_audio_frame_free);

// Frees the pipeline packet's payload under the same rule: both a pointer and a nonzero length,
// then clear.
VORLA_EXPORT void vorla_pipeline_ffi_packet_free(vorla_pipeline_ffi_packet* packet) {
    if (!packet) return;
    if (packet->data && packet->len) free(packet->data);
    packet->data = nullptr;
    packet->len = 0;
}
// Stream-info records reach this body through the alias, and the config fields are read as data
// and len.
extern "C" void vorla_pipeline_ffi_stream_info_free(vorla_pipeline_ffi_stream_info*)
    VORLA_ALIAS(vorla_pipeline_ffi_packet_free);
