// The error every device backend reports. In one-byte results 0xFF means
// success; 5 to 7 have no meaning on any platform yet.
#pragma once

#include <cstdint>

namespace vorla {

enum class DeviceError : uint8_t {
    Unsupported = 0,
    NoBackend = 1,
    InvalidInput = 2,
    Backend = 3,
    Closed = 4,
    Error5 = 5,
    Error6 = 6,
    Error7 = 7,
};

inline constexpr uint8_t kDeviceOk = 0xFF;

}  // namespace vorla
