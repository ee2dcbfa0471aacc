/* The public header compiles as strict C11 and its records keep the layout
 * hosts were built against (x86-64). */
#include <assert.h>
#include <stddef.h>

#include "vorla/vorla.h"

/* The time base is 16 bytes. Every record below that embeds it puts it at an 8-aligned offset (8
   or 16) and leaves 16 bytes before the next field. */
static_assert(sizeof(vorla_time_base) == 16, "time base");
/* Sizes are pinned along with offsets so that tail padding is checked too. Here len ends at 56, so
   nothing may follow it. */
static_assert(sizeof(vorla_packet) == 56, "vorla_packet size");
/* track_id sits at 0 and pts at 8, which leaves 4 bytes of padding that the 8-byte timestamps
   need. */
static_assert(offsetof(vorla_packet, track_id) == 0, "");
static_assert(offsetof(vorla_packet, pts) == 8, "");
static_assert(offsetof(vorla_packet, dts) == 16, "");
static_assert(offsetof(vorla_packet, duration) == 24, "");
/* keyframe and discard are adjacent single bytes at 32 and 33. The pointer at 40 then needs 6
   bytes of padding, and a wider flag type would shift data and len. */
static_assert(offsetof(vorla_packet, keyframe) == 32, "");
static_assert(offsetof(vorla_packet, discard) == 33, "");
static_assert(offsetof(vorla_packet, data) == 40, "");
static_assert(offsetof(vorla_packet, len) == 48, "");

/* The stream info record is 64 bytes. The codec_config pointer at 48 follows channels at 40, so
   channels plus padding fill 8 bytes. */
static_assert(sizeof(vorla_stream_info) == 64, "vorla_stream_info size");
static_assert(offsetof(vorla_stream_info, track_id) == 0, "");
static_assert(offsetof(vorla_stream_info, codec) == 4, "");
/* time_base at 8 and is_video at 24 mean the embedded 16-byte time base ends exactly where
   is_video begins. */
static_assert(offsetof(vorla_stream_info, time_base) == 8, "");
static_assert(offsetof(vorla_stream_info, is_video) == 24, "");
static_assert(offsetof(vorla_stream_info, width) == 28, "");
static_assert(offsetof(vorla_stream_info, height) == 32, "");
static_assert(offsetof(vorla_stream_info, sample_rate) == 36, "");
static_assert(offsetof(vorla_stream_info, channels) == 40, "");
/* codec_config_len at 56 ends the record at 64, so the pointer and length form the last 16 bytes,
   as in vorla_packet. */
static_assert(offsetof(vorla_stream_info, codec_config) == 48, "");
static_assert(offsetof(vorla_stream_info, codec_config_len) == 56, "");

/* The audio track config also places its time base at 8. Its first 8 bytes hold fields this file
   does not pin. */
static_assert(sizeof(vorla_audio_track_config) == 48, "audio track config size");
static_assert(offsetof(vorla_audio_track_config, time_base) == 8, "");
static_assert(offsetof(vorla_audio_track_config, sample_rate) == 24, "");
static_assert(offsetof(vorla_audio_track_config, channels) == 28, "");
static_assert(offsetof(vorla_audio_track_config, codec_config) == 32, "");
static_assert(offsetof(vorla_audio_track_config, codec_config_len) == 40, "");

static_assert(sizeof(vorla_video_track_config) == 48, "video track config size");
/* The video config is the same 48 bytes as the audio one, with width and height in the 24 and 28
   slots that sample_rate and channels use there. */
static_assert(offsetof(vorla_video_track_config, width) == 24, "");
static_assert(offsetof(vorla_video_track_config, height) == 28, "");
static_assert(offsetof(vorla_video_track_config, codec_config) == 32, "");

/* The frame is 48 bytes: timing in the first 16, then rate, channel count and format, then the
   buffer pointer and length at 32 and 40. */
static_assert(sizeof(vorla_frame) == 48, "vorla_frame size");
static_assert(offsetof(vorla_frame, sample_rate) == 16, "");
static_assert(offsetof(vorla_frame, channels) == 20, "");
static_assert(offsetof(vorla_frame, format) == 24, "");
static_assert(offsetof(vorla_frame, data) == 32, "");
static_assert(offsetof(vorla_frame, len) == 40, "");
/* Video and audio frames share the offsets of data and len, so code that reads or frees the buffer
   fields finds them in the same place in either record. */
static_assert(offsetof(vorla_video_frame, data) == offsetof(vorla_frame, data), "");
static_assert(offsetof(vorla_video_frame, len) == offsetof(vorla_frame, len), "");

/* The pipeline packet is vorla_packet without track_id. Each offset is exactly 8 lower: pts 0
   against 8, keyframe 24 against 32, len 40 against 48. */
