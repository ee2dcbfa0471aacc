// Builds small ISO boxes for MP4 reader tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vt {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts);
Bytes be32(uint32_t v);
Bytes be16(uint16_t v);
Bytes be64(uint64_t v);
// size, type, payload
Bytes box(const std::string& type, const Bytes& payload);
// version and flags, then payload
Bytes full_box(const std::string& type, uint8_t version, uint32_t flags, const Bytes& payload);
// A box with a 64-bit size field.
Bytes large_box(const std::string& type, const Bytes& payload);

// Sample tables of one chunk holding `sizes`, each `delta` long.
Bytes simple_stbl(const Bytes& stsd_entry, const std::vector<uint32_t>& sizes, uint32_t delta,
                  uint64_t chunk_offset);
// A visual sample entry of `type` with one child box.
Bytes visual_entry(const std::string& type, uint16_t width, uint16_t height, const Bytes& children);
// An audio sample entry of `type` with child boxes.
Bytes audio_entry(const std::string& type, const Bytes& children);
// A `trak` with tkhd, mdhd, hdlr and the given stbl.
Bytes trak(uint32_t track_ID, uint32_t timescale, const std::string& handler, const Bytes& stbl,
           const Bytes& extra = {});

}  // namespace vt
