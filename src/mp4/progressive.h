// The samples of a progressive movie in file order: every track with
// samples is a lane walked by its own EditCursor, and at each step the lane
// whose next sample starts lowest in the file gives it (the earlier track on
// a tie). Samples so come out as their bytes arrive, interleaved as the file
// interleaves them, and a reader holds no more than the interleave distance
// of input. A tournament tree over the lanes answers the front lane and the
// lowest offset any lane may still need in constant time; moving a lane on
// costs the tree's height, so the walk stays linear in the samples however
// many tracks the movie declares.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mp4/elst.h"

namespace vorla {

struct ProgressiveLane {
    const TrackSamples* samples = nullptr;
    uint32_t media = 0;  // the lane's track among the demuxer's tracks with media
    EditCursor at;       // at `next`
    EditCursor after;    // past `next`
    Mp4Sample next;
    bool done = false;
};

struct ProgressiveWalk {
    std::vector<ProgressiveLane> lanes;
    bool tracks_low = true;  // whether `low` is kept
    // Per tree node: the lane whose next sample comes first below it
    // (kNoLane when none), and the lowest offset its lanes may still need.
    std::vector<uint32_t> first;
    std::vector<uint64_t> low;
    size_t leaves = 0;

    static constexpr uint32_t kNoLane = UINT32_MAX;
};

// A lane for every track whose walk yields a sample; `samples` must outlive
// the walk. media[i] is the track `samples[i]` belongs to. A walk that
// never answers progressive_lowest_offset need not keep `low`.
ProgressiveWalk progressive_walk(std::span<const TrackSamples* const> samples, std::span<const uint32_t> media,
                                 bool tracks_low = true);
// The lane whose sample comes next, nullptr once every lane is walked.
const ProgressiveLane* progressive_front(const ProgressiveWalk& w);
// Moves the front lane past its sample.
void progressive_advance(ProgressiveWalk& w);
// A lower bound of the offsets of every sample still to come (UINT64_MAX
// when none is left).
uint64_t progressive_lowest_offset(const ProgressiveWalk& w);

}  // namespace vorla
