/*
 * Handles faults and running out of memory. raise_fault throws a Fault for the export guard to
 * catch, report_fault prints one line naming the thread and source position, and the out-of-memory
 * functions print a report and abort. advise_large_block gives the huge-page hint that
 * reserve_or_abort applies, and checked_malloc wraps malloc with the same capacity check and
 * abort.
 */
#include "base/fault.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vorla {

void raise_fault(const char* message, std::source_location where) {
    throw Fault(message, where);
}

namespace {
thread_local const char* t_report_name = nullptr;
}

void set_thread_report_name(const char* name) { t_report_name = name; }

void report_fault(const char* message, const std::source_location* where) {
    char name[64] = {0};
    if (t_report_name)
        snprintf(name, sizeof name, "%s", t_report_name);
    else if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
        snprintf(name, sizeof name, "<unnamed>");
    long tid = syscall(SYS_gettid);
    if (where)
        fprintf(stderr, "vorla: thread '%s' (%ld) faulted at %s:%u:%u: %s\n", name, tid,
                where->file_name(), static_cast<unsigned>(where->line()),
                static_cast<unsigned>(where->column()), message);
    else
        fprintf(stderr, "vorla: thread '%s' (%ld) faulted: %s\n", name, tid, message);
}

void abort_out_of_memory(size_t bytes) {
    fprintf(stderr, "vorla: out of memory allocating %zu bytes\n", bytes);
    abort();
}

void abort_out_of_memory() {
    fprintf(stderr, "vorla: out of memory\n");
    abort();
}

void advise_large_block(void* data, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    if (bytes < 2 * kHuge) return;
    // Rounds the start up and the end down to 2 MiB boundaries. A 5 MiB block at 1 MiB gives begin
    // 2 MiB and end 6 MiB, so 4 MiB is advised.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void* checked_malloc(size_t bytes, std::source_location where) {
    // Zero bytes returns null without calling malloc, so callers see null only for a zero size.
    if (bytes == 0) return nullptr;
    check_capacity(bytes, where);
    void* p = malloc(bytes);
    if (!p) abort_out_of_memory(bytes);
    return p;
}

}  // namespace vorla
