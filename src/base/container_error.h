// The error of the WebM and FLV writer facades (its status: ffi/status.h).
#pragma once

#include <cstdint>

namespace vorla {

struct ContainerError {
    enum class Kind : uint8_t {
        Format = 0,            // the format writer's own error, in format_code/value
        UnsupportedCodec = 1,  // value: the CodecId
        UnknownTrack = 2,      // value: the track id
    };
    Kind kind = Kind::Format;
    uint8_t format_code = 0;  // the writer's error kind, for Format
    uint64_t value = 0;

    static ContainerError format(uint8_t code, uint64_t value) {
        return {Kind::Format, code, value};
    }
    static ContainerError unsupported_codec(uint8_t codec) {
        return {Kind::UnsupportedCodec, 0, codec};
    }
    static ContainerError unknown_track(uint32_t track_id) {
        return {Kind::UnknownTrack, 0, track_id};
    }
};

}  // namespace vorla
