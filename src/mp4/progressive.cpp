/*
 * Merges the sample walks of several tracks into one sequence ordered by file offset.
 * progressive_walk reads each track's first sample, drops tracks that have none, and builds a
 * tournament tree: the leaves are lanes, and each inner node holds whichever child lane has the
 * lower next offset. With tracks_low, each node also keeps the lowest offset still ahead below it.
 * progressive_front reads the root; progressive_advance moves the root lane on by one sample and
 * recomputes the path from its leaf to the root.
 */
#include "mp4/progressive.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace vorla {

namespace {

constexpr uint64_t kNoOffset = std::numeric_limits<uint64_t>::max();

// Whether lane a's sample comes before lane b's.
bool before(const ProgressiveWalk& w, uint32_t a, uint32_t b) {
    // A lane with no sample loses every comparison, so an empty subtree never wins; on equal
    // offsets the lower lane number wins.
    if (a == ProgressiveWalk::kNoLane) return false;
    if (b == ProgressiveWalk::kNoLane) return true;
    const uint64_t x = w.lanes[a].next.offset, y = w.lanes[b].next.offset;
    return x != y ? x < y : a < b;
}

// Reads the lane's next sample; a lane walked to its end leaves the race.
void peek(ProgressiveLane& lane) {
    // `at` stays on the sample just read and `after` moves past it; progressive_advance later
    // copies `after` into `at`.
    lane.after = lane.at;
    lane.done = !next_edited_sample(*lane.samples, lane.after, lane.next);
}

void update(ProgressiveWalk& w, uint32_t lane) {
    size_t node = w.leaves + lane;
    const ProgressiveLane& l = w.lanes[lane];
    w.first[node] = l.done ? ProgressiveWalk::kNoLane : lane;
    if (w.tracks_low) w.low[node] = l.done ? kNoOffset : lowest_offset_ahead(*l.samples, l.at);
    for (node /= 2; node >= 1; node /= 2) {
        const uint32_t a = w.first[2 * node], b = w.first[2 * node + 1];
        w.first[node] = before(w, b, a) ? b : a;
        if (w.tracks_low) w.low[node] = std::min(w.low[2 * node], w.low[2 * node + 1]);
    }
}

}  // namespace

ProgressiveWalk progressive_walk(std::span<const TrackSamples* const> samples, std::span<const uint32_t> media,
                                 bool tracks_low) {
    ProgressiveWalk w;
    w.tracks_low = tracks_low;
    for (size_t i = 0; i < samples.size(); ++i) {
        ProgressiveLane lane;
        lane.samples = samples[i];
        lane.media = media[i];
        lane.at = edit_cursor(*samples[i]);
        peek(lane);
        if (!lane.done) w.lanes.push_back(lane);
    }
    if (w.lanes.empty()) return w;
    // Leaves are padded to a power of two. For example, 3 lanes give 4 leaves at nodes 4 to 7;
    // node 7 keeps kNoLane and kNoOffset, and node 1 is the root.
    w.leaves = std::bit_ceil(w.lanes.size());
    w.first.assign(2 * w.leaves, ProgressiveWalk::kNoLane);
    if (tracks_low) w.low.assign(2 * w.leaves, kNoOffset);
    for (size_t i = 0; i < w.lanes.size(); ++i) {
        const size_t node = w.leaves + i;
        w.first[node] = uint32_t(i);
        if (tracks_low) w.low[node] = lowest_offset_ahead(*w.lanes[i].samples, w.lanes[i].at);
    }
    for (size_t node = w.leaves - 1; node >= 1; --node) {
        const uint32_t a = w.first[2 * node], b = w.first[2 * node + 1];
        w.first[node] = before(w, b, a) ? b : a;
        if (tracks_low) w.low[node] = std::min(w.low[2 * node], w.low[2 * node + 1]);
    }
    return w;
}

const ProgressiveLane* progressive_front(const ProgressiveWalk& w) {
    if (w.first.empty() || w.first[1] == ProgressiveWalk::kNoLane) return nullptr;
    return &w.lanes[w.first[1]];
}

void progressive_advance(ProgressiveWalk& w) {
    // Call this only while progressive_front returns a lane, because the root is read without a
    // check.
    const uint32_t lane = w.first[1];
    ProgressiveLane& l = w.lanes[lane];
    l.at = l.after;
    peek(l);
    update(w, lane);
}

uint64_t progressive_lowest_offset(const ProgressiveWalk& w) { return w.low.empty() ? kNoOffset : w.low[1]; }

}  // namespace vorla
