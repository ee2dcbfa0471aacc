// Edit lists: reading `elst` and mapping the samples onto the movie timeline.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mp4/stbl.h"

namespace vorla {

struct EditEntry {
    uint64_t segment_duration = 0;  // movie timescale units
    int64_t media_time = 0;         // media timescale units; negative: an empty edit
    uint32_t media_rate = 0;        // 16.16 as stored; read, never used
};

std::vector<EditEntry> parse_elst(std::span<const uint8_t> payload);

// The result holds at most 2 x the samples + kEditSlack records: edit lists
// that repeat the media further are cut.
constexpr size_t kEditSlack = 1024;

// Samples in presentation order of the edits, re-timed onto the movie
// timeline; samples outside an edit's range carry the discard flag.
std::vector<Mp4Sample> apply_edit_list(const std::vector<Mp4Sample>& samples,
                                       const std::vector<EditEntry>& edits, uint32_t media_timescale,
                                       uint32_t movie_timescale);

}  // namespace vorla
