// The MP4 codec table: one row per codec an MP4 file names, mapping CodecId
// to the container's identifiers (sample-entry four-cc, configuration box,
// esds object type), with the writer's default configuration and brand. The
// moov reader looks rows up by sample entry and object type, the writer and
// the generic handles by CodecId or Mp4CodecKind: one table serves both
// directions, so a codec is added in one place.
//
// Every container keeps its codec knowledge in a table of this shape in its
// own folder (src/webm/codec_table.h: CodecID strings; an MPEG-TS stream_type,
// FLV codec id or Ogg identification header table follows it): constexpr
// rows, a lookup per direction, no arithmetic on enum values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/media.h"
#include "mp4/box_reader.h"

namespace vorla {

// The codec of an MP4 track as the MP4 reader and writer name it.
enum class Mp4CodecKind : uint8_t {
    H264 = 0,
    Hevc = 1,
    Av1 = 2,
    Vp9 = 3,
    Aac = 4,
    Opus = 5,
    Kind6 = 6,  // audio kinds without a sample entry: the handles map them, nothing writes them
    Kind7 = 7,
    Mp3 = 8,  // reader only: `mp4a` whose `esds` names MPEG-1/2 audio
    // ProRes: a visual sample entry named by its four-cc, no configuration box.
    ProResProxy = 9,
    ProResLt = 10,
    ProRes422 = 11,
    ProResHq = 12,
    ProRes4444 = 13,
    ProRes4444Xq = 14,
};

// How a sample entry is laid out and where its configuration sits.
enum class Mp4EntryLayout : uint8_t {
    None,    // no sample entry of its own
    Visual,  // visual sample entry, configuration in `config_box`
    Mp4a,    // audio sample entry with an `esds` descriptor
    Opus,    // audio sample entry with `dOps`
};

inline constexpr uint8_t kMp4DefaultAvcC[] = {0x01, 0x42, 0x00, 0x1E, 0xFF, 0xE1,
                                              0x00, 0x00, 0x01, 0x00, 0x00};
inline constexpr uint8_t kMp4DefaultHvcC[] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0xF0, 0x00, 0xFC, 0xFC, 0xF8, 0xF8, 0x00,
                                              0x00, 0x03, 0x00};
inline constexpr uint8_t kMp4DefaultAv1C[] = {0x81, 0x00, 0x00, 0x00};
inline constexpr uint8_t kMp4DefaultVpcC[] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x0A,
                                              0x82, 0x02, 0x02, 0x02, 0x00, 0x00};

struct Mp4CodecRow {
    CodecId codec;
    Mp4CodecKind kind;
    MediaKind media;
    Mp4EntryLayout layout;
    char entry[5];       // the sample entry written and read; "" for none
    char alt_entry[5];   // another sample entry the reader accepts; "" for none
    char config_box[5];  // visual entries: the configuration box; "" for none
    uint8_t object_type;  // esds objectTypeIndication (Mp4a layout)
    std::array<uint8_t, 3> alt_object_types;  // others the reader accepts; 0 for none
    std::span<const uint8_t> default_config;  // written when the track has none
    char brand[5];  // compatible brand the first such track adds to ftyp; "" for none
    bool writable;  // the writer accepts the codec
    // A track without a configuration gets one from its first payload
    // (Annex B parameter sets, an ADTS header); the init segment waits for it.
    bool config_from_payload = false;
};

