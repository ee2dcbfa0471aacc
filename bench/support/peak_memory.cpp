/*
 * Replaces the C allocator's entry points with wrappers that call the C library's own __libc_
 * functions and keep a process-wide live byte total, raising a recorded peak whenever the total
 * passes it. vb::peak_reset makes the current total both base and peak, and vb::peak_bytes reports
 * how far the peak rose above that base. All counters are relaxed atomics, so allocations from
 * every thread add to the same totals.
 */
#include "support/peak_memory.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// Counted by malloc_usable_size rather than the requested size, so each block weighs what the
// allocator actually reserved for it.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
std::atomic<int64_t> g_base{0};

void add(void* p) {
    if (!p) return;
    // fetch_add returns the total before the addition, so the block's size is added once more to
    // get the total after it.
    int64_t now = g_live.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed) +
                  int64_t(malloc_usable_size(p));
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads peak with the stored value, so the loop retries
    // only while this total is still higher.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void sub(void* p) {
    if (p) g_live.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

// Exported by name: the shared libraries (libavutil allocates through
// posix_memalign) must reach these rather than the C library's, whatever
// visibility the build gives by default.
#define VB_EXPORT __attribute__((visibility("default")))

extern "C" {

VB_EXPORT void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    add(p);
    return p;
}
VB_EXPORT void* calloc(size_t n, size_t m) {
    void* p = __libc_calloc(n, m);
    add(p);
    return p;
}
VB_EXPORT void* realloc(void* old, size_t n) {
    // Removed before the call, because once the block moves, old no longer names a block whose
    // size can be read.
    sub(old);
    void* p = __libc_realloc(old, n);
    if (p) add(p);
    else if (old && n) add(old);
    return p;
}
VB_EXPORT void free(void* p) {
    sub(p);
    __libc_free(p);
}
VB_EXPORT void* memalign(size_t a, size_t n) {
    void* p = __libc_memalign(a, n);
    add(p);
    return p;
}
// Goes through the memalign wrapper, so the block is counted there once.
VB_EXPORT void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
VB_EXPORT int posix_memalign(void** out, size_t a, size_t n) {
    void* p = __libc_memalign(a, n);
    // On failure *out is left as it was.
    if (!p) return ENOMEM;
    add(p);
    *out = p;
    return 0;
}

}  // extern "C"

namespace vb {

void peak_reset() {
    int64_t now = g_live.load();
    g_base.store(now);
    g_peak.store(now);
}

size_t peak_bytes() {
    int64_t d = g_peak.load() - g_base.load();
    // Clamped so a peak below the base reads as 0.
    return d > 0 ? size_t(d) : 0;
}

}  // namespace vb
