// Loading the codec engines' libraries. libvorla.so links none of
// libavcodec, libavutil and libswscale: a host that only reads and writes
// containers never maps them (nor the codec libraries they pull in, nor
// their load-time initialisers). They are opened by the sonames of the
// headers the engines were built against, the first time a video or AAC
// backend is created, and never closed.
#pragma once

namespace vorla::platform {

// True when the three libraries are open and every function of the table in
// libav.h resolved. The first call opens them, once per process (a call on
// another thread meanwhile waits for it); when a library cannot be opened or
// lacks a function, that first call writes one line on standard error
// naming it, and every call answers false.
bool libav_available();

}  // namespace vorla::platform
