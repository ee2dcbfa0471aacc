/*
 * Writes and parses RIFF/WAVE files. The muxer appends sample bytes behind 44 reserved bytes. At
 * finish it overwrites those bytes with a header whose sizes come from wav_sizes and whose format
 * tag comes from kFormatTags, the one table both directions read. The parser walks the chunks,
 * keeping the last data chunk and the last fmt chunk. From them it derives a PCM StreamInfo timed
 * in samples and a whole-frame duration.
 */
#include "wav/wav.h"

#include <cstring>

#include "base/byte_writer.h"
#include "base/saturating.h"

namespace vorla {

namespace {

// Sample formats and their format tags, both directions.
struct WavFormatTag {
    WavSampleFormat format;
    uint16_t tag;
};
constexpr WavFormatTag kFormatTags[] = {
    {WavSampleFormat::Integer, 1},
    {WavSampleFormat::Float, 3},
};

// A format with no row raises a fault instead of returning an error.
uint16_t tag_of(WavSampleFormat f) {
    for (const auto& t : kFormatTags)
        if (t.format == f) return t.tag;
    raise_fault("WAV sample format without a tag");
}

std::optional<WavSampleFormat> format_of_tag(uint16_t tag) {
    for (const auto& t : kFormatTags)
        if (t.tag == tag) return t.format;
    return std::nullopt;
}

bool id_is(std::span<const uint8_t> b, size_t at, const char (&id)[5]) {
    return std::memcmp(b.data() + at, id, 4) == 0;
}

// A sample takes whole bytes (12 bits take 2, 20 take 3): the bytes of one
// frame of every channel, kept to 16 bits.
uint16_t block_align(uint16_t channels, uint16_t bits_per_sample) {
    // For example, 2 channels of 24 bits take 3 bytes each, giving 6.
    return uint16_t(uint32_t(channels) * ((uint32_t(bits_per_sample) + 7) / 8));
}

uint32_t u32le_at(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

uint16_t u16le_at(std::span<const uint8_t> b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

struct Fmt {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t bits_per_sample = 0;
};

}  // namespace

// Matches the enum's numeric value, not the format tag: value 1 gives Float, whose tag is 3.
std::optional<WavSampleFormat> wav_sample_format_from_value(uint32_t value) {
    for (const auto& t : kFormatTags)
        if (static_cast<uint32_t>(t.format) == value) return t.format;
    return std::nullopt;
}

void wav_muxer_push_bytes(WavMuxer& m, std::span<const uint8_t> bytes) {
    check(m.data.has_value(), "WAV muxer used after finish");
    m.data->insert(m.data->end(), bytes.begin(), bytes.end());
}

WavSizes wav_sizes(uint64_t data_len) {
    // The pad byte for odd data counts toward the RIFF size. For data_len 5, riff is 42 and data
    // is 5. Sizes beyond 32 bits clamp.
    uint64_t pad = data_len & 1;
    return {sat_u32(sat_add_u64(data_len, 36 + pad)), sat_u32(data_len)};
}

std::vector<uint8_t> wav_muxer_finish(WavMuxer& m) {
    check(m.data.has_value(), "WAV muxer finished twice");
    // The optional is emptied, so any later push or finish fails its check.
    std::vector<uint8_t> file = std::move(*m.data);
    m.data.reset();
    // The vector always starts with the 44 reserved bytes, so this never wraps.
    uint64_t data_len = file.size() - kWavHeaderSize;
    WavSizes sizes = wav_sizes(data_len);
    uint16_t align = block_align(m.channels, m.bits_per_sample);
    std::vector<uint8_t> header;
    header.reserve(kWavHeaderSize);
    ByteWriter w(header);
    w.fourcc("RIFF");
    w.u32le(sizes.riff);
    w.fourcc("WAVE");
    w.fourcc("fmt ");
    // The fmt body is 16 bytes with no extension, so the data chunk starts at byte 36.
    w.u32le(16);
    w.u16le(tag_of(m.sample_format));
    w.u16le(m.channels);
    w.u32le(m.sample_rate);
    // Byte rate, computed in 64 bits: 48000 Hz with align 4 gives 192000.
    w.u32le(uint32_t(uint64_t(m.sample_rate) * align));
    w.u16le(align);
    w.u16le(m.bits_per_sample);
    w.fourcc("data");
    w.u32le(sizes.data);
    std::memcpy(file.data(), header.data(), kWavHeaderSize);
    // The pad byte follows the data; riff already counts it.
    if (data_len & 1) file.push_back(0);
    return file;
}

std::variant<WavFile, WavError> wav_parse(std::span<const uint8_t> b) {
    const size_t n = b.size();
    if (n < 12 || !id_is(b, 0, "RIFF") || !id_is(b, 8, "WAVE"))
        return WavError{WavErrorKind::NotRiffWave};
    std::optional<Fmt> fmt;
    std::span<const uint8_t> data;
    uint64_t p = 12;
    // Each chunk header is 8 bytes: a 4-byte id and a little-endian size.
    while (p + 8 <= n) {
        uint32_t size = u32le_at(b, size_t(p) + 4);
        uint64_t body = p + 8;
        // A size that runs past the input is cut at the end rather than refused. The sum is done
        // in 64 bits, so it cannot wrap.
        uint64_t end = body + size < n ? body + size : n;
        auto chunk = b.subspan(size_t(body), size_t(end - body));
        if (id_is(b, size_t(p), "data")) {
            data = chunk;
        } else if (id_is(b, size_t(p), "fmt ")) {
            // Only the tag, channels (offset 2), rate (4) and bits (14) are read. The stored byte
            // rate and block align are not read.
            if (chunk.size() < 16) return WavError{WavErrorKind::FmtTooShort};
            uint16_t tag = u16le_at(chunk, 0);
            if (!format_of_tag(tag)) return WavError{WavErrorKind::UnsupportedFormat, tag};
            fmt = Fmt{u16le_at(chunk, 2), u32le_at(chunk, 4), u16le_at(chunk, 14)};
        }
        // Chunks are padded to even sizes: a 5-byte chunk at 12 puts the next one at 26. `p` may
        // pass `n`, which ends the loop.
        p = end + (size & 1);
    }
    if (!fmt) return WavError{WavErrorKind::MissingFmt};
    if (fmt->sample_rate == 0) return WavError{WavErrorKind::ZeroSampleRate};
    WavFile file;
    // The time base is 1/sample_rate, so timestamps count sample frames.
    file.info = StreamInfo::audio(CodecId::Pcm, fmt->channels, 0, fmt->sample_rate,
                                  {1, fmt->sample_rate}, {});
    file.data = data;
    uint16_t align = block_align(fmt->channels, fmt->bits_per_sample);
    // A trailing partial frame is dropped: 10 bytes with align 4 give 2 frames. An align of 0
    // divides by 1 instead.
    file.duration = data.size() / (align ? align : 1);
    return file;
}

}  // namespace vorla
