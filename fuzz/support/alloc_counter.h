// Live heap bytes of the fuzzing process, counted by the sanitizer
// allocator's malloc and free hooks (every malloc-family call and every
// operator new and delete pass through them). Linked into the fuzz targets
// only, never into the library or the tests.
//
// A demuxer target opens an AllocBound when it creates the handle and calls
// check() after every push and every poll: the bytes allocated since then
// and still live must stay within 16 x the bytes pushed + 1 MiB, or the
// process aborts with a message naming the target, the bytes held and the
// bytes pushed (libFuzzer then saves the input as a crash).
#pragma once

#include <cstddef>

namespace fuzz {

// Bytes allocated and not yet freed by the whole process.
long long live_bytes();

class AllocBound {
public:
    explicit AllocBound(const char* target);
    // Aborts when the growth since construction exceeds the bound for `pushed`.
    void check(size_t pushed) const;

private:
    const char* target_;
    long long start_;
};

}  // namespace fuzz
