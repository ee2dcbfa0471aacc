// The demuxer's map from PID to the PES packet being assembled on it. Its
// hashing is keyed from the system's random bytes, drawn once per thread on
// first use and varied per map, so outside input cannot aim at one bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "ts/pes.h"

namespace vorla {

struct KeyedPidHash {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
    size_t operator()(uint16_t pid) const {
        uint64_t h = (uint64_t(pid) ^ k0) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 32;
        h = (h ^ k1) * 0xBF58476D1CE4E5B9ull;
        return size_t(h ^ (h >> 29));
    }
};

// A fresh pair of keys: the thread's random keys mixed with a per-thread
// count of the maps made so far.
KeyedPidHash fresh_pid_hash();

using PidMap = std::unordered_map<uint16_t, PesAssembly, KeyedPidHash>;

inline PidMap make_pid_map() { return PidMap(0, fresh_pid_hash()); }

}  // namespace vorla
