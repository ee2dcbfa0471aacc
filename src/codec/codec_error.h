// The errors of the codec backends: CodecError, which every backend
// interface operation reports, and SoftOpusError, the software Opus codec's
// own error with what it carries. Their pipeline statuses are in
// ffi/status.h.
#pragma once

#include <cstdint>
#include <optional>

namespace vorla {

enum class CodecError : uint8_t {
    Unsupported = 0,   // codec, sample format, frame kind or operation not offered
    NoBackend = 1,     // no platform backend available
    InvalidInput = 2,  // input or configuration value does not fit
    Backend = 3,       // a platform call failed
    Closed = 4,        // input after flush
};

// The printed form of an error: its name.
constexpr const char* codec_error_name(CodecError e) {
    switch (e) {
        case CodecError::Unsupported: return "Unsupported";
        case CodecError::NoBackend: return "NoBackend";
        case CodecError::InvalidInput: return "InvalidInput";
        case CodecError::Backend: return "Backend";
        case CodecError::Closed: return "Closed";
    }
    return "Unsupported";
}

// Outcome of a backend operation that can fail: no value is success.
using CodecResult = std::optional<CodecError>;
inline constexpr CodecResult kCodecOk = std::nullopt;

// Outcome of a receive operation: an item, none (nothing ready now), or an
// error.
template <class T>
struct CodecOutput {
    std::optional<T> item;
    CodecResult error;

    static CodecOutput none() { return {}; }
    static CodecOutput of(T value) { return {std::move(value), kCodecOk}; }
    static CodecOutput failed(CodecError e) { return {std::nullopt, e}; }
};

enum class SoftOpusErrorKind : uint8_t {
    Libopus = 0,                  // a libopus call failed: code, text
    UnsupportedSampleFormat = 1,  // input is not interleaved 32-bit float
    StreamMismatch = 2,           // input rate or channel count differs
    BadInputLength = 3,           // input is not exactly one frame long
    BadFrameDuration = 4,         // the duration gives no usable frame size
    Closed = 5,                   // call after close
};

struct SoftOpusError {
    SoftOpusErrorKind kind = SoftOpusErrorKind::Libopus;
    // Libopus: the library's error code and its opus_strerror text.
    int32_t libopus_code = 0;
    const char* text = nullptr;
    // BadInputLength: frame size in samples per channel, expected and given
    // byte lengths.
    uint64_t frame_size = 0;
    uint64_t expected_len = 0;
    uint64_t given_len = 0;
    // BadFrameDuration: the duration as num / den and the sample rate.
    uint64_t duration_num = 0;
    uint32_t duration_den = 0;
    uint32_t sample_rate = 0;

    static SoftOpusError of(SoftOpusErrorKind k) { return {.kind = k}; }
};

// What the software Opus encoder reports through the AudioEncoder interface.
constexpr CodecError to_codec_error(const SoftOpusError& e) {
    switch (e.kind) {
        case SoftOpusErrorKind::Libopus: return CodecError::Backend;
        case SoftOpusErrorKind::Closed: return CodecError::Closed;
        case SoftOpusErrorKind::UnsupportedSampleFormat:
        case SoftOpusErrorKind::StreamMismatch:
        case SoftOpusErrorKind::BadInputLength:
        case SoftOpusErrorKind::BadFrameDuration: return CodecError::InvalidInput;
    }
    return CodecError::Backend;
}

}  // namespace vorla
