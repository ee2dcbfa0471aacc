// Edit lists: reading `elst` and mapping a track's samples onto the movie
// timeline as they are walked (nothing is expanded per sample).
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

// An edited walk yields at most 2 x the samples + kEditSlack samples: edit
// lists that repeat the media further are cut.
constexpr uint64_t kEditSlack = 1024;

// The samples of one track and the edits that place them.
struct TrackSamples {
    SampleTables tables;
    std::vector<EditEntry> edits;
    uint32_t media_timescale = 0;
    uint32_t movie_timescale = 0;
    // Audio whose samples are all sync keeps the sample before an edit that
    // starts exactly on a later sample (decoder pre-roll), discarded.
    bool audio = false;
    // Whether the edits apply: without a non-empty edit (or a timescale) the
    // samples come as the tables give them.
    bool edited = false;
    size_t media_edits_end = 0;  // one past the last edit with media_time >= 0
};

TrackSamples make_track_samples(SampleTables tables, std::vector<EditEntry> edits, uint32_t media_timescale,
                                uint32_t movie_timescale, bool audio);

// A position in the edited walk.
struct EditCursor {
    SampleCursor base;
    size_t edit = 0;  // next edit to begin
    bool in_edit = false;
    int64_t position = 0;  // movie timeline at the end of the edits begun
    int64_t start = 0, media_time = 0, end = 0;  // of the current edit
    uint64_t yielded = 0;
};

EditCursor edit_cursor(const TrackSamples& t);
// The next sample in presentation order of the edits, re-timed onto the
// movie timeline; samples outside an edit's range carry the discard flag.
// An edit begins at the sync sample at or before its first presented
// sample and ends after the first sync sample presented past its end.
bool next_edited_sample(const TrackSamples& t, EditCursor& c, Mp4Sample& out);
// A lower bound of the offsets of the samples still to come.
uint64_t lowest_offset_ahead(const TrackSamples& t, const EditCursor& c);

}  // namespace vorla
