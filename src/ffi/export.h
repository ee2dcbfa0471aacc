// Export markers: only functions marked here leave the shared object.
#pragma once

#define VORLA_EXPORT extern "C" __attribute__((visibility("default")))
// A second export name for the function `target`: one body, two names.
#define VORLA_ALIAS(target) __attribute__((visibility("default"), alias(#target)))
