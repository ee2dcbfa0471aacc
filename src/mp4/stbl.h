// Sample tables of one `stbl` box, expanded into per-sample records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vorla {

struct Mp4Sample {
    uint64_t offset = 0;  // absolute file offset of the first byte
    int64_t dts = 0;      // media timescale units
    uint32_t size = 0;
    uint32_t duration = 0;
    int32_t composition_offset = 0;
    bool sync = false;
    bool discard = false;
    uint32_t index = 0;  // number of the sample in its table, from 0 (keys `senc` entries)

    int64_t pts() const;
};

// Fixed-size sample tables are expanded to at most this many records in one
// movie box: a few bytes of header can otherwise ask for billions of them.
constexpr uint32_t kMaxFixedSizeSamples = 1u << 20;

// Never fails: missing or inconsistent tables give an empty list. A
// fixed-size table is cut to `*fixed_budget` samples, which it then uses up
// (kMaxFixedSizeSamples without a budget).
std::vector<Mp4Sample> parse_stbl(std::span<const uint8_t> payload, uint32_t* fixed_budget = nullptr);

}  // namespace vorla
