#include "support/gst_buffers.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace vt {

namespace {

// "0:00:00.026122448" in nanoseconds; -1 for "none".
int64_t gst_time(const std::string& text) {
    unsigned h = 0, m = 0, s = 0;
    unsigned long long ns = 0;
    if (sscanf(text.c_str(), "%u:%u:%u.%llu", &h, &m, &s, &ns) != 4) return -1;
    return ((int64_t(h) * 60 + m) * 60 + s) * 1000000000 + int64_t(ns);
}

}  // namespace

std::vector<GstPacket> gst_buffers(const std::string& chain, const TempDir& dir) {
    std::string out = run_ok(require_tool("gst-launch-1.0") + " -v " + chain +
                             " ! identity silent=false ! multifilesink location=" +
                             dir.path("gstbuf%06d") + " next-file=buffer");
    static const std::regex kChain(
        R"(identity\d*: last-message = chain .*\((\d+) bytes, dts: ([^,]+), pts: ([^,]+), duration: ([^,]+),)");
    std::vector<GstPacket> buffers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, kChain)) continue;
        GstPacket b;
        char name[32];
        snprintf(name, sizeof name, "gstbuf%06zu", buffers.size());
        b.data = read_file(dir.path(name));
        EXPECT_EQ(b.data.size(), std::stoull(m[1].str())) << name;
        b.pts_ns = gst_time(m[3].str());
        b.duration_ns = gst_time(m[4].str());
        buffers.push_back(std::move(b));
    }
    return buffers;
}

}  // namespace vt