static_assert(sizeof(vorla_pipeline_ffi_packet) == 48, "pipeline packet size");
static_assert(offsetof(vorla_pipeline_ffi_packet, pts) == 0, "");
static_assert(offsetof(vorla_pipeline_ffi_packet, dts) == 8, "");
static_assert(offsetof(vorla_pipeline_ffi_packet, duration) == 16, "");
static_assert(offsetof(vorla_pipeline_ffi_packet, keyframe) == 24, "");
static_assert(offsetof(vorla_pipeline_ffi_packet, discard) == 25, "");
static_assert(offsetof(vorla_pipeline_ffi_packet, data) == 32, "");
static_assert(offsetof(vorla_pipeline_ffi_packet, len) == 40, "");

/* codec and stream_tag share the first 8 bytes, so the time base again starts at 8, and config and
   config_len end the record at 48. */
static_assert(sizeof(vorla_pipeline_ffi_stream_info) == 48, "pipeline stream info size");
static_assert(offsetof(vorla_pipeline_ffi_stream_info, codec) == 0, "");
static_assert(offsetof(vorla_pipeline_ffi_stream_info, stream_tag) == 4, "");
static_assert(offsetof(vorla_pipeline_ffi_stream_info, time_base) == 8, "");
static_assert(offsetof(vorla_pipeline_ffi_stream_info, sample_rate) == 24, "");
static_assert(offsetof(vorla_pipeline_ffi_stream_info, channels) == 28, "");
static_assert(offsetof(vorla_pipeline_ffi_stream_info, config) == 32, "");
static_assert(offsetof(vorla_pipeline_ffi_stream_info, config_len) == 40, "");

/* The encode config is 80 bytes. reserved_flag, reserved_a and reserved_b are pinned at 68, 72 and
   76 so the tail layout cannot drift. */
static_assert(sizeof(vorla_auto_video_encode_config) == 80, "video encode config size");
static_assert(offsetof(vorla_auto_video_encode_config, width) == 4, "");
static_assert(offsetof(vorla_auto_video_encode_config, height) == 8, "");
static_assert(offsetof(vorla_auto_video_encode_config, time_base) == 16, "");
static_assert(offsetof(vorla_auto_video_encode_config, bitrate) == 32, "");
static_assert(offsetof(vorla_auto_video_encode_config, option_flag) == 36, "");
static_assert(offsetof(vorla_auto_video_encode_config, device_kind) == 40, "");
/* device_handle at 48 follows device_kind at 40, so device_kind is padded to 8 bytes before the
   handle. */
static_assert(offsetof(vorla_auto_video_encode_config, device_handle) == 48, "");
static_assert(offsetof(vorla_auto_video_encode_config, device_value) == 56, "");
static_assert(offsetof(vorla_auto_video_encode_config, keyframe_interval) == 64, "");
static_assert(offsetof(vorla_auto_video_encode_config, reserved_flag) == 68, "");
static_assert(offsetof(vorla_auto_video_encode_config, reserved_a) == 72, "");
static_assert(offsetof(vorla_auto_video_encode_config, reserved_b) == 76, "");

/* time_base at 16 and option_flag at 32 mean the first 16 bytes of the decode config hold fields
   not pinned here. */
static_assert(sizeof(vorla_auto_video_decode_config) == 56, "video decode config size");
static_assert(offsetof(vorla_auto_video_decode_config, time_base) == 16, "");
static_assert(offsetof(vorla_auto_video_decode_config, option_flag) == 32, "");
static_assert(offsetof(vorla_auto_video_decode_config, config) == 40, "");
static_assert(offsetof(vorla_auto_video_decode_config, config_len) == 48, "");

/* The audio encode config carries its time base as fraction at 16 and its bitrate at 32, after
   four 4-byte fields at 0 through 12. */
static_assert(sizeof(vorla_audio_encode_config) == 40, "audio encode config size");
static_assert(offsetof(vorla_audio_encode_config, sample_rate) == 4, "");
static_assert(offsetof(vorla_audio_encode_config, channels) == 8, "");
static_assert(offsetof(vorla_audio_encode_config, sample_format) == 12, "");
static_assert(offsetof(vorla_audio_encode_config, fraction) == 16, "");
static_assert(offsetof(vorla_audio_encode_config, bitrate) == 32, "");

/* The audio decode config is the encode layout cut after fraction: the same rate, channels and
   fraction offsets, ending at 32 with no bitrate. */
static_assert(sizeof(vorla_audio_decode_config) == 32, "audio decode config size");
static_assert(offsetof(vorla_audio_decode_config, sample_rate) == 4, "");
static_assert(offsetof(vorla_audio_decode_config, channels) == 8, "");
static_assert(offsetof(vorla_audio_decode_config, fraction) == 16, "");

/* Returns 1 only when the container, pipeline and device exports report 7, 6 and 1. The && stops
   at the first mismatch, so later version calls are then not made. */
int vorla_abi_versions_ok(void) {
    return vorla_container_ffi_abi_version() == 7 && vorla_pipeline_ffi_abi_version() == 6 &&
           vorla_device_ffi_abi_version() == 1;
}
