// A small ISO BMFF box walker for checking written files: box trees with
// sizes, and lookup by path ("moov/trak#1/mdia/mdhd").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/tools.h"

namespace vt {

struct BoxSpan {
    std::string type;
    size_t offset = 0;  // of the size field
    size_t size = 0;    // header included
    int depth = 0;
};

// Every box in file order, descending into the containers the writer uses
// (sample entries included).
std::vector<BoxSpan> box_tree(const Bytes& bytes, size_t begin = 0, size_t end = SIZE_MAX);
// The `index`-th box of each type along the path; "#n" picks the n-th
// sibling of that type (from 0).
std::optional<BoxSpan> find_box(const Bytes& bytes, const std::string& path);
// "type size" lines, indented by depth.
std::string tree_text(const std::vector<BoxSpan>& boxes);

uint32_t be32(const Bytes& b, size_t at);
uint64_t be64(const Bytes& b, size_t at);

}  // namespace vt
