// Movie fragments: one run of samples per `traf`, every per-sample field
// defaulted the ISO way (`trun`, else `tfhd`, else `trex`, else 0), with the
// data position from `tfhd`'s base data offset or default-base-is-moof and
// `trun`'s data offset.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mp4/moov.h"

namespace vorla {

struct TrunSample {
    uint64_t offset = 0;  // file offset, or from the next `mdat` payload
    // No data offset anywhere in the fragment: the data begins with the
    // payload of the `mdat` that follows, and `offset` counts from there.
    bool offset_from_mdat = false;
    uint32_t duration = 0;
    uint32_t size = 0;
    int32_t composition_offset = 0;
    bool keyframe = false;
};

// A position where fragment data lies: a file offset, or an offset from the
// payload of the next `mdat`.
struct DataPos {
    bool from_mdat = false;
    uint64_t at = 0;
};

// One `trun`, its records left where they are: samples are read from them
// one at a time as packets are made, so a run costs no memory per sample.
struct TrunRecords {
    std::span<const uint8_t> records;  // `count` whole records
    uint32_t flags = 0;                // the trun's flags: which fields a record has
    uint32_t count = 0;
    std::optional<uint32_t> first_flags;
    uint32_t def_duration = 0, def_size = 0, def_flags = 0;
    DataPos start;  // where the first sample's data lies
};

struct FragmentRun {
    uint32_t track_id = 0;  // track_ID - 1, like TrackInfo
    std::optional<uint64_t> base_decode_time;  // from `tfdt`
    std::vector<TrunRecords> truns;
    std::optional<std::span<const uint8_t>> senc;  // payload of the traf's first `senc`
};

// Where a walk over the samples of one run stands.
struct RunCursor {
    size_t trun = 0;
    uint32_t index = 0;  // record within the trun
    size_t pos = 0;      // its byte position in the records
    DataPos data;        // where its data lies
    uint32_t sample = 0; // samples read so far from the whole run
};

// Reads the next sample of `run` into `out`; false after the last.
bool next_run_sample(const FragmentRun& run, RunCursor& cursor, TrunSample& out);
// The number of samples of `run`.
uint64_t run_sample_count(const FragmentRun& run);

// Records of a `trun` that carries no per-sample fields occupy no bytes:
// the `trun`s of one `moof` give at most this many of them.
constexpr uint32_t kMaxEmptyTrunRecords = 1u << 16;

// `moof_offset` is the file offset of the `moof` box itself; `extends` is
// sorted by track id (as parse_moov leaves it). A child of the
// `moof`, or a `tfhd`, `tfdt`, `trun` or `senc`, whose declared size is below
// its own header length is an internal fault.
std::vector<FragmentRun> parse_moof(std::span<const uint8_t> payload, uint64_t moof_offset,
                                    std::span<const TrackExtends> extends);

}  // namespace vorla
