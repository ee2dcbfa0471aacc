// Test support: the one ISO BMFF box helper, independent of the library's
// own MP4 reader. Three views of the same boxes:
//  - builders (`box`, `full_box`, sample entries, a `trak`) for small inputs;
//  - a walker (`box_tree`, `find_box` by path) for checking written files;
//  - an editable tree (`parse_boxes`, `write_boxes`) for rewrapping files a
//    real tool produced (re-encrypting, refragmenting, patching).
// All three descend into the same containers (one table of child offsets).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "support/tools.h"

namespace vt {

// --- builders -------------------------------------------------------------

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

// --- big-endian reads (fail the test past the end) -------------------------

uint16_t get_u16(const Bytes& b, size_t at);
uint32_t get_u32(const Bytes& b, size_t at);
uint64_t get_u64(const Bytes& b, size_t at);

// --- walker ----------------------------------------------------------------

struct BoxSpan {
    std::string type;
    size_t offset = 0;  // of the size field
    size_t size = 0;    // header included
    int depth = 0;
};

// Every box in file order, descending into containers (sample entries
// included). Stops at a size that does not fit.
std::vector<BoxSpan> box_tree(const Bytes& bytes, size_t begin = 0, size_t end = SIZE_MAX);
// The box along the path; "#n" picks the n-th sibling of that type (from 0):
// "moov/trak#1/mdia/mdhd".
std::optional<BoxSpan> find_box(const Bytes& bytes, const std::string& path);
// "type size" lines, indented by depth.
std::string tree_text(const std::vector<BoxSpan>& boxes);

// --- editable tree ---------------------------------------------------------

struct Box {
    std::string type;
    // Leaf boxes: the whole payload. Containers: the bytes before the child
    // boxes (stsd's entry count, a sample entry's fixed fields).
    std::vector<uint8_t> payload;
    std::vector<Box> children;
    bool container = false;

    Box* find(const std::string& t);  // first direct child of that type
    const Box* find(const std::string& t) const;
    std::vector<Box*> find_all(const std::string& t);
    void remove(const std::string& t);  // every direct child of that type
};

// Reads a sequence of boxes, containers parsed into children. Fails the
// test on a malformed box.
std::vector<Box> parse_boxes(const uint8_t* data, size_t len);
inline std::vector<Box> parse_boxes(const std::vector<uint8_t>& b) { return parse_boxes(b.data(), b.size()); }

// Serializes with recomputed sizes.
void write_box(const Box& box, std::vector<uint8_t>& out);
std::vector<uint8_t> write_boxes(const std::vector<Box>& boxes);

Box leaf(const std::string& type, std::vector<uint8_t> payload);
Box container(const std::string& type, std::vector<Box> children, std::vector<uint8_t> prefix = {});

}  // namespace vt
