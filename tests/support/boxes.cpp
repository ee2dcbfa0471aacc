/*
 * Walks ISO BMFF boxes by their 32-bit size fields. walk lists each box with its depth and
 * recurses into the types child_offset knows, starting at a fixed distance past the box start.
 * box_tree exposes that list, find_box narrows a byte range one path step at a time using
 * box_tree's top level, and tree_text prints the list.
 */
#include "support/boxes.h"

#include <sstream>

namespace vt {

namespace {

// Bytes between a container's header and its first child.
std::optional<size_t> child_offset(const std::string& type) {
    // Offsets count from the box start. 8 skips the header alone, and 16 also skips version/flags
    // and the entry count. 86 and 36 skip the fixed fields of visual and audio sample entries.
    // Other types are not descended into.
    static const char* plain[] = {"moov", "trak", "mdia", "minf", "stbl", "dinf", "mvex", "moof", "traf"};
    for (const char* p : plain)
        if (type == p) return 8;
    if (type == "stsd" || type == "dref") return 16;
    static const char* visual[] = {"avc1", "hvc1", "av01", "vp09", "apco", "apcs", "apcn", "apch", "ap4h", "ap4x"};
    for (const char* v : visual)
        if (type == v) return 86;
    if (type == "mp4a" || type == "Opus") return 36;
    return std::nullopt;
}

// The walk stops at the first box whose size is below 8 (so sizes 0 and 1 end it) or that runs
// past end. Boxes listed before that one stay in out.
void walk(const Bytes& b, size_t begin, size_t end, int depth, std::vector<BoxSpan>& out) {
    size_t pos = begin;
    while (pos + 8 <= end) {
        BoxSpan box;
        box.offset = pos;
        box.size = be32(b, pos);
        box.type.assign(reinterpret_cast<const char*>(&b[pos + 4]), 4);
        box.depth = depth;
        if (box.size < 8 || box.size > end - pos) return;
        out.push_back(box);
        if (auto skip = child_offset(box.type)) walk(b, pos + *skip, pos + box.size, depth + 1, out);
        pos += box.size;
    }
}

}  // namespace

uint32_t be32(const Bytes& b, size_t at) {
    // Because it uses at(), this throws std::out_of_range when fewer than four bytes remain from
    // at.
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}
uint64_t be64(const Bytes& b, size_t at) { return uint64_t(be32(b, at)) << 32 | be32(b, at + 4); }

std::vector<BoxSpan> box_tree(const Bytes& bytes, size_t begin, size_t end) {
    std::vector<BoxSpan> out;
    walk(bytes, begin, std::min(end, bytes.size()), 0, out);
    return out;
}

// A part may end in "#n". index is decremented only when the type matches, so "trak#1" picks the
// second trak among its siblings. A leaf found mid-path has its payload walked as boxes from
// offset + 8, and an empty path returns nullopt.
std::optional<BoxSpan> find_box(const Bytes& bytes, const std::string& path) {
    size_t begin = 0, end = bytes.size();
    std::optional<BoxSpan> found;
    std::istringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        size_t index = 0;
        if (auto hash = part.find('#'); hash != std::string::npos) {
            index = std::stoul(part.substr(hash + 1));
            part = part.substr(0, hash);
        }
        std::vector<BoxSpan> level;
        for (const auto& b : box_tree(bytes, begin, end))
            if (b.depth == 0) level.push_back(b);
        found.reset();
        for (const auto& b : level)
            if (b.type == part && index-- == 0) {
                found = b;
                break;
            }
        if (!found) return std::nullopt;
        auto skip = child_offset(found->type);
        begin = found->offset + (skip ? *skip : 8);
        end = found->offset + found->size;
    }
    return found;
}

std::string tree_text(const std::vector<BoxSpan>& boxes) {
    std::string s;
    // For example, a box at depth 1 prints as "  trak 1234".
    for (const auto& b : boxes) s += std::string(size_t(b.depth) * 2, ' ') + b.type + " " + std::to_string(b.size) + "\n";
    return s;
}

}  // namespace vt
