// Container errors. Each format reader or writer reports its own Kind (the
// status and message at the C boundary follow from it) in one record shape;
// the WebM and FLV writer facades report a ContainerError (its status:
// ffi/status.h).
#pragma once

#include <cstdint>

namespace vorla {

// One format's error: its kind and up to two numbers, whose meaning each
// Kind states where it is declared (e.g. a bad field's value; a stored and
// a computed CRC).
template <class Kind>
struct FormatError {
    Kind kind{};
    uint64_t value = 0;
    uint64_t other = 0;
    bool operator==(const FormatError&) const = default;
};

struct ContainerError {
    enum class Kind : uint8_t {
        Format = 0,            // the format writer's own error, in format_code/value
        UnsupportedCodec = 1,  // value: the CodecId
        UnknownTrack = 2,      // value: the track id
    };
    Kind kind = Kind::Format;
    uint8_t format_code = 0;  // the writer's error kind, for Format
    uint64_t value = 0;

    // A format writer's error, its kind as the code.
    template <class K>
    static ContainerError format(const FormatError<K>& e) {
        return {Kind::Format, static_cast<uint8_t>(e.kind), e.value};
    }
    static ContainerError unsupported_codec(uint8_t codec) {
        return {Kind::UnsupportedCodec, 0, codec};
    }
    static ContainerError unknown_track(uint32_t track_id) {
        return {Kind::UnknownTrack, 0, track_id};
    }
};

}  // namespace vorla
