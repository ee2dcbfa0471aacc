// The guard every export body runs under: an internal fault is reported on
// standard error, the handle is poisoned and the family's fault status is
// returned. Nothing crosses the C boundary. Every report names a source
// position: a Fault's own, else (an exception of the standard library,
// which carries none) the guard's call site in the export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <source_location>

#include "base/fault.h"
#include "ffi/status.h"

namespace vorla {

// Every handle carries this flag; only the guard sets it.
struct Poisonable {
    bool poisoned = false;
};

namespace testing {
// Defined by the test build only: answers true when the next guarded body
// is to fault. Weak and hidden, so the shared object never carries it.
[[gnu::weak, gnu::visibility("hidden")]] bool take_injected_fault();
}  // namespace testing

inline void maybe_inject_fault() {
    if (&testing::take_injected_fault != nullptr && testing::take_injected_fault())
        raise_fault("injected fault");
}

// Runs body and reports whatever it throws. True when the body completed.
template <class F>
bool run_guarded(F&& body, std::source_location where = std::source_location::current()) noexcept {
    try {
        maybe_inject_fault();
        body();
        return true;
    } catch (const Fault& e) {
        report_fault(e.what(), &e.where());
    } catch (const std::bad_alloc&) {
        // The large allocation points report their size themselves.
        abort_out_of_memory();
    } catch (const std::exception& e) {
        report_fault(e.what(), &where);
    } catch (...) {
        report_fault("unknown exception", &where);
    }
    return false;
}

// Status-returning body on a handle: a fault poisons the handle.
template <class F>
uint32_t guarded(const FamilyStatus& family, Poisonable* handle, F&& body,
                 std::source_location where = std::source_location::current()) noexcept {
    uint32_t status = 0;
    if (run_guarded([&] { status = body(); }, where)) return status;
    if (handle) handle->poisoned = true;
    return family.fault;
}

// Count queries: 0 on a fault, and the handle stays as it was.
template <class F>
size_t guarded_count(F&& body, std::source_location where = std::source_location::current()) noexcept {
    size_t n = 0;
    return run_guarded([&] { n = body(); }, where) ? n : 0;
}

// Constructors: NULL on a fault.
template <class T, class F>
T* guarded_create(F&& body, std::source_location where = std::source_location::current()) noexcept {
    T* h = nullptr;
    return run_guarded([&] { h = body(); }, where) ? h : nullptr;
}

}  // namespace vorla
