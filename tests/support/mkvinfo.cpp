#include "support/mkvinfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>

#include "support/fixture_cache.h"

namespace vt {

namespace {

// "HH:MM:SS.nnnnnnnnn", possibly signed, as nanoseconds.
int64_t parse_time_ns(const std::smatch& m, size_t first) {
    int64_t ns = std::stoll(m[first + 1]) * 3600 + std::stoll(m[first + 2]) * 60 + std::stoll(m[first + 3]);
    ns = ns * 1000000000 + std::stoll(m[first + 4]);
    return m[first].str() == "-" ? -ns : ns;
}

size_t depth(const std::string& line) { return line.find('+'); }

}  // namespace

std::vector<MkvFrame> mkvinfo_frames(const std::string& path) {
    std::string tool = require_tool("mkvinfo");
    std::istringstream in(fixture_output(tool + " -v -v '" + path + "'", {path}));
    static const std::regex block(
        R"((Simple block|Block): (key, )?track number (\d+), (\d+) frame\(s\), timestamp (-?)(\d+):(\d+):(\d+)\.(\d+))");
    static const std::regex duration(R"(Block duration: (-?)(\d+):(\d+):(\d+)\.(\d+))");
    static const std::regex frame(R"(Frame with size (\d+))");

    std::vector<MkvFrame> out;
    std::vector<MkvFrame> group;  // frames of the open BlockGroup
    std::optional<size_t> group_depth;
    bool group_key = true;
    std::optional<int64_t> group_duration;
    MkvFrame current;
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
    std::smatch m;
    while (std::getline(in, line)) {
        if (group_depth && depth(line) <= *group_depth) close_group();
        if (line.find("+ Block group") != std::string::npos) {
            group_depth = depth(line);
            group_key = true;
            group_duration.reset();
        } else if (std::regex_search(line, m, block)) {
            current = MkvFrame{};
            current.track = std::stoull(m[3]);
            current.keyframe = m[2].matched;
            current.timestamp_ns = parse_time_ns(m, 5);
        } else if (std::regex_search(line, m, frame)) {
            MkvFrame f = current;
            f.size = std::stoull(m[1]);
            (group_depth ? group : out).push_back(f);
        } else if (group_depth && std::regex_search(line, m, duration)) {
            group_duration = parse_time_ns(m, 1);
        } else if (group_depth && line.find("Reference block") != std::string::npos) {
            group_key = false;
        }
    }
    if (group_depth) close_group();
    return out;
}

std::vector<size_t> mkvinfo_cluster_positions(const std::string& path) {
    std::string tool = require_tool("mkvinfo");
    std::istringstream in(fixture_output(tool + " -v -v '" + path + "'", {path}));
    static const std::regex cluster(R"(\+ Cluster at (\d+))");
    std::vector<size_t> out;
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, cluster)) out.push_back(std::stoull(m[1]));
    return out;
}

std::vector<Bytes> mkvinfo_codec_private(const std::string& path) {
    std::string tool = require_tool("mkvinfo");
    std::istringstream in(fixture_output(tool + " -X '" + path + "'", {path}));
    static const std::regex track(R"(^\|\s*\+ Track$)");
    // The hexdump is matched by hand: std::regex recurses once per
    // character, and a Vorbis CodecPrivate is thousands of them.
    static const std::regex priv(R"(Codec's private data: size (\d+) hexdump )");
    std::vector<Bytes> out;
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, track)) out.emplace_back();
        else if (!out.empty() && std::regex_search(line, m, priv)) {
            std::string dump = m.suffix();
            out.back() = unhex(dump.substr(0, dump.find_first_not_of("0123456789abcdef ")));
            EXPECT_EQ(out.back().size(), std::stoull(m[1])) << line.substr(0, 80);
        }
    }
    return out;
}

}  // namespace vt