// Rows sharing a sample entry (AAC and MP3 in `mp4a`) come first for the
// codec the entry names when its object type is unknown.
inline constexpr Mp4CodecRow kMp4Codecs[] = {
    {CodecId::H264, Mp4CodecKind::H264, MediaKind::Video, Mp4EntryLayout::Visual, "avc1", "avc3", "avcC", 0, {},
     kMp4DefaultAvcC, "avc1", true, true},
    {CodecId::Hevc, Mp4CodecKind::Hevc, MediaKind::Video, Mp4EntryLayout::Visual, "hvc1", "hev1", "hvcC", 0, {},
     kMp4DefaultHvcC, "hvc1", true, true},
    {CodecId::Av1, Mp4CodecKind::Av1, MediaKind::Video, Mp4EntryLayout::Visual, "av01", "", "av1C", 0, {},
     kMp4DefaultAv1C, "av01", true},
    {CodecId::Vp9, Mp4CodecKind::Vp9, MediaKind::Video, Mp4EntryLayout::Visual, "vp09", "", "vpcC", 0, {},
     kMp4DefaultVpcC, "vp09", true},
    // Without a configuration (none given, no ADTS header) the writer builds
    // AAC-LC from the track's rate and channel count. MPEG-4 audio (0x40)
    // and MPEG-2 AAC Main, LC and SSR (0x66 to 0x68).
    {CodecId::Aac, Mp4CodecKind::Aac, MediaKind::Audio, Mp4EntryLayout::Mp4a, "mp4a", "", "", 0x40,
     {0x66, 0x67, 0x68}, {}, "", true, true},
    // Without a usable OpusHead the writer makes dOps itself.
    {CodecId::Opus, Mp4CodecKind::Opus, MediaKind::Audio, Mp4EntryLayout::Opus, "Opus", "", "", 0, {}, {}, "",
     true},
    {CodecId::Mp4Kind6, Mp4CodecKind::Kind6, MediaKind::Audio, Mp4EntryLayout::None, "", "", "", 0, {}, {}, "",
     false},
    {CodecId::Mp4Kind7, Mp4CodecKind::Kind7, MediaKind::Audio, Mp4EntryLayout::None, "", "", "", 0, {}, {}, "",
     false},
    // MPEG-2 (0x69) and MPEG-1 (0x6B) audio, layers 1 to 3; QuickTime names
    // it `.mp3`, a sound entry without `esds`.
    {CodecId::Mp3, Mp4CodecKind::Mp3, MediaKind::Audio, Mp4EntryLayout::Mp4a, "mp4a", ".mp3", "", 0x6B, {0x69}, {},
     "", false},
    {CodecId::ProResProxy, Mp4CodecKind::ProResProxy, MediaKind::Video, Mp4EntryLayout::Visual, "apco", "", "",
     0, {}, {}, "", true},
    {CodecId::ProResLt, Mp4CodecKind::ProResLt, MediaKind::Video, Mp4EntryLayout::Visual, "apcs", "", "", 0, {},
     {}, "", true},
    {CodecId::ProRes422, Mp4CodecKind::ProRes422, MediaKind::Video, Mp4EntryLayout::Visual, "apcn", "", "", 0,
     {}, {}, "", true},
    {CodecId::ProResHq, Mp4CodecKind::ProResHq, MediaKind::Video, Mp4EntryLayout::Visual, "apch", "", "", 0, {},
     {}, "", true},
    {CodecId::ProRes4444, Mp4CodecKind::ProRes4444, MediaKind::Video, Mp4EntryLayout::Visual, "ap4h", "", "",
     0, {}, {}, "", true},
    {CodecId::ProRes4444Xq, Mp4CodecKind::ProRes4444Xq, MediaKind::Video, Mp4EntryLayout::Visual, "ap4x", "",
     "", 0, {}, {}, "", true},
};

// The row of a sample-entry four-cc; none for entries not in the table.
constexpr const Mp4CodecRow* mp4_codec_for_entry(uint32_t entry) {
    for (const Mp4CodecRow& r : kMp4Codecs)
        if ((r.entry[0] && fourcc(r.entry) == entry) || (r.alt_entry[0] && fourcc(r.alt_entry) == entry))
            return &r;
    return nullptr;
}

// The `mp4a` row of an esds object type; none for object types not listed
// (Vorbis, DTS, AC-3 and the other audio that `mp4a` may name).
constexpr const Mp4CodecRow* mp4_codec_for_object_type(uint8_t object_type) {
    for (const Mp4CodecRow& r : kMp4Codecs) {
        if (r.layout != Mp4EntryLayout::Mp4a) continue;
        if (r.object_type == object_type) return &r;
        for (uint8_t alt : r.alt_object_types)
            if (alt && alt == object_type) return &r;
    }
    return nullptr;
}

// The row of a kind; every kind has one.
constexpr const Mp4CodecRow& mp4_codec_for_kind(Mp4CodecKind kind) {
    for (const Mp4CodecRow& r : kMp4Codecs)
        if (r.kind == kind) return r;
    return kMp4Codecs[0];
}

// The row of a CodecId; none for codecs MP4 does not name.
constexpr const Mp4CodecRow* mp4_codec_for_id(CodecId codec) {
    for (const Mp4CodecRow& r : kMp4Codecs)
        if (r.codec == codec) return &r;
    return nullptr;
}

// The kind the writer takes for a CodecId; none for codecs it cannot write.
constexpr std::optional<Mp4CodecKind> mp4_kind_for_codec(CodecId codec) {
    const Mp4CodecRow* r = mp4_codec_for_id(codec);
    if (!r || !r->writable) return std::nullopt;
    return r->kind;
}

constexpr bool mp4_kind_is_audio(Mp4CodecKind kind) { return mp4_codec_for_kind(kind).media == MediaKind::Audio; }

}  // namespace vorla
