// Test support: hand-built EBML elements for byte-level WebM fixtures.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vt::ebml {

using Bytes = std::vector<uint8_t>;

// Concatenation of parts.
Bytes cat(std::initializer_list<Bytes> parts);
// The ID's own bytes (marker included).
Bytes id_bytes(uint32_t id);
// A size as a shortest vint (never the all-ones pattern), or of `length` bytes.
Bytes size_vint(uint64_t size, int length = 0);
// The all-ones (unknown) size of `length` bytes.
Bytes unknown_size(int length = 8);

Bytes el(uint32_t id, const Bytes& data);
Bytes el_unknown(uint32_t id, const Bytes& data, int size_length = 8);
Bytes el_uint(uint32_t id, uint64_t value);
Bytes el_str(uint32_t id, const std::string& text);
Bytes el_f64(uint32_t id, double value);
Bytes el_f32(uint32_t id, float value);

// SimpleBlock / Block data: track vint, relative timecode, flags, then the
// rest as given (lacing header and frames).
Bytes block_data(uint64_t track, int16_t relative, uint8_t flags, const Bytes& rest);

// A minimal stream header: EBML header, then a Segment of unknown size
// holding Info (TimecodeScale) and Tracks with the given TrackEntry bodies.
Bytes stream_head(std::initializer_list<Bytes> track_entries, uint64_t timecode_scale = 1000000);
// A TrackEntry body: number, type, codec, optional CodecPrivate.
Bytes track(uint64_t number, uint64_t type, const std::string& codec_id,
            const Bytes& codec_private = {});

}  // namespace vt::ebml
