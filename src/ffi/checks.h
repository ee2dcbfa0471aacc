// The argument checks every export runs before its body, in order:
// required pointers, poisoned flag, argument contents, state.
#pragma once

#include "ffi/guard.h"

namespace vorla {

template <class... P>
inline bool any_null(const P*... pointers) {
    return ((pointers == nullptr) || ...);
}

}  // namespace vorla

// Returns from the export when a required pointer is NULL or the handle is
// poisoned.
#define VORLA_CHECK_HANDLE(family, handle, ...)                            \
    do {                                                                  \
        if (::vorla::any_null(handle __VA_OPT__(, ) __VA_ARGS__))         \
            return (family).invalid_argument;                             \
        if ((handle)->poisoned) return (family).poisoned;                 \
    } while (0)
