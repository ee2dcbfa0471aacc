/*
 * Reads mkvinfo's text dump of a Matroska file, made through the fixture cache with the file
 * declared as input, and turns it into frames, Cluster positions and CodecPrivate bytes. Lines are
 * recognised by fixed phrases and parsed by consuming a string_view from the front. mkvinfo_frames
 * also follows BlockGroup nesting by the column of each line's '+', because a group's
 * ReferenceBlock and BlockDuration lines come after its frames, so the group's frames wait until
 * the group ends.
 */
#include "support/mkvinfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "support/fixture_cache.h"

namespace vt {

namespace {

// What follows the first `word` in `line`; nothing when it is not there.
std::optional<std::string_view> after(std::string_view line, std::string_view word) {
    size_t at = line.find(word);
    if (at == std::string_view::npos) return std::nullopt;
    return line.substr(at + word.size());
}

struct BlockLine {
    uint64_t track;
    bool key;
    int64_t timestamp_ns;
};

// "Simple block: key, track number 1, 1 frame(s), timestamp 00:00:00.000000000"
// ("key, " only on keyframes; "Block: " inside a BlockGroup).
std::optional<BlockLine> block_line(std::string_view line) {
    auto rest = after(line, "Simple block: ");
    if (!rest) rest = after(line, "Block: ");
    if (!rest) return std::nullopt;
    std::string_view t = *rest;
    BlockLine b{};
    b.key = take(t, "key, ");
    if (!take(t, "track number ")) return std::nullopt;
    auto track = take_number(t);
    // The frame count is checked for a number but not kept: each frame appears on its own "Frame
    // with size" line.
    if (!track || !take(t, ", ") || !take_number(t) || !take(t, " frame(s), timestamp ")) return std::nullopt;
    auto ts = take_clock_ns(t);
    if (!ts) return std::nullopt;
    b.track = *track;
    b.timestamp_ns = *ts;
    return b;
}

// The number right after `word` in `line`.
std::optional<uint64_t> number_after(std::string_view line, std::string_view word) {
    auto rest = after(line, word);
    return rest ? take_number(*rest) : std::nullopt;
}

// The clock time right after `word` in `line`, in nanoseconds.
std::optional<int64_t> clock_after(std::string_view line, std::string_view word) {
    auto rest = after(line, word);
    return rest ? take_clock_ns(*rest) : std::nullopt;
}

// A line with no '+' gives npos, larger than any group's depth, so such lines never close a group.
size_t depth(const std::string& line) { return line.find('+'); }

}  // namespace

std::vector<MkvFrame> mkvinfo_frames(const std::string& path) {
    std::string tool = require_tool("mkvinfo");
    std::istringstream in(fixture_output(tool + " -v -v '" + path + "'", {path}));

    std::vector<MkvFrame> out;
    std::vector<MkvFrame> group;  // frames of the open BlockGroup
    std::optional<size_t> group_depth;
    // A group counts as key until a "Reference block" line inside it clears this.
    bool group_key = true;
    std::optional<int64_t> group_duration;
    MkvFrame current;
    // Copies the group's key flag and duration, known only now, onto each frame held back for it,
    // then ends the group.
    auto close_group = [&] {
        for (MkvFrame& f : group) {
            f.keyframe = group_key;
            f.has_duration = group_duration.has_value();
            f.duration_ns = group_duration.value_or(0);
            out.push_back(f);
        }
        group.clear();
        group_depth.reset();
    };
    std::string line;
    while (std::getline(in, line)) {
        // A line at the group's column or further left is a sibling or parent, so the group ends
        // before that line is parsed: a group at column 3 ends on the next line whose '+' is at
        // column 3, which may itself open a new group.
        if (group_depth && depth(line) <= *group_depth) close_group();
        std::optional<uint64_t> size;
        std::optional<int64_t> duration;
        if (line.find("+ Block group") != std::string::npos) {
            group_depth = depth(line);
            group_key = true;
            group_duration.reset();
        } else if (auto b = block_line(line)) {
            // Reset for each block so nothing carries over from the previous one; each following
            // "Frame with size" line copies it, so a block of three frames gives three MkvFrames
            // sharing track and timestamp.
            current = MkvFrame{};
            current.track = b->track;
            current.keyframe = b->key;
            current.timestamp_ns = b->timestamp_ns;
        } else if ((size = number_after(line, "Frame with size "))) {
            MkvFrame f = current;
            f.size = *size;
            (group_depth ? group : out).push_back(f);
        } else if (group_depth && (duration = clock_after(line, "Block duration: "))) {
            // Duration and ReferenceBlock lines count only inside an open group.
            group_duration = duration;
        } else if (group_depth && line.find("Reference block") != std::string::npos) {
            group_key = false;
        }
    }
    // A group still open at the end of the output is flushed like any other.
    if (group_depth) close_group();
    return out;
}

std::vector<size_t> mkvinfo_cluster_positions(const std::string& path) {
    std::string tool = require_tool("mkvinfo");
    std::istringstream in(fixture_output(tool + " -v -v '" + path + "'", {path}));
    std::vector<size_t> out;
    std::string line;
    while (std::getline(in, line))
        if (auto at = number_after(line, "+ Cluster at ")) out.push_back(*at);
    return out;
}

std::vector<Bytes> mkvinfo_codec_private(const std::string& path) {
    std::string tool = require_tool("mkvinfo");
    std::istringstream in(fixture_output(tool + " -X '" + path + "'", {path}));
    std::vector<Bytes> out;
    std::string line;
    while (std::getline(in, line)) {
        // "|  + Track" opens a track; its CodecPrivate comes as
        // "Codec's private data: size N hexdump 01 02 ..." (the hexdump is
        // followed by the element's position).
        std::string_view t = line;
        // Only a line beginning with "|" whose trimmed rest is exactly "+ Track" opens an entry;
        // the equality leaves out "+ Tracks" and any longer item name.
        bool bar = take(t, "|");
        t.remove_prefix(std::min(t.find_first_not_of(" \t"), t.size()));
        if (bar && t == "+ Track") {
            out.emplace_back();
        } else if (!out.empty()) {
            auto rest = after(line, "Codec's private data: size ");
            if (!rest) continue;
            auto size = take_number(*rest);
            if (!size || !take(*rest, " hexdump ")) continue;
            // The hexdump is cut at the first character that is neither a lowercase hex digit nor
            // a space, dropping the element position after it; the size check below then catches a
            // dump cut short or run on.
            out.back() = unhex(std::string(rest->substr(0, rest->find_first_not_of("0123456789abcdef "))));
            EXPECT_EQ(out.back().size(), *size) << line.substr(0, 80);
        }
    }
    return out;
}

}  // namespace vt
