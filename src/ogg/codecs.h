// The codecs an Ogg stream may carry and the identification header that
// names each: one table, the only place either is spelled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/media.h"

namespace vorla {

struct OggCodec {
    CodecId codec;
    std::string_view magic;  // the first bytes of the identification header
    size_t min_header;       // the shortest identification header accepted
    uint32_t headers;        // header packets that begin a stream, identification included
};

inline constexpr std::array<OggCodec, 2> kOggCodecs = {{
    {CodecId::Opus, std::string_view("OpusHead", 8), 19, 2},     // OpusTags
    {CodecId::Vorbis, std::string_view("\x01vorbis", 7), 30, 3}, // comment, setup
}};

// The table row whose magic begins `packet` and whose length it reaches.
std::optional<OggCodec> ogg_codec_for_header(std::span<const uint8_t> packet);

// The stream an identification header describes (Opus first, then Vorbis),
// or nothing for any other packet, a short header or a Vorbis rate of 0.
// The codec configuration is a copy of the whole header.
std::optional<StreamInfo> ogg_identify(std::span<const uint8_t> packet);

// Whether packets of stream `b` decode as packets of stream `a`: the same
// codec, rate and channels, and the same layout of the identification
// header's decoding fields (Opus: the channel mapping; Vorbis: the block
// sizes). Opus's input rate, pre-skip and gain, and Vorbis's bitrates, are
// not compared.
bool ogg_same_stream(const StreamInfo& a, const StreamInfo& b);

}  // namespace vorla
