// Scalar types and status values shared by every piece of the platform layer
// (CoreFoundation, CoreMedia, CoreVideo, VideoToolbox, AudioToolbox). The
// layer lives in vorla::platform with hidden visibility; backends bring it in
// with `using namespace vorla::platform` and read as they would elsewhere.
#pragma once

#include <cstdint>

namespace vorla::platform {

using OSStatus = int32_t;
using Boolean = uint8_t;
using UInt8 = uint8_t;
using UInt16 = uint16_t;
using UInt32 = uint32_t;
using UInt64 = uint64_t;
using SInt16 = int16_t;
using SInt32 = int32_t;
using SInt64 = int64_t;
using Float32 = float;
using Float64 = double;
using FourCharCode = uint32_t;

inline constexpr OSStatus noErr = 0;

// 'abcd' as the big-endian four-character code the platform uses.
constexpr FourCharCode fourcc(const char (&s)[5]) {
    return (FourCharCode(uint8_t(s[0])) << 24) | (FourCharCode(uint8_t(s[1])) << 16) |
           (FourCharCode(uint8_t(s[2])) << 8) | FourCharCode(uint8_t(s[3]));
}

}  // namespace vorla::platform
