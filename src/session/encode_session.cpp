/*
 * Joins one encoder to a single-track MP4 writer. open_encode_session builds the writer from the
 * encoder's stream info. encode_and_mux and finish_encode_session each feed the encoder, then
 * drain every ready packet into the writer. encode_session_output reads what the writer holds.
 * Each call stops at its first error, and packets already pushed stay in the writer.
 */
#include "session/encode_session.h"

#include "base/saturating.h"

namespace vorla {

namespace {

// Ticks of 1/den from ticks of num/den.
int64_t scale_time(int64_t t, uint64_t num) { return sat_mul_i64(t, clamp_to_i64(num)); }

}  // namespace

std::variant<std::unique_ptr<EncodeSession>, Mp4MuxError> open_encode_session(
    std::unique_ptr<VideoEncoder> encoder) {
    Mp4MuxerPayload builder = muxer_mp4_builder_new();
    StreamInfo info = encoder->stream_info();
    // The track id and numerator are read here because info is moved into the writer on the next
    // line.
    uint32_t track_id = info.track_id;
    uint64_t num = info.time_base.num;
    // On refusal the builder and the encoder both go out of scope unused; the writer is begun only
    // once its track has been accepted.
    if (auto refused = muxer_mp4_add_track(builder, std::move(info))) return *refused;
    auto s = std::make_unique<EncodeSession>();
    s->muxer = muxer_mp4_begin(std::move(builder));
    s->encoder = std::move(encoder);
    s->track_id = track_id;
    s->time_base_num = num;
    return s;
}

EncodeSessionResult drain_encoder_into_muxer(EncodeSession& s) {
    for (;;) {
        CodecOutput<Packet> out = s.encoder->receive_packet();
        // An encoder error ends the drain at once; packets pushed earlier in the loop stay in the
        // writer.
        if (out.error) return EncodeSessionError::encoder(*out.error);
        // No packet ready is the normal way out of the loop.
        if (!out.item) return std::nullopt;
        const StreamInfo& info = s.encoder->stream_info();
        if (info.kind != MediaKind::Audio && !info.codec_config.empty())
            muxer_mp4_set_codec_config(s.muxer, s.track_id, info.codec_config);
        Packet& packet = *out.item;
        packet.track_id = s.track_id;
        // Example: with time base 1001/30000, pts 2 becomes 2002 ticks of 1/30000; products beyond
        // the integer range saturate rather than wrap.
        if (s.time_base_num != 1) {
            packet.pts = scale_time(packet.pts, s.time_base_num);
            packet.dts = scale_time(packet.dts, s.time_base_num);
            packet.duration = sat_mul_u64(packet.duration, s.time_base_num);
        }
        if (auto refused = muxer_mp4_push_packet(s.muxer, packet)) return EncodeSessionError::muxer(*refused);
    }
}

EncodeSessionResult encode_and_mux(EncodeSession& s, const VideoFrame& frame) {
    if (auto e = s.encoder->send_frame(frame)) return EncodeSessionError::encoder(*e);
    return drain_encoder_into_muxer(s);
}

EncodeSessionResult finish_encode_session(EncodeSession& s) {
    if (auto e = s.encoder->flush()) return EncodeSessionError::encoder(*e);
    // The flush must come first so the drain also collects the packets it released, and the
    // writer's pending fragments are written only after the last packet.
    if (auto e = drain_encoder_into_muxer(s)) return e;
    muxer_mp4_flush(s.muxer);
    return std::nullopt;
}

std::span<const uint8_t> encode_session_output(EncodeSession& s) {
    OutputBuffer* out = muxer_mp4_output(s.muxer);
    // A writer with no output buffer yields an empty span.
    return out ? out->unread() : std::span<const uint8_t>{};
}

}  // namespace vorla
