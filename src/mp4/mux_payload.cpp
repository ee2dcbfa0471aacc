/*
 * Wraps an Mp4Muxer in two optional slots so that tracks go into the builder and packets go into
 * the writer. muxer_mp4_add_track fills the builder and records each accepted StreamInfo.
 * muxer_mp4_begin moves the builder into a new payload's writer slot. Push, flush, output and
 * codec-config calls act only on the writer, so tracks must be added before begin and packets
 * pushed after it; a call on an empty slot returns an error or does nothing.
 */
#include "mp4/mux_payload.h"

namespace vorla {

Mp4MuxerPayload muxer_mp4_builder_new() {
    Mp4MuxerPayload p;
    p.builder = mp4_muxer_new();
    return p;
}

Mp4MuxerPayload muxer_mp4_builder_new_with_fragment_batch(uint64_t n) {
    Mp4MuxerPayload p;
    p.builder = mp4_muxer_with_fragment_batch(n);
    return p;
}

std::optional<Mp4MuxError> muxer_mp4_add_track(Mp4MuxerPayload& p, StreamInfo info) {
    // The payload returned by begin has no builder, so a track added after begin is refused here.
    if (!p.builder) return Mp4MuxError::DuplicateTrack;
    auto kind = mp4_kind_for_codec(info.codec);
    if (!kind) return Mp4MuxError::UnsupportedCodec;
    TrackInfo t;
    t.codec_config = info.codec_config;
    t.time_base = info.time_base;
    t.track_id = info.track_id;
    // Video tracks keep only their dimensions and audio tracks only their rate and channels; the
    // other pair is zeroed.
    t.width = info.is_video() ? info.width : 0;
    t.height = info.is_video() ? info.height : 0;
    t.sample_rate = info.is_video() ? 0 : info.sample_rate;
    t.channels = info.is_video() ? 0 : info.channels;
    t.kind = *kind;
    // The stream is recorded only after the muxer accepts the track, which keeps `streams` in step
    // with the muxer's tracks.
    if (auto error = mp4_muxer_add_track(*p.builder, std::move(t))) return error;
    p.streams.push_back(std::move(info));
    return std::nullopt;
}

Mp4MuxerPayload muxer_mp4_begin(Mp4MuxerPayload&& p) {
    Mp4MuxerPayload out;
    // A payload that never had a builder still gets a writer: an empty muxer.
    out.writer = p.builder ? std::move(*p.builder) : mp4_muxer_new();
    out.streams = std::move(p.streams);
    return out;
}

std::optional<Mp4MuxError> muxer_mp4_push_packet(Mp4MuxerPayload& p, const Packet& packet) {
    if (!p.writer) return Mp4MuxError::TrackNotFound;
    return mp4_muxer_push_packet(*p.writer, packet);
}

std::optional<Mp4MuxError> muxer_mp4_push_borrowed(Mp4MuxerPayload& p, const Packet& head,
                                                   std::span<const uint8_t> payload) {
    if (!p.writer) return Mp4MuxError::TrackNotFound;
    return mp4_muxer_push_borrowed(*p.writer, head, payload);
}

OutputBuffer* muxer_mp4_output(Mp4MuxerPayload& p) {
    return p.writer ? &p.writer->output : nullptr;
}

void muxer_mp4_flush(Mp4MuxerPayload& p) {
    if (p.writer) mp4_muxer_flush(*p.writer);
}

void muxer_mp4_set_codec_config(Mp4MuxerPayload& p, uint32_t track_id, SharedBytes config) {
    if (p.writer) mp4_muxer_set_codec_config(*p.writer, track_id, std::move(config));
}

}  // namespace vorla
