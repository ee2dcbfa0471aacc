// Platform device identifiers and their text forms ("pipewire:node-42").
#pragma once

#include <cstdint>
#include <string>

namespace vorla {

enum class DeviceIdKind : uint8_t { Wasapi = 0, MfSymlink = 1, DxgiOutput = 2, Pipewire = 3 };

struct DeviceId {
    DeviceIdKind kind = DeviceIdKind::Pipewire;
    std::string payload;
};

// The variant's prefix followed by the payload, unchanged.
std::string device_id_text(const DeviceId& id);

}  // namespace vorla
