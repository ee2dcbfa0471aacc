/*
 * Runs gst-launch-1.0 as a second reader. gst_buffers appends identity and multifilesink to a
 * chain, takes each buffer's size, pts and duration from identity's "chain" messages in the
 * verbose output, and pairs the n-th message with the n-th file multifilesink wrote. gst_caps runs
 * a chain through the fixture cache and keeps the caps lines of the pads asked for. The helpers
 * parse by consuming a string_view from the front with take, take_number and take_clock_ns.
 */
#include "support/gst_buffers.h"

#include <gtest/gtest.h>

#include "support/fixture_cache.h"

#include <sstream>
#include <string_view>

namespace vt {

namespace {

// "0:00:00.026122448" in nanoseconds; -1 for "none".
int64_t gst_time(std::string_view text) {
    auto ns = take_clock_ns(text);
    // Both unreadable text and a negative time map to -1, the one "no time" value.
    return ns && *ns >= 0 ? *ns : -1;
}

// The field up to the next comma, taken off `s`.
std::string_view field(std::string_view& s) {
    // With no comma left, find gives npos and the field is the whole rest; the comma itself stays
    // on `s` for the caller's next take.
    std::string_view f = s.substr(0, s.find(','));
    s.remove_prefix(f.size());
    return f;
}

struct ChainLine {
    uint64_t size;
    std::string_view pts, duration;
};

// The buffer's fields in the parenthesis of `t` that opens at `open`.
std::optional<ChainLine> chain_fields(std::string_view t, size_t open) {
    std::string_view f = t.substr(open + 1);
    ChainLine c{};
    auto size = take_number(f);
    // The dts field must be present and non-empty, but its value is not kept.
    if (!size || !take(f, " bytes, dts: ") || field(f).empty() || !take(f, ", pts: ")) return std::nullopt;
    c.pts = field(f);
    if (c.pts.empty() || !take(f, ", duration: ")) return std::nullopt;
    c.duration = field(f);
    // Requiring a comma after the duration rejects a parenthesis whose duration runs to its end,
    // so only the full field list is accepted.
    if (c.duration.empty() || !take(f, ",")) return std::nullopt;
    c.size = *size;
    return c;
}

// "...identity0: last-message = chain ... (4096 bytes, dts: none, pts:
// 0:00:00.000000000, duration: 0:00:00.023219954, offset: ...": the fields
// come in the last parenthesis that holds them.
std::optional<ChainLine> chain_line(std::string_view line) {
    // Each "identity" in the line is tried in turn, so an earlier, unrelated occurrence of the
    // word does not end the search.
    for (size_t at = line.find("identity"); at != std::string_view::npos; at = line.find("identity", at + 1)) {
        std::string_view t = line.substr(at + 8);
        while (!t.empty() && t[0] >= '0' && t[0] <= '9') t.remove_prefix(1);
        if (!take(t, ": last-message = chain ")) continue;
        // Parentheses are tried from the last to the first; at 0 the loop stops, since open - 1
        // would wrap around.
        for (size_t open = t.rfind('('); open != std::string_view::npos;
             open = open == 0 ? std::string_view::npos : t.rfind('(', open - 1))
            if (auto c = chain_fields(t, open)) return c;
    }
    return std::nullopt;
}

}  // namespace

std::vector<GstPacket> gst_buffers(const std::string& chain, const TempDir& dir) {
    std::string out = run_ok(require_tool("gst-launch-1.0") + " -v " + chain +
                             " ! identity silent=false ! multifilesink location=" +
                             dir.path("gstbuf%06d") + " next-file=buffer");
    std::vector<GstPacket> buffers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto c = chain_line(line);
        if (!c) continue;
        GstPacket b;
        char name[32];
        // Pairing is by count: the third parsed chain line reads gstbuf000002. This needs
        // identity's messages and multifilesink's files to come in the same order, and the name to
        // match the %06d pattern given above.
        snprintf(name, sizeof name, "gstbuf%06zu", buffers.size());
        b.data = read_file(dir.path(name));
        EXPECT_EQ(b.data.size(), c->size) << name;
        b.pts_ns = gst_time(c->pts);
        b.duration_ns = gst_time(c->duration);
        buffers.push_back(std::move(b));
    }
    return buffers;
}

std::string gst_caps(const std::string& chain, const std::string& input, const std::string& pad) {
    std::string out, err;
    EXPECT_EQ(fixture_run(require_tool("gst-launch-1.0") + " -v " + chain + " 2>&1", {input}, &out, &err), 0)
        << out << err;
    std::string caps;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(": caps = ");
        // The pad is looked for only before ": caps = ", so caps text that happens to contain it
        // does not count.
        if (at != std::string::npos && line.substr(0, at).find(pad) != std::string::npos) caps += line + "\n";
    }
    return caps;
}

}  // namespace vt
