// Internal faults: a failed internal check (a read outside a buffer, an
// impossible state). They are C++ exceptions that only the export guard
// catches; outside input reaches one only where a format says so.
#pragma once

#include <exception>
#include <source_location>

namespace vorla {

class Fault : public std::exception {
public:
    Fault(const char* message, std::source_location where) : message_(message), where_(where) {}
    const char* what() const noexcept override { return message_; }
    const std::source_location& where() const { return where_; }

private:
    const char* message_;  // always a string literal
    std::source_location where_;
};

[[noreturn]] void raise_fault(const char* message,
                              std::source_location where = std::source_location::current());

// Asserts an internal invariant.
inline void check(bool ok, const char* message,
                  std::source_location where = std::source_location::current()) {
    if (!ok) [[unlikely]]
        raise_fault(message, where);
}

// The name fault reports give the calling thread; the kernel keeps only 15
// bytes of a thread's name, so threads the library starts record theirs here.
// `name` must outlive the thread (a string literal).
void set_thread_report_name(const char* name);

// Writes the one-line fault report on standard error: thread name (or
// "<unnamed>") and number, source position, message.
void report_fault(const char* message, const std::source_location* where);

// Out of memory ends the process after a one-line report.
[[noreturn]] void abort_out_of_memory(size_t bytes);

// malloc that never returns NULL for a non-zero size; NULL for 0.
void* checked_malloc(size_t bytes);

}  // namespace vorla
