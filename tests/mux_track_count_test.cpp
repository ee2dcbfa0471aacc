// The MP4 and WebM muxers stay linear in their track count: adding N tracks
// and pushing one packet to each costs O(log N) track comparisons per call,
// counted through the track index's test seam rather than timed. A scan of
// every track per call would cost N / 2 comparisons each, so four times the
// tracks would cost sixteen times the comparisons.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "base/track_index.h"
#include "support/mux_client.h"
#include "vorla/vorla.h"

namespace {
uint64_t track_comparisons = 0;
}

namespace vorla::testing {
void count_track_comparison() { ++track_comparisons; }
}  // namespace vorla::testing

namespace {

struct Format {
    const char* name;
    uint32_t format;  // VORLA_FORMAT_*
    uint32_t codec;
};

void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class MuxTrackCount : public testing::TestWithParam<Format> {};

// Track ids in an order that is neither rising nor falling: every add lands
// inside the index, not at an end.
uint32_t track_id(uint32_t i, uint32_t n) { return 1 + uint32_t((uint64_t(i) * 7919) % n); }

// Comparisons made while adding `n` tracks and pushing one packet to each.
uint64_t comparisons_for(const Format& f, uint32_t n) {
    vorla_muxer* m = vorla_muxer_create_for_format(f.format);
    track_comparisons = 0;
    for (uint32_t i = 0; i < n; ++i) {
        vt::MuxTrack t{true, track_id(i, n), f.codec, 1000, 64, 64, 0, 0, {}};
        EXPECT_EQ(vt::mux_add(m, t), 0u) << i;
    }
    // A taken id is still refused, found through the index.
    EXPECT_NE(vt::mux_add(m, vt::MuxTrack{true, track_id(0, n), f.codec, 1000, 64, 64, 0, 0, {}}), 0u);
    EXPECT_EQ(vorla_muxer_begin(m), 0u);
    vt::Bytes out;
    for (uint32_t i = 0; i < n; ++i) {
        vt::MuxPacket p{track_id(n - 1 - i, n), int64_t(i), int64_t(i), 1, true, vt::Bytes(4, uint8_t(i))};
        EXPECT_EQ(vt::mux_push(m, p), 0u) << i;
        EXPECT_EQ(vt::mux_poll(m, out), 0u);
    }
    // An id nobody added is refused too.
    EXPECT_NE(vt::mux_push(m, vt::MuxPacket{n + 1, 0, 0, 1, true, vt::Bytes(4, 0)}), 0u);
    uint64_t counted = track_comparisons;
    EXPECT_EQ(vorla_muxer_flush(m), 0u);
    EXPECT_EQ(vt::mux_poll(m, out), 0u);
    EXPECT_FALSE(out.empty());
    vorla_muxer_close(m);
    return counted;
}

TEST_P(MuxTrackCount, TrackLookupsCostLogarithmicComparisons) {
    const Format& f = GetParam();
    constexpr uint32_t kSmall = 1000, kLarge = 4 * kSmall;
    uint64_t small = comparisons_for(f, kSmall), large = comparisons_for(f, kLarge);
    ASSERT_GT(small, 0u) << "adds and pushes find their track through the index";
    // About 2 log2(N) comparisons per call, for 2N + 2 calls.
    for (auto [n, counted] : {std::pair{kSmall, small}, std::pair{kLarge, large}}) {
        double per_call = double(counted) / double(2 * n + 2);
        EXPECT_LE(per_call, 3 * std::log2(double(n))) << n << " tracks";
    }
    // Four times the tracks: a little more than four times the work.
    EXPECT_LE(double(large) / double(small), 4 * 1.5) << small << " then " << large;
}

INSTANTIATE_TEST_SUITE_P(Formats, MuxTrackCount,
                         testing::Values(Format{"mp4", VORLA_FORMAT_MP4, VORLA_CODEC_VP9},
                                         Format{"webm", VORLA_FORMAT_WEBM, VORLA_CODEC_VP9}),
                         [](const testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

}  // namespace
