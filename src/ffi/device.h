// The device family's other C handles (GPU device, hotplug), beside the
// capture handle of ffi/capture.h.
#pragma once

#include "device/hotplug.h"
#include "ffi/capture.h"
#include "ffi/guard.h"

struct vorla_gpu_device : vorla::Poisonable {};

struct vorla_device_hotplug {
    vorla::HotplugHandle h;
};
