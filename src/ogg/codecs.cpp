/*
 * Recognises Ogg identification headers by the magic and minimum length listed in kOggCodecs. It
 * turns an Opus or Vorbis header into a StreamInfo that carries a copy of the whole header.
 * ogg_same_stream compares two streams by codec, rate, channels and the header bytes that shape
 * decoding.
 */
#include "ogg/codecs.h"

#include <algorithm>
#include <cstring>

namespace vorla {

namespace {

constexpr size_t kOpusChannelsAt = 9;
constexpr uint32_t kOpusRate = 48000;
constexpr size_t kVorbisChannelsAt = 11;
constexpr size_t kVorbisRateAt = 12;
constexpr size_t kOpusMappingAt = 18;   // family, then for family > 0 the
                                        // stream counts and one byte per channel
constexpr size_t kVorbisBlockSizesAt = 28;

StreamInfo opus_stream(std::span<const uint8_t> head) {
    // Opus always reports 48000 Hz and a 1/48000 time base, whatever the header's input rate field
    // says.
    return StreamInfo::audio(CodecId::Opus, head[kOpusChannelsAt], 0, kOpusRate, {1, kOpusRate},
                             SharedBytes::copy(head));
}

std::optional<StreamInfo> vorbis_stream(std::span<const uint8_t> id) {
    const uint8_t* r = id.data() + kVorbisRateAt;
    // The rate is read little-endian; the table's minimum of 30 bytes keeps these indexes within
    // the header.
    uint32_t rate = uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 24;
    if (rate == 0) return std::nullopt;
    return StreamInfo::audio(CodecId::Vorbis, id[kVorbisChannelsAt], 0, rate, {1, rate},
                             SharedBytes::copy(id));
}

// The bytes of an identification header that shape its packets' decoding.
std::span<const uint8_t> decoding_fields(CodecId codec, std::span<const uint8_t> id) {
    size_t at = kVorbisBlockSizesAt, n = 1;
    if (codec == CodecId::Opus) {
        at = kOpusMappingAt;
        // With mapping family 0, only the family byte counts. Otherwise the family byte, the two
        // stream counts and one byte per channel count; for example, 6 channels give 9 bytes.
        n = id.size() > at && id[at] != 0 ? 3 + size_t(id[kOpusChannelsAt]) : 1;
    }
    if (id.size() <= at) return {};
    // A header cut short yields only the bytes present.
    return id.subspan(at, std::min(n, id.size() - at));
}

}  // namespace

bool ogg_same_stream(const StreamInfo& a, const StreamInfo& b) {
    return a.codec == b.codec && a.sample_rate == b.sample_rate && a.channels == b.channels &&
           std::ranges::equal(decoding_fields(a.codec, a.codec_config.span()),
                              decoding_fields(b.codec, b.codec_config.span()));
}

std::optional<OggCodec> ogg_codec_for_header(std::span<const uint8_t> packet) {
    for (const OggCodec& c : kOggCodecs)
        if (packet.size() >= c.min_header && memcmp(packet.data(), c.magic.data(), c.magic.size()) == 0)
            return c;
    return std::nullopt;
}

std::optional<StreamInfo> ogg_identify(std::span<const uint8_t> packet) {
    auto row = ogg_codec_for_header(packet);
    if (!row) return std::nullopt;
    switch (row->codec) {
        case CodecId::Opus: return opus_stream(packet);
        case CodecId::Vorbis: return vorbis_stream(packet);
        default: return std::nullopt;
    }
}

}  // namespace vorla
