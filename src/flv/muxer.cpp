#include "flv/muxer.h"

#include "base/saturating.h"
#include "flv/codecs.h"

namespace vorla {

namespace {

constexpr int64_t kCompositionMin = -(int64_t(1) << 23);
constexpr int64_t kCompositionMax = (int64_t(1) << 23) - 1;

// First byte of an audio tag: SoundFormat, then rate 3, size 1, type 1.
uint8_t audio_tag_byte(CodecId codec) {
    auto id = flv_id_for(MediaKind::Audio, codec);
    check(id.has_value(), "FLV audio track of a codec FLV does not carry");
    return uint8_t(*id << 4 | 0x0F);
}

// First byte of a video tag: FrameType (1 key, 2 inter), then CodecID.
uint8_t video_tag_byte(CodecId codec, bool keyframe) {
    auto id = flv_id_for(MediaKind::Video, codec);
    check(id.has_value(), "FLV video track of a codec FLV does not carry");
    return uint8_t((keyframe ? 1 : 2) << 4 | *id);
}

// The call's bytes in one block of exactly their length: the sequence
// header tag when due, then the frame tag, whose payload goes from the
// caller's buffer straight into the block. On an error nothing is made; the
// sequence header is marked sent only with the frame tag behind it.
std::optional<ContainerError> write_frame(FlvMuxer& m, FlvTrackSlot& slot, FlvTagType kind,
                                          uint32_t timestamp, std::span<const uint8_t> sequence_prefix,
                                          std::span<const uint8_t> frame_prefix,
                                          std::span<const uint8_t> payload, OutputBlock& out) {
    std::vector<uint8_t>& head = m.scratch;
    head.clear();
    bool with_sequence_header = !slot.sequence_header_sent && !sequence_prefix.empty();
    if (with_sequence_header) {
        if (auto e = flv_write_tag(m.writer, kind, timestamp, sequence_prefix, slot.codec_config.span(),
                                   head))
            return ContainerError::format(*e);
    }
    if (auto e = flv_write_tag_head(m.writer, kind, timestamp, frame_prefix, payload.size(), head))
        return ContainerError::format(*e);
    const size_t payload_at = head.size();
    flv_write_tag_tail(frame_prefix.size() + payload.size(), head);
    std::span<const uint8_t> written = head;
    OutputBlock block(head.size() + payload.size());
    block.append(written.first(payload_at));
    block.append(payload);
    block.append(written.subspan(payload_at));
    out = std::move(block);
    if (with_sequence_header) slot.sequence_header_sent = true;
    return std::nullopt;
}

}  // namespace

int32_t flv_composition_time(int64_t pts, int64_t dts) {
    return clamp_i64<int32_t>(sat_sub_i64(pts, dts), kCompositionMin, kCompositionMax);
}

std::optional<ContainerError> flv_muxer_add_track(FlvMuxer& m, const StreamInfo& info) {
    if (!flv_id_for(info.kind, info.codec))
        return ContainerError::unsupported_codec(static_cast<uint8_t>(info.codec));
    auto& slot = info.is_video() ? m.video : m.audio;
    slot = FlvTrackSlot{info.codec_config, info.codec, false};
    return std::nullopt;
}

void flv_muxer_write_header(FlvMuxer& m, bool has_audio, bool has_video,
                            std::vector<uint8_t>& out) {
    flv_write_header(m.writer, has_audio, has_video, out);
}

std::optional<ContainerError> flv_muxer_push_packet(FlvMuxer& m, const FlvFrame& f, OutputBlock& out) {
    uint32_t timestamp = f.dts >= 0 && f.dts <= 0xFFFFFFFF ? uint32_t(f.dts) : 0;
    if (f.track_id == kFlvVideoTrack) {
        if (!m.video) return ContainerError::unknown_track(f.track_id);
        // AVC sequence header: key frame, AVCPacketType 0, CompositionTime 0.
        const uint8_t sequence[5] = {video_tag_byte(m.video->codec, true), 0, 0, 0, 0};
        uint32_t ct = uint32_t(flv_composition_time(f.pts, f.dts));
        const uint8_t frame[5] = {video_tag_byte(m.video->codec, f.keyframe), 1,
                                  uint8_t(ct >> 16), uint8_t(ct >> 8), uint8_t(ct)};
        return write_frame(m, *m.video, FlvTagType::Video, timestamp, sequence, frame, f.payload, out);
    }
    if (f.track_id == kFlvAudioTrack) {
        if (!m.audio) return ContainerError::unknown_track(f.track_id);
        uint8_t byte = audio_tag_byte(m.audio->codec);
        if (m.audio->codec == CodecId::Aac) {
            const uint8_t sequence[2] = {byte, 0};
            const uint8_t frame[2] = {byte, 1};
            return write_frame(m, *m.audio, FlvTagType::Audio, timestamp, sequence, frame, f.payload, out);
        }
        const uint8_t frame[1] = {byte};
        return write_frame(m, *m.audio, FlvTagType::Audio, timestamp, {}, frame, f.payload, out);
    }
    return ContainerError::unknown_track(f.track_id);
}

}  // namespace vorla
