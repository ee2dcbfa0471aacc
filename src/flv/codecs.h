// The codecs FLV carries here and their FLV identifiers: the video CodecID
// (low nibble of a video tag's first byte) and the audio SoundFormat (high
// nibble of an audio tag's first byte). One table, read both ways.
#pragma once

#include <cstdint>
#include <optional>

#include "base/media.h"

namespace vorla {

struct FlvCodec {
    CodecId codec;
    MediaKind kind;
    uint8_t flv_id;
};

inline constexpr FlvCodec kFlvCodecs[] = {
    {CodecId::H264, MediaKind::Video, 7},  // AVC
    {CodecId::Aac, MediaKind::Audio, 10},
    {CodecId::Mp3, MediaKind::Audio, 2},
};

// The FLV identifier of a codec of that kind, or nothing when FLV does not
// carry it here.
constexpr std::optional<uint8_t> flv_id_for(MediaKind kind, CodecId codec) {
    for (const auto& c : kFlvCodecs)
        if (c.kind == kind && c.codec == codec) return c.flv_id;
    return std::nullopt;
}

// The codec behind an FLV identifier of that kind.
constexpr std::optional<CodecId> flv_codec_for(MediaKind kind, uint8_t flv_id) {
    for (const auto& c : kFlvCodecs)
        if (c.kind == kind && c.flv_id == flv_id) return c.codec;
    return std::nullopt;
}

}  // namespace vorla
