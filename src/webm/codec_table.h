// The WebM codec table: one row per codec a WebM TrackEntry names, mapping
// CodecId to its CodecID string. The demuxer looks rows up by CodecID, the
// muxer by CodecId: one table serves both directions, so a codec is added in
// one place.
//
// Every container keeps its codec knowledge in a table of this shape in its
// own folder (src/mp4/codec_table.h: sample entries; an MPEG-TS stream_type,
// FLV codec id or Ogg identification header table follows it): constexpr
// rows, a lookup per direction, no arithmetic on enum values.
#pragma once

#include <optional>
#include <string_view>

#include "base/media.h"

namespace vorla {

struct WebmCodecRow {
    CodecId codec;
    MediaKind media;
    std::string_view codec_id;  // written as it stands
    bool prefix;                // the reader also takes CodecIDs that start with it ("A_AAC/MPEG4/LC")
};

inline constexpr WebmCodecRow kWebmCodecs[] = {
    {CodecId::Av1, MediaKind::Video, "V_AV1", false},
    {CodecId::Vp9, MediaKind::Video, "V_VP9", false},
    {CodecId::Vp8, MediaKind::Video, "V_VP8", false},
    {CodecId::Aac, MediaKind::Audio, "A_AAC", true},
    {CodecId::Opus, MediaKind::Audio, "A_OPUS", false},
    {CodecId::Vorbis, MediaKind::Audio, "A_VORBIS", false},
};

// The codec a CodecID names; none for CodecIDs not in the table.
constexpr std::optional<CodecId> webm_codec_from_id(std::string_view id) {
    for (const WebmCodecRow& r : kWebmCodecs)
        if (id == r.codec_id || (r.prefix && id.starts_with(r.codec_id))) return r.codec;
    return std::nullopt;
}

// The CodecID the muxer writes for a codec; none for codecs WebM does not carry.
constexpr std::optional<std::string_view> webm_codec_id(CodecId codec) {
    for (const WebmCodecRow& r : kWebmCodecs)
        if (r.codec == codec) return r.codec_id;
    return std::nullopt;
}

}  // namespace vorla
