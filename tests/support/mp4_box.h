// Test support: a small editable MP4 box tree, for rewriting fixtures that
// ffmpeg produced (re-encrypting, refragmenting, patching boxes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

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

// Reads a sequence of boxes; the known containers (and stsd, the video and
// audio sample entries) are parsed into children. Fails the test on a
// malformed box.
std::vector<Box> parse_boxes(const uint8_t* data, size_t len);
inline std::vector<Box> parse_boxes(const std::vector<uint8_t>& b) { return parse_boxes(b.data(), b.size()); }

// Serializes with recomputed sizes.
void write_box(const Box& box, std::vector<uint8_t>& out);
std::vector<uint8_t> write_boxes(const std::vector<Box>& boxes);

Box leaf(const std::string& type, std::vector<uint8_t> payload);
Box container(const std::string& type, std::vector<Box> children, std::vector<uint8_t> prefix = {});

// Big-endian helpers for box payloads.
uint32_t get_u32(const std::vector<uint8_t>& b, size_t at);
uint16_t get_u16(const std::vector<uint8_t>& b, size_t at);
uint64_t get_u64(const std::vector<uint8_t>& b, size_t at);

}  // namespace vt
