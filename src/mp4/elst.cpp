/*
 * Reads an edit list payload into entries and replays a track's samples through those edits.
 * make_track_samples notes where the edits with a media time end and whether editing applies at
 * all. next_edited_sample then walks the edits in order: it starts each one at a sample chosen by
 * first_reaching and edit_begin, moves each sample onto the movie timeline, and flags the samples
 * outside the edit as discarded. lowest_offset_ahead gives the lowest file offset the cursor may
 * still read.
 */
#include "mp4/elst.h"

#include <algorithm>
#include <limits>

#include "base/byte_reader.h"
#include "base/saturating.h"

namespace vorla {

std::vector<EditEntry> parse_elst(std::span<const uint8_t> payload) {
    std::vector<EditEntry> edits;
    ByteReader r(payload);
    // Fewer than 8 bytes (version, flags, count) gives no edits.
    if (!r.has(8)) return edits;
    const bool v1 = r.u8() == 1;
    r.skip(3);
    const size_t entry_size = v1 ? 20 : 12;
    const uint32_t count = r.u32be();
    // The declared count is capped by the entries that fit: count 1000 with 36 bytes left in
    // version 0 reads 3 entries.
    const size_t n = std::min<size_t>(count, r.remaining() / entry_size);
    edits.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        EditEntry e;
        if (v1) {
            e.segment_duration = r.u64be();
            e.media_time = int64_t(r.u64be());
        } else {
            e.segment_duration = r.u32be();
            // Sign-extended from 32 bits, so a version 0 media time of all ones stays -1, an empty
            // edit.
            e.media_time = int32_t(r.u32be());
        }
        e.media_rate = r.u32be();
        edits.push_back(e);
    }
    return edits;
}

