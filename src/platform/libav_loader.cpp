/*
 * Opens libavcodec, libavutil and libswscale with dlopen and fills the LibavFunctions table by
 * looking up each symbol that VORLA_LIBAV_FUNCTIONS lists. load does the work once, and
 * loaded_libav caches its result in a function-local static. libav_available reports that result,
 * and libav() hands out the table after checking it, so callers test libav_available first.
 */
#include "platform/libav_loader.h"

#include <dlfcn.h>

#include <cstdio>

#include "base/fault.h"
#include "platform/libav.h"
#include "platform/test_seams.h"

namespace vorla::platform {

namespace {

enum class Library : int { avcodec, avutil, swscale };

// The sonames of the headers the table's types come from: a library of
// another major version has other struct layouts.
constexpr const char* kSonames[] = {
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
};

constexpr const char* kUnavailable = "video and AAC codecs are unavailable";

struct LoadedLibav {
    LibavFunctions functions{};
    bool available = false;
};

const char* file_to_open(const char* soname) {
    // A test hook may name another file for a soname. Checking its address lets the hook be absent
    // from the link, in which case the soname itself is opened.
    const char* name = &testing::libav_library != nullptr ? testing::libav_library(soname) : nullptr;
    return name ? name : soname;
}

template <typename Function>
bool resolve(void* library, Library which, const char* name, Function& out) {
    out = reinterpret_cast<Function>(dlsym(library, name));
    if (out) return true;
    // kSonames is indexed by the Library enumerator, so both must keep the same order.
    fprintf(stderr, "vorla: %s has no %s; %s\n", kSonames[int(which)], name, kUnavailable);
    return false;
}

LoadedLibav load() {
    LoadedLibav loaded;
    void* libraries[std::size(kSonames)];
    for (size_t i = 0; i < std::size(kSonames); ++i) {
        // Never closed: engines may live as long as the process.
        libraries[i] = dlopen(file_to_open(kSonames[i]), RTLD_NOW | RTLD_LOCAL);
        if (!libraries[i]) {
            const char* why = dlerror();
            fprintf(stderr, "vorla: cannot load %s (%s); %s\n", kSonames[i], why ? why : "unknown error",
                    kUnavailable);
            // Returns with available false; libraries opened before this one stay open.
            return loaded;
        }
    }
    bool resolved = true;
#define VORLA_LIBAV_RESOLVE(library, name) \
    resolved = resolved && resolve(libraries[int(Library::library)], Library::library, #name, loaded.functions.name);
    VORLA_LIBAV_FUNCTIONS(VORLA_LIBAV_RESOLVE)
#undef VORLA_LIBAV_RESOLVE
    loaded.available = resolved;
    return loaded;
}

// Filled at the first call, not when the library is loaded.
const LoadedLibav& loaded_libav() {
    static const LoadedLibav loaded = load();
    return loaded;
}

}  // namespace

bool libav_available() { return loaded_libav().available; }

const LibavFunctions& libav() {
    const LoadedLibav& loaded = loaded_libav();
    check(loaded.available, "libavcodec, libavutil or libswscale did not load");
    return loaded.functions;
}

}  // namespace vorla::platform
