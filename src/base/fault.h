// Internal faults: a failed internal check (a read outside a buffer, an
// impossible state). They are C++ exceptions that only the export guard
// catches; outside input reaches one only where a format says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <source_location>
#include <stdexcept>
#include <vector>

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

// The largest capacity anything may ask for: 2^63 - 1 bytes. A request
// above it is no shortage of memory but an impossible size (more than any
// address space holds, a length no caller's buffer has): an internal fault.
inline constexpr uint64_t kMaxCapacity = uint64_t(INT64_MAX);

inline void check_capacity(uint64_t bytes, std::source_location where = std::source_location::current()) {
    check(bytes <= kMaxCapacity, "capacity above 2^63 - 1 bytes", where);
}

// The bytes `count` elements of `size` bytes take, saturated past
// kMaxCapacity (for check_capacity).
inline uint64_t capacity_of(size_t count, size_t size) {
    return count > kMaxCapacity / size ? UINT64_MAX : uint64_t(count) * size;
}

// The name fault reports give the calling thread; the kernel keeps only 15
// bytes of a thread's name, so threads the library starts record theirs here.
// `name` must outlive the thread (a string literal).
void set_thread_report_name(const char* name);

// Writes the one-line fault report on standard error: thread name (or
// "<unnamed>") and number, source position, message.
void report_fault(const char* message, const std::source_location* where);

// Out of memory ends the process after a one-line report naming the size
// that failed.
[[noreturn]] void abort_out_of_memory(size_t bytes);
// The same where the size is not known (a small allocation inside the
// standard containers): the report names no size.
[[noreturn]] void abort_out_of_memory();

// Asks the kernel to back the whole 2 MiB pages inside a freshly allocated
// block of `bytes` at `data` with huge pages. A large block the library
// fills once (kept media data, a whole pushed file) is otherwise faulted in
// 4 KiB at a time, and on virtual machines that first touch costs far more
// than the copy itself. Only a hint; blocks under 4 MiB are left alone.
void advise_large_block(void* data, size_t bytes);

// Reserves room for `n` elements; when that fails the process ends with a
// report naming the bytes asked for. The allocation points that can be
// large (pushed input, written output, payload copies) go through this, and
// a block it moves to fresh memory gets the huge-page hint above. More than
// kMaxCapacity bytes is a fault, raised at `where`.
template <class T>
void reserve_or_abort(std::vector<T>& v, size_t n, std::source_location where = std::source_location::current()) {
    check_capacity(capacity_of(n, sizeof(T)), where);
    try {
        const T* before = v.data();
        v.reserve(n);
        if (v.data() != before) advise_large_block(v.data(), v.capacity() * sizeof(T));
    } catch (const std::bad_alloc&) {
        abort_out_of_memory(n > size_t(-1) / sizeof(T) ? size_t(-1) : n * sizeof(T));
    } catch (const std::length_error&) {
        abort_out_of_memory(n > size_t(-1) / sizeof(T) ? size_t(-1) : n * sizeof(T));
    }
}

// Room for `more` elements past the end, growing by doubling as the
// container itself would.
template <class T>
void grow_or_abort(std::vector<T>& v, size_t more, std::source_location where = std::source_location::current()) {
    if (more <= v.capacity() - v.size()) return;
    check_capacity(more > v.max_size() - v.size() ? UINT64_MAX : capacity_of(v.size() + more, sizeof(T)), where);
    const size_t need = v.size() + more;
    const size_t doubled = v.capacity() > v.max_size() / 2 ? v.max_size() : 2 * v.capacity();
    reserve_or_abort(v, need > doubled ? need : doubled, where);
}

// malloc that never returns NULL for a non-zero size; NULL for 0. More than
// kMaxCapacity bytes is a fault, raised at `where`.
void* checked_malloc(size_t bytes, std::source_location where = std::source_location::current());

}  // namespace vorla
