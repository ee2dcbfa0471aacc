// Sample tables of one `stbl` box, walked one sample at a time.
//
// The tables are kept as compact copies of their entries (never more than
// the box bytes carry, whatever the counts declare), and a SampleCursor
// walks stts/ctts/stsc/stco|co64/stsz|stz2/stss together, yielding one
// Mp4Sample per step. A fixed-size table of 2^32 samples costs nothing
// until its samples are walked.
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

struct SampleRun {
    uint32_t count = 0;
    uint32_t value = 0;
};
struct ChunkRun {
    uint32_t first_chunk = 0;  // 1-based as stored; 0 reads as 1
    uint32_t samples_per_chunk = 0;
};

struct SampleTables {
    std::vector<SampleRun> stts, ctts;
    bool ctts_signed = false;
    std::vector<ChunkRun> stsc;
    std::vector<uint64_t> chunks;
    std::vector<uint32_t> sync;  // 0-based sample numbers, sorted, unique, < count
    bool has_stss = false;
    uint32_t fixed_size = 0;      // nonzero: every sample has this size
    std::vector<uint32_t> sizes;  // else one per sample
    // 0 when the tables are missing or inconsistent (fewer durations,
    // composition offsets or chunk slots than samples): no samples then.
    uint32_t count = 0;
    // Lower bounds of the offsets still to come: the lowest chunk offset
    // from each chunk on, and from each stsc entry's first chunk on.
    std::vector<uint64_t> chunk_low;  // chunks.size() + 1 entries
    std::vector<uint64_t> entry_low;  // stsc.size() + 1 entries
};

// Never fails: missing or inconsistent tables give count 0. A truncated
// `stsz`/`stz2` is ignored; other tables read the entries present.
SampleTables parse_stbl(std::span<const uint8_t> payload);

// A position in the tables: the next sample and the run, chunk and sync
// entry it falls in.
struct SampleCursor {
    uint32_t index = 0;
    uint64_t dts = 0;
    size_t stts_run = 0;
    uint32_t stts_used = 0;  // samples of stts_run already walked
    size_t ctts_run = 0;
    uint32_t ctts_used = 0;
    size_t entry = 0;                    // stsc entry
    size_t chunk = 0, chunk_end = 0;     // chunk, end of the entry's chunks
    uint32_t in_chunk = 0;               // samples of `chunk` already walked
    uint64_t offset = 0;                 // of the next sample
    size_t sync_pos = 0;                 // first entry of `sync` >= index
};

// A cursor at sample `index` (at most t.count), found from the run tables
// without walking the samples before it.
SampleCursor cursor_at(const SampleTables& t, uint32_t index);
// The sample at the cursor, which then moves past it; false at the end.
bool next_sample(const SampleTables& t, SampleCursor& c, Mp4Sample& out);
// A lower bound of the offsets of the samples from the cursor on
// (UINT64_MAX when none is left).
uint64_t lowest_offset_from(const SampleTables& t, const SampleCursor& c);
// A lower bound of every sample's offset.
uint64_t lowest_offset(const SampleTables& t);

}  // namespace vorla
