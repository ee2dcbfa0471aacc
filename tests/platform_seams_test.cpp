// The test build's platform seams: injected call failures, the property
// recorder, the attachment mode and the worker-thread switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "platform/test_seams.h"

namespace vorla::platform::testing {

namespace {
// Every seam accessor locks this mutex, so seams can be set and read from different threads.
std::mutex seam_mutex;
// `skip` is the number of matching calls that are let through before the failure is reported.
struct PendingFailure {
    std::string call;
    OSStatus status;
    int skip;
};
// Entries are kept in the order fail_once added them, and the first entry whose name matches is
// the one used.
std::vector<PendingFailure> pending_failures;
std::vector<RecordedProperty> recorded;
int mode = 0;
bool worker = false;

std::string describe(CFTypeRef value) {
    if (!value) return "NULL";
    switch (CFGetTypeID(value)) {
        case kCFTypeIDBoolean: return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false";
        case kCFTypeIDNumber: {
            int64_t v = 0;
            CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &v);
            return std::to_string(v);
        }
        case kCFTypeIDString: return std::string(cf_string_view(static_cast<CFStringRef>(value)));
        default: return "object";
    }
}
}  // namespace

// Finds the first pending entry with this call name. While its skip count is above zero, each call
// only lowers it by one and reports no failure. After that, the status is reported and the entry
// is removed, so each fail_once fires exactly once. For example, with skip 2, calls one and two
// pass, call three fails, and call four passes.
bool take_failure(const char* call, OSStatus* status) {
    std::lock_guard lock(seam_mutex);
    auto it = std::find_if(pending_failures.begin(), pending_failures.end(),
                           [&](const auto& f) { return f.call == call; });
    if (it == pending_failures.end()) return false;
    if (it->skip > 0) {
        --it->skip;
        return false;
    }
    *status = it->status;
    pending_failures.erase(it);
    return true;
}

// The target object is not recorded, and a null key is stored as "NULL".
void record_property(CFTypeRef, CFStringRef key, CFTypeRef value, OSStatus status) {
    std::lock_guard lock(seam_mutex);
    recorded.push_back({key ? describe(key) : "NULL", describe(value), status});
}

int attachment_mode() {
    std::lock_guard lock(seam_mutex);
    return mode;
}

bool use_worker_thread() {
    std::lock_guard lock(seam_mutex);
    return worker;
}

void fail_once(const std::string& call, OSStatus status, int skip) {
    std::lock_guard lock(seam_mutex);
    pending_failures.push_back({call, status, skip});
}

std::vector<RecordedProperty> recorded_properties() {
    std::lock_guard lock(seam_mutex);
    return recorded;
}

void set_attachment_mode(int m) {
    std::lock_guard lock(seam_mutex);
    mode = m;
}

void set_worker_thread(bool on) {
    std::lock_guard lock(seam_mutex);
    worker = on;
}

// Returns every seam to its default: no pending failures, no recordings, mode 0 and no worker
// thread.
void reset_seams() {
    std::lock_guard lock(seam_mutex);
    pending_failures.clear();
    recorded.clear();
    mode = 0;
    worker = false;
}

}  // namespace vorla::platform::testing

namespace {

using namespace vorla::platform;
namespace seams = vorla::platform::testing;

TEST(PlatformSeams, FailureIsTakenOnceByName) {
    seams::reset_seams();
    seams::fail_once("CFNumberCreate", -1);
    EXPECT_EQ(injected_failure("VTSessionSetProperty"), noErr);
    EXPECT_EQ(injected_failure("CFNumberCreate"), -1);
    EXPECT_EQ(injected_failure("CFNumberCreate"), noErr);
    // With skip 2, the first two VTSessionSetProperty calls pass, the third gets -2, and the entry
    // is then gone.
    seams::fail_once("VTSessionSetProperty", -2, 2);
    EXPECT_EQ(injected_failure("VTSessionSetProperty"), noErr);
    EXPECT_EQ(injected_failure("VTSessionSetProperty"), noErr);
    EXPECT_EQ(injected_failure("VTSessionSetProperty"), -2);
    EXPECT_EQ(injected_failure("VTSessionSetProperty"), noErr);
}

}  // namespace

// libx265 (3.5) keeps one parameter block of every encoder it opens past
// x265_encoder_close; the leak checker of the sanitizer build is told so.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
