#include "ts/pid_map.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>

namespace vorla {

namespace {

// Constant-initialised and trivially destructible: no initialiser runs for
// it, at load or at thread start. Filled by the first map on each thread.
struct ThreadKeys {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
    uint64_t maps = 0;
    bool filled = false;
};
thread_local ThreadKeys t_keys;

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void fill(ThreadKeys& k) {
    uint64_t buf[2] = {0, 0};
    auto* p = reinterpret_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = getrandom(p + got, sizeof buf - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (got < sizeof buf) {
        // No random source: the clock and this thread's address still vary
        // the keys between runs and threads.
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        buf[0] ^= mix(uint64_t(ts.tv_nsec) ^ uint64_t(ts.tv_sec) << 32);
        buf[1] ^= mix(reinterpret_cast<uintptr_t>(&k));
    }
    k.k0 = buf[0];
    k.k1 = buf[1];
    k.filled = true;
}

}  // namespace

KeyedPidHash fresh_pid_hash() {
    ThreadKeys& k = t_keys;
    if (!k.filled) fill(k);
    uint64_t n = ++k.maps;
    return {k.k0 ^ mix(n), k.k1 + n};
}

}  // namespace vorla
