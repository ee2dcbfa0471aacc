// The movie box: one ParsedTrack per `trak` (codec, time base, picture
// size, configuration, protection, samples) and the fragment defaults of
// `mvex/trex`. Never fails: what is missing or malformed gives defaults, an
// empty sample list or fewer tracks. A track without samples or protection
// is its description alone, so a movie of many empty `trak`s costs a few
// dozen bytes per track.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mp4/cenc.h"
#include "mp4/elst.h"
#include "mp4/track_info.h"

namespace vorla {

// What a track with samples or protection holds beside its description.
struct TrackMedia {
    TrackSamples samples;  // walked lazily: see elst.h
    std::optional<TrackProtection> protection;  // an encrypted entry with a valid `tenc`
    SencTable senc;  // per-sample data of a `senc` inside `stbl`, by sample index
};

struct ParsedTrack {
    TrackInfo info;
    // Whether the sample entry names a codec of the codec table. A track
    // without one (no entry, one such as `ac-3`, `tx3g` or `tmcd`, or an
    // `mp4a` whose `esds` names another object type, Vorbis or DTS) is
    // read for its track id alone: it gives no stream, and its samples and
    // fragments are passed over.
    bool has_codec = false;
    std::unique_ptr<TrackMedia> media;  // nullptr: no codec, or no samples and no protection
};

// Per-track defaults for fragment samples (`trex`).
struct TrackExtends {
    uint32_t track_id = 0;  // track_ID - 1, like TrackInfo
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

struct ParsedMovie {
    std::vector<ParsedTrack> tracks;  // in `trak` order
    std::vector<TrackExtends> extends;  // by track id; of several for one id, the first counts
};

ParsedMovie parse_moov(std::span<const uint8_t> payload);

// `tenc` payload -> protection defaults; nullopt when too short or when a
// constant IV is needed and missing or not 8 or 16 bytes.
std::optional<TrackProtection> parse_tenc(std::span<const uint8_t> payload);

// What an `esds` payload says about the stream.
struct EsDescription {
    uint8_t object_type = 0;  // objectTypeIndication, 0 when absent
    std::span<const uint8_t> decoder_specific_info;
};
EsDescription parse_esds(std::span<const uint8_t> payload);

// `senc` entries for samples of a track with this per-sample IV size. A box
// whose entries can carry nothing (no IVs, no subsamples) gives none.
SencTable read_senc(std::span<const uint8_t> payload, uint8_t per_sample_iv_size);

// A `dOps` payload as an OpusHead; empty when too short.
std::vector<uint8_t> opus_head_from_dops(std::span<const uint8_t> payload);

}  // namespace vorla
