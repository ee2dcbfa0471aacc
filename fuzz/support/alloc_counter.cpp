/*
 * Counts live heap bytes through sanitizer hooks: on_malloc adds each requested size and on_free
 * subtracts the size the allocator reports for the block, both into one process-wide relaxed
 * atomic. AllocBound snapshots that counter when built, and check() compares the growth since then
 * with 16 × pushed + 1 MiB. The hooks install from a constructor before main, so no setup call is
 * needed.
 */
#include "support/alloc_counter.h"

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

std::atomic<long long> g_live{0};

void on_malloc(const volatile void*, size_t size) { g_live.fetch_add(static_cast<long long>(size), std::memory_order_relaxed); }

void on_free(const volatile void* p) {
    // Freeing null releases no block, so there is nothing to subtract.
    if (!p) return;
    const size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
    g_live.fetch_sub(static_cast<long long>(size), std::memory_order_relaxed);
}

// Installed before main, so nearly every block is counted when it is made.
[[gnu::constructor]] void install_hooks() {
    // Aborting here keeps any target from running with allocations uncounted.
    if (!__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free)) {
        fprintf(stderr, "alloc_counter: the sanitizer allocator takes no hooks\n");
        abort();
    }
}

}  // namespace

long long live_bytes() { return g_live.load(std::memory_order_relaxed); }

AllocBound::AllocBound(const char* target) : target_(target), start_(live_bytes()) {}

void AllocBound::check(size_t pushed) const {
    const long long held = live_bytes() - start_;
    // For example, 1000 bytes pushed gives 16000 + 1048576 = 1064576 bytes allowed.
    const long long bound = 16 * static_cast<long long>(pushed) + (1LL << 20);
    if (held > bound) {
        fprintf(stderr, "%s: %lld bytes live after %zu bytes pushed (bound %lld)\n", target_, held,
                pushed, bound);
        abort();
    }
}

}  // namespace fuzz
