/*
 * Builds a device's text form from a prefix chosen by kind followed by the unchanged payload:
 * Pipewire with "node-42" gives "pipewire:node-42".
 */
#include "device/device_id.h"

namespace vorla {

std::string device_id_text(const DeviceId& id) {
    const char* prefix = "pipewire:";
    switch (id.kind) {
        case DeviceIdKind::Wasapi: prefix = "wasapi:"; break;
        case DeviceIdKind::MfSymlink: prefix = "mf-symlink:"; break;
        case DeviceIdKind::DxgiOutput: prefix = "dxgi-output:"; break;
        case DeviceIdKind::Pipewire: prefix = "pipewire:"; break;
    }
    return prefix + id.payload;
}

}  // namespace vorla