namespace {

constexpr uint64_t kNoOffset = std::numeric_limits<uint64_t>::max();

// The last tick a sample presents: an audio sample that spans an edit's
// media time is presented in part and must not be lost.
int64_t last_tick(int64_t pts, uint32_t duration) {
    // Zero duration gives pts itself; pts 100 with duration 1024 gives 1123.
    return duration ? sat_add_i64(pts, int64_t(duration) - 1) : pts;
}

int32_t composition_of(const SampleTables& t, uint32_t value) {
    // Unsigned offsets are clamped to INT32_MAX so they never turn negative.
    return t.ctts_signed ? int32_t(value) : int32_t(std::min<uint32_t>(value, 0x7FFFFFFF));
}

// The first sample whose last tick reaches `media_time` (0 when none does),
// found run by run: within a piece of constant duration and composition
// offset the last tick grows with the sample number.
uint32_t first_reaching(const SampleTables& t, int64_t media_time) {
    const uint32_t n = t.count;
    uint64_t i = 0, dts = 0;
    size_t a = 0, b = 0;
    // Samples already taken from the current stts and ctts entry.
    uint64_t used_a = 0, used_b = 0;
    while (i < n) {
        while (a < t.stts.size() && used_a >= t.stts[a].count) ++a, used_a = 0;
        while (b < t.ctts.size() && used_b >= t.ctts[b].count) ++b, used_b = 0;
        if (a >= t.stts.size()) break;
        const uint32_t dur = t.stts[a].value;
        const int32_t cto = b < t.ctts.size() ? composition_of(t, t.ctts[b].value) : 0;
        // The piece is the stretch where duration and composition offset both stay constant,
        // capped at the samples left.
        uint64_t len = std::min<uint64_t>(t.stts[a].count - used_a, n - i);
        if (b < t.ctts.size()) len = std::min<uint64_t>(len, t.ctts[b].count - used_b);
        auto tick = [&](uint64_t m) {
            const uint64_t d = sat_add_u64(dts, sat_mul_u64(m, dur));
            return last_tick(sat_add_i64(clamp_to_i64(d), cto), dur);
        };
        // Within the piece, tick rises with m, so when its last sample reaches media_time a binary
        // search finds the first one that does.
        if (tick(len - 1) >= media_time) {
            uint64_t lo = 0, hi = len - 1;
            while (lo < hi) {
                const uint64_t mid = lo + (hi - lo) / 2;
                if (tick(mid) >= media_time)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            return uint32_t(i + lo);
        }
        i += len;
        dts = sat_add_u64(dts, sat_mul_u64(len, dur));
        used_a += len;
        used_b += len;
    }
    return 0;
}

// The sample an edit starting at `media_time` begins with: the sync sample
// at or before its first presented sample (sample 0 when there is none),
// or for audio of sync samples only, the one before a first presented
// sample that starts exactly at the media time.
uint32_t edit_begin(const TrackSamples& ts, int64_t media_time) {
    const SampleTables& t = ts.tables;
    const uint32_t k = first_reaching(t, media_time);
    const bool all_sync = !t.has_stss || t.sync.size() == t.count;
    if (ts.audio && all_sync && k > 0) {
        SampleCursor c = cursor_at(t, k);
        Mp4Sample s;
        if (next_sample(t, c, s) && s.pts() == media_time) return k - 1;
    }
    if (!t.has_stss) return k;
    // This finds the last sync sample at or before k: with sync {0, 30, 60} and k 45 it gives 30,
    // and with k below the first sync sample it gives 0.
    auto it = std::upper_bound(t.sync.begin(), t.sync.end(), k);
    return it == t.sync.begin() ? 0 : *(it - 1);
}

// This bounds the total number of samples one cursor yields across all edits, so edits that reread
// the same samples still end.
uint64_t limit_of(const TrackSamples& t) { return 2 * uint64_t(t.tables.count) + kEditSlack; }

}  // namespace

TrackSamples make_track_samples(SampleTables tables, std::vector<EditEntry> edits, uint32_t media_timescale,
                                uint32_t movie_timescale, bool audio) {
    TrackSamples t;
    t.tables = std::move(tables);
    t.edits = std::move(edits);
    t.media_timescale = media_timescale;
    t.movie_timescale = movie_timescale;
    t.audio = audio;
    for (size_t i = 0; i < t.edits.size(); ++i)
        if (t.edits[i].media_time >= 0) t.media_edits_end = i + 1;
    // Editing needs samples, at least one edit with a media time, and nonzero timescales, since
    // both are divided by.
    t.edited = t.tables.count && t.media_edits_end && media_timescale && movie_timescale;
    return t;
}

EditCursor edit_cursor(const TrackSamples& t) {
    EditCursor c;
    c.base = cursor_at(t.tables, 0);
    return c;
}

bool next_edited_sample(const TrackSamples& t, EditCursor& c, Mp4Sample& out) {
    if (!t.edited) return next_sample(t.tables, c.base, out);
    for (;;) {
        if (c.yielded >= limit_of(t)) return false;
        if (!c.in_edit) {
            if (c.edit >= t.media_edits_end) return false;
            const EditEntry& e = t.edits[c.edit++];
            const int64_t scaled =
                div_toward_zero_i64(__int128(t.media_timescale) * e.segment_duration, t.movie_timescale);
            c.start = c.position;
            c.position = sat_add_i64(c.position, scaled);
            // An empty edit only moves the timeline position on.
            if (e.media_time < 0) continue;
            c.media_time = e.media_time;
            c.end = sat_add_i64(e.media_time, scaled);
            c.base = cursor_at(t.tables, edit_begin(t, e.media_time));
            c.in_edit = true;
        }
        Mp4Sample s;
        if (!next_sample(t.tables, c.base, s)) {
            c.in_edit = false;
            continue;
        }
        const int64_t pt = s.pts();
        out = s;
        // The decode time is placed at the edit's start, shifted by its distance from the edit's
        // media time.
        out.dts = sat_add_i64(c.start, sat_sub_i64(s.dts, c.media_time));
        out.discard = last_tick(pt, s.duration) < c.media_time || pt >= c.end;
        ++c.yielded;
        // Only a sync sample presenting past the end closes the edit; samples that are not sync
        // are still yielded, as discarded.
        if (pt > c.end && s.sync) c.in_edit = false;
        return true;
    }
}

uint64_t lowest_offset_ahead(const TrackSamples& t, const EditCursor& c) {
    if (!t.edited) return lowest_offset_from(t.tables, c.base);
    if (c.yielded >= limit_of(t)) return kNoOffset;
    uint64_t low = c.in_edit ? lowest_offset_from(t.tables, c.base) : kNoOffset;
    // A later edit may start at any sample, so the whole table's lowest offset counts.
    if (c.edit < t.media_edits_end) low = std::min(low, lowest_offset(t.tables));
    return low;
}

}  // namespace vorla
