// Test seams of the platform layer. The hooks are weak and hidden: only the
// test build defines them, so the shared object carries none and the layer
// itself keeps no state for them.
//
// - take_failure(call, &status): true when the named call is to fail now
//   with `status` (each failure is taken once). Names are the platform
//   calls: "VTCompressionSessionCreate", "VTSessionSetProperty",
//   "CFNumberCreate", "CVPixelBufferCreateWithPlanarBytes",
//   "CMBlockBufferCreateWithMemoryBlock", "CMSampleBufferCreate",
//   "VTCompressionSessionEncodeFrame", "VTCompressionSessionCompleteFrames",
//   "VTDecompressionSessionCreate", "VTDecompressionSessionDecodeFrame",
//   "VTDecompressionSessionWaitForAsynchronousFrames", and those of the other
//   sessions. "VTCompressionSessionCreate:no-session"
//   makes creation answer noErr without a session.
// - record_property(session, key, value, status): every VTSessionSetProperty
//   call with its answer.
// - attachment_mode(): how the compression session attaches NotSync to the
//   samples it produces (AttachmentMode below).
// - use_worker_thread(): compression and decompression sessions created
//   while it answers true work on a worker thread of their own and call back
//   from there.
// - libav_library(soname): the file the loader opens for that soname of
//   libavcodec, libavutil or libswscale; nullptr for the soname itself. A
//   host that names a file that does not exist sees the libraries missing.
#pragma once

#include <string>
#include <vector>

#include "platform/core_foundation.h"

namespace vorla::platform {

enum class AttachmentMode : int {
    Normal = 0,         // key samples: no array; others: [{NotSync: true}]
    NoArray = 1,        // no sample has an attachments array
    EmptyDictionary = 2,  // every sample: [{}]
    NotSyncNumber = 3,  // non-key samples: [{NotSync: 1 as a CFNumber}]
    EmptyArray = 4,     // every sample: []
};

namespace testing {
[[gnu::weak, gnu::visibility("hidden")]] bool take_failure(const char* call, OSStatus* status);
[[gnu::weak, gnu::visibility("hidden")]] void record_property(CFTypeRef session, CFStringRef key,
                                                              CFTypeRef value, OSStatus status);
[[gnu::weak, gnu::visibility("hidden")]] int attachment_mode();
[[gnu::weak, gnu::visibility("hidden")]] bool use_worker_thread();
[[gnu::weak, gnu::visibility("hidden")]] const char* libav_library(const char* soname);

// The test build's controls of the hooks above (the library never calls
// them). A property value is recorded as "true"/"false", a decimal number or
// the string's bytes.
struct RecordedProperty {
    std::string key;
    std::string value;
    OSStatus status;
};
// The call fails once, after `skip` calls that run normally.
void fail_once(const std::string& call, OSStatus status, int skip = 0);
std::vector<RecordedProperty> recorded_properties();
void set_attachment_mode(int mode);
void set_worker_thread(bool on);
// Forgets pending failures and recorded properties; modes back to normal.
void reset_seams();
}  // namespace testing

// The injected status of `call`, or noErr when it is to run normally.
inline OSStatus injected_failure(const char* call) {
    OSStatus status = noErr;
    if (&testing::take_failure != nullptr && testing::take_failure(call, &status)) return status;
    return noErr;
}

inline AttachmentMode attachment_mode() {
    return &testing::attachment_mode != nullptr ? AttachmentMode(testing::attachment_mode())
                                                : AttachmentMode::Normal;
}

inline bool use_worker_thread() {
    return &testing::use_worker_thread != nullptr && testing::use_worker_thread();
}

inline void record_property(CFTypeRef session, CFStringRef key, CFTypeRef value, OSStatus status) {
    if (&testing::record_property != nullptr) testing::record_property(session, key, value, status);
}

}  // namespace vorla::platform
