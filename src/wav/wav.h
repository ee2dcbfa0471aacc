// WAV: a writer that collects sample bytes and hands out a RIFF/WAVE file
// with the canonical 44-byte header when finished, and a parser of a whole
// file held in memory. Both know integer PCM (format tag 1) and IEEE float
// (format tag 3) only; WAVE_FORMAT_EXTENSIBLE and every other tag are
// refused by the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/container_error.h"
#include "base/media.h"

namespace vorla {

enum class WavSampleFormat : uint8_t { Integer = 0, Float = 1 };

// The sample format for a value of the C record (0 or 1, the whole value).
std::optional<WavSampleFormat> wav_sample_format_from_value(uint32_t value);

constexpr size_t kWavHeaderSize = 44;

struct WavMuxer {
    // The 44 header bytes (written at finish) followed by every pushed byte;
    // absent once finished.
    std::optional<std::vector<uint8_t>> data = std::vector<uint8_t>(kWavHeaderSize);
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint16_t bits_per_sample = 0;
    WavSampleFormat sample_format = WavSampleFormat::Integer;
};

// Appends sample bytes; any count, not only whole blocks.
void wav_muxer_push_bytes(WavMuxer& m, std::span<const uint8_t> bytes);
// Takes the collected bytes and returns the whole file: header, data, and a
// zero pad byte when the data size is odd. The muxer is finished afterwards.
std::vector<uint8_t> wav_muxer_finish(WavMuxer& m);

// The two size fields of the header for `data_len` sample bytes: the data
// size saturated to 32 bits, and the RIFF size (36 + data + pad byte) too.
struct WavSizes {
    uint32_t riff;
    uint32_t data;
};
WavSizes wav_sizes(uint64_t data_len);

enum class WavErrorKind : uint8_t {
    NotRiffWave = 0,
    MissingFmt = 1,
    FmtTooShort = 2,
    UnsupportedFormat = 3,  // value: the format tag
    ZeroSampleRate = 4,     // a 1/0 time base would follow
};

using WavError = FormatError<WavErrorKind>;

// A parsed file: the stream, and the sample bytes as a range of the input.
struct WavFile {
    StreamInfo info;
    std::span<const uint8_t> data;  // the last "data" chunk, cut at the end of the input
    uint64_t duration = 0;          // sample frames
};

// Walks the chunks of a whole RIFF/WAVE file.
std::variant<WavFile, WavError> wav_parse(std::span<const uint8_t> bytes);

}  // namespace vorla
