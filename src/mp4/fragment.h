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

struct FragmentRun {
    uint32_t track_id = 0;  // track_ID - 1, like TrackInfo
    std::optional<uint64_t> base_decode_time;  // from `tfdt`
    std::vector<TrunSample> samples;
    std::optional<std::span<const uint8_t>> senc;  // payload of the traf's first `senc`
};

// Records of a `trun` that carries no per-sample fields occupy no bytes:
// the `trun`s of one `moof` give at most this many of them.
constexpr uint32_t kMaxEmptyTrunRecords = 1u << 16;

// `moof_offset` is the file offset of the `moof` box itself. A child of the
// `moof`, or a `tfhd`, `tfdt`, `trun` or `senc`, whose declared size is below
// its own header length is an internal fault.
std::vector<FragmentRun> parse_moof(std::span<const uint8_t> payload, uint64_t moof_offset,
                                    std::span<const TrackExtends> extends);

// The header rule of the push walks: where the next box of `region` at `pos`
// stands. A box that is not complete yet is `Box` with `size` beyond the region.
struct PushBox {
    enum Step : uint8_t { End, Box, Undersized } step = End;
    uint32_t type = 0;
    size_t header = 8;
    uint64_t size = 0;
};
PushBox peek_push_box(std::span<const uint8_t> region, size_t pos);

}  // namespace vorla
