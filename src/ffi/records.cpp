/*
 * Converts between the public header's C records and the internal Packet and StreamInfo model, and
 * hands byte blocks over to the caller. Inbound conversions take any caller payload or
 * configuration through input_span, so the capacity check runs before a byte is read. Outbound
 * conversions give the caller a block of its own. packet_from_c builds on packet_head_from_c and
 * packet_to_c builds on packet_head_to_c, so each direction keeps its field mapping in one place.
 */
#include "ffi/records.h"

#include <cstring>

#include "base/fault.h"

namespace vorla {

uint8_t* copy_out(const uint8_t* data, size_t len) {
    // A zero length gives NULL instead of an empty allocation, so the caller sees (NULL, 0) and
    // `data` is never read.
    if (len == 0) return nullptr;
    auto* block = static_cast<uint8_t*>(checked_malloc(len));
    memcpy(block, data, len);
    return block;
}

Packet packet_from_c(const vorla_packet& in, std::source_location where) {
    Packet p = packet_head_from_c(in);
    p.payload = SharedBytes::copy(input_span(in.data, in.len, where));
    return p;
}

Packet packet_head_from_c(const vorla_packet& in) {
    Packet p;
    p.pts = in.pts;
    p.dts = in.dts;
    p.duration = static_cast<uint64_t>(in.duration);
    p.track_id = in.track_id;
    p.keyframe = in.keyframe != 0;
    p.discard = in.discard != 0;
    return p;
}

void packet_head_to_c(const Packet& p, uint8_t* data, size_t len, vorla_packet* out) {
    out->track_id = p.track_id;
    out->pts = p.pts;
    out->dts = p.dts;
    out->duration = static_cast<int64_t>(p.duration);
    out->keyframe = p.keyframe ? 1 : 0;
    out->discard = p.discard ? 1 : 0;
    out->len = len;
    out->data = data;
}

void packet_to_c(Packet&& packet, vorla_packet* out) {
    // Moving into a local takes the caller's reference to the payload, whichever branch follows.
    // release_malloc can only give the block away when this packet is its sole holder.
    Packet p = std::move(packet);
    const size_t len = p.payload.size();
    uint8_t* data = p.payload.release_malloc();
    // NULL from release_malloc means the block could not be handed over, so the bytes are copied
    // instead; an empty payload stays (NULL, 0).
    if (!data) data = copy_out(p.payload.data(), len);
    packet_head_to_c(p, data, len, out);
}

void stream_info_to_c(const StreamInfo& info, vorla_stream_info* out) {
    out->track_id = info.track_id;
    out->codec = static_cast<uint32_t>(info.codec);
    out->time_base.time_base_num = info.time_base.num;
    out->time_base.time_base_den = info.time_base.den;
    out->is_video = info.is_video() ? 1 : 0;
    // Only video records carry width and height, and only audio records carry rate and channels;
    // the other kind's fields read 0 whatever the StreamInfo holds.
    out->width = info.is_video() ? info.width : 0;
    out->height = info.is_video() ? info.height : 0;
    out->sample_rate = info.is_video() ? 0 : info.sample_rate;
    out->channels = info.is_video() ? 0 : info.channels;
    out->codec_config_len = info.codec_config.size();
    // The configuration is copied, so the StreamInfo keeps its own bytes and the caller owns the
    // block.
    out->codec_config = copy_out(info.codec_config.data(), info.codec_config.size());
}

std::optional<StreamInfo> audio_track_from_c(const vorla_audio_track_config& in) {
    // The refusal runs before input_span, so a NULL pointer with a length never reaches the copy.
    // Example: codec 10, or codec_config NULL with length 4, gives nullopt.
    if (!codec_value_valid(in.codec) || bad_bytes(in.codec_config, in.codec_config_len))
        return std::nullopt;
    return StreamInfo::audio(static_cast<CodecId>(in.codec), in.channels, in.track_id,
                             in.sample_rate, {in.time_base.time_base_num, in.time_base.time_base_den},
                             SharedBytes::copy(input_span(in.codec_config, in.codec_config_len)));
}

std::optional<StreamInfo> video_track_from_c(const vorla_video_track_config& in) {
    if (!codec_value_valid(in.codec) || bad_bytes(in.codec_config, in.codec_config_len))
        return std::nullopt;
    return StreamInfo::video(static_cast<CodecId>(in.codec), in.track_id,
                             {in.time_base.time_base_num, in.time_base.time_base_den}, in.width,
                             in.height, SharedBytes::copy(input_span(in.codec_config, in.codec_config_len)));
}

void hand_out(OutputBuffer& out, uint8_t** data, size_t* len) {
    // take leaves the buffer empty, and the size is read before release passes ownership of the
    // block to the caller.
    OutputBlock block = out.take();
    *len = block.size();
    *data = block.release();
}

}  // namespace vorla
