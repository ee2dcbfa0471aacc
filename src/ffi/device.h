// The C handle behind the four capture kinds, for the exports that take one
// (the device family and the capture-fed encode-session write), and the way
// a platform build (or a test) hands a backend to the host.
#pragma once

#include <memory>

#include "device/capture.h"
#include "device/hotplug.h"
#include "vorla/vorla.h"

struct vorla_capture : vorla::CaptureHandle {};

namespace vorla {

// A fresh handle over a backend; what an open function returns where a
// platform supplies capture.
vorla_capture* capture_handle_new(std::unique_ptr<CaptureBackend> backend);
vorla_capture* capture_handle_new(std::unique_ptr<AudioCaptureBackend> backend);

}  // namespace vorla

struct vorla_gpu_device : vorla::Poisonable {};

struct vorla_device_hotplug {
    vorla::HotplugHandle h;
};
