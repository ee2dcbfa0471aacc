// Sample tables, edit lists and the movie box on small hand-built boxes:
// the cases real files rarely show.
#include <gtest/gtest.h>

#include "mp4/elst.h"
#include "mp4/moov.h"
#include "mp4/stbl.h"
#include "support/mp4_boxes.h"
#include "support/tools.h"

namespace {

using vt::be32;
using vt::be64;
using vt::box;
using vt::Bytes;
using vt::cat;
using vt::full_box;

// Drops the 8-byte header of a box built with a 32-bit size, leaving the payload the parsers take.
// A full box keeps its version and flags in that payload.
std::span<const uint8_t> payload_of(const Bytes& b) { return std::span<const uint8_t>(b).subspan(8); }

// Each pair is a sample count and its delta, written after the entry count.
Bytes stts(std::vector<std::pair<uint32_t, uint32_t>> runs) {
    Bytes p = be32(uint32_t(runs.size()));
    for (auto [c, d] : runs) p = cat({p, be32(c), be32(d)});
    return full_box("stts", 0, 0, p);
}
// Each pair is a first chunk and its samples per chunk; the sample description index is always 1.
Bytes stsc(std::vector<std::pair<uint32_t, uint32_t>> runs) {
    Bytes p = be32(uint32_t(runs.size()));
    for (auto [f, n] : runs) p = cat({p, be32(f), be32(n), be32(1)});
    return full_box("stsc", 0, 0, p);
}
// A sample size of 0 means each sample has its own entry, so the count is followed by the sizes.
Bytes stsz(std::vector<uint32_t> sizes) {
    Bytes p = cat({be32(0), be32(uint32_t(sizes.size()))});
    for (uint32_t s : sizes) p = cat({p, be32(s)});
    return full_box("stsz", 0, 0, p);
}
// Writes 32-bit chunk offsets; co64 below writes the same table with 64-bit offsets.
Bytes stco(std::vector<uint32_t> offs) {
    Bytes p = be32(uint32_t(offs.size()));
    for (uint32_t o : offs) p = cat({p, be32(o)});
    return full_box("stco", 0, 0, p);
}
Bytes co64(std::vector<uint64_t> offs) {
    Bytes p = be32(uint32_t(offs.size()));
    for (uint64_t o : offs) p = cat({p, be64(o)});
    return full_box("co64", 0, 0, p);
}

// Every sample a walk yields (at most `most`).
std::vector<vorla::Mp4Sample> walk(const vorla::TrackSamples& t, size_t most = 1u << 20) {
    // edit_cursor starts wherever the track's edits say, and next_edited_sample fills s and
    // advances until it reports no more. most bounds the walk for tables with huge counts.
    std::vector<vorla::Mp4Sample> out;
    vorla::EditCursor c = vorla::edit_cursor(t);
    vorla::Mp4Sample s;
    while (out.size() < most && vorla::next_edited_sample(t, c, s)) out.push_back(s);
    return out;
}

// Parses the children as one stbl; no edit list applies until make_track_samples.
vorla::SampleTables tables_of(std::initializer_list<Bytes> children) {
    Bytes stbl = box("stbl", cat(children));
    return vorla::parse_stbl(payload_of(stbl));
}

// The samples of a parsed track; a track without media has none.
const vorla::TrackSamples& samples_of(const vorla::ParsedTrack& t) {
    static const vorla::TrackSamples none;
    return t.media ? t.media->samples : none;
}

// Walks the children with no edits, media and movie timescales of 1000, and audio off.
std::vector<vorla::Mp4Sample> samples_of(std::initializer_list<Bytes> children) {
    return walk(vorla::make_track_samples(tables_of(children), {}, 1000, 1000, false));
}

TEST(Mp4Stbl, OffsetsSizesTimesAndSync) {
    // Two chunks of 2 and 1 samples; a ctts; sync samples 1 and 3.
    auto s = samples_of({stts({{3, 10}}), stsc({{1, 2}, {2, 1}}), stsz({5, 6, 7}), stco({100, 500}),
                         full_box("ctts", 0, 0, cat({be32(1), be32(3), be32(20)})),
                         full_box("stss", 0, 0, cat({be32(2), be32(3), be32(1)}))});
    ASSERT_EQ(s.size(), 3u);
    // Chunk 1 at 100 holds samples 0 and 1, so sample 1 starts after sample 0's 5 bytes, at 105.
    // Chunk 2 holds sample 2 at 500.
    EXPECT_EQ(s[0].offset, 100u);
    EXPECT_EQ(s[1].offset, 105u);
    EXPECT_EQ(s[2].offset, 500u);
    // Deltas of 10 put sample 2 at dts 20, and the ctts offset of 20 on all three samples gives
    // pts 40.
    EXPECT_EQ(s[2].dts, 20);
    EXPECT_EQ(s[2].pts(), 40);
    EXPECT_EQ(s[1].size, 6u);
    // stss lists the 1-based numbers 3 and 1, out of order; together they mark samples 0 and 2.
    EXPECT_TRUE(s[0].sync);
    EXPECT_FALSE(s[1].sync);
    EXPECT_TRUE(s[2].sync);
}

TEST(Mp4Stbl, TableVariants) {
    const Bytes base_stts = stts({{2, 10}});
    const Bytes base_stsz = stsz({4, 4});
    // Each case adds children to two samples of 10 ticks and 4 bytes each. second_cto is the
    // second sample's composition offset.
    struct Case {
        const char* name;
        std::vector<Bytes> extra;
        size_t count;
        uint64_t first_offset;
        bool first_sync;
        int32_t second_cto;
    } cases[] = {
        {"stco then co64: co64 wins", {stsc({{1, 2}}), stco({100}), co64({1ull << 33})}, 2, 1ull << 33, true, 0},
        {"co64 then stco: stco wins", {stsc({{1, 2}}), co64({1ull << 33}), stco({100})}, 2, 100, true, 0},
        {"first_chunk 0 acts as 1", {stsc({{0, 2}}), stco({100})}, 2, 100, true, 0},
        {"empty stss: no sync sample", {stsc({{1, 2}}), stco({7}), full_box("stss", 0, 0, be32(0))}, 2, 7, false, 0},
        {"ctts v0 clamps", {stsc({{1, 2}}), stco({7}), full_box("ctts", 0, 0, cat({be32(1), be32(2), be32(0x80000000)}))},
         2, 7, true, 0x7FFFFFFF},
        {"ctts v1 is signed", {stsc({{1, 2}}), stco({7}), full_box("ctts", 1, 0, cat({be32(1), be32(2), be32(0x80000000)}))},
         2, 7, true, INT32_MIN},
        {"samples_per_chunk 0", {stsc({{1, 0}}), stco({7})}, 0, 0, false, 0},
        {"too few chunks", {stsc({{1, 1}}), stco({7})}, 0, 0, false, 0},
        {"no stsc", {stco({7})}, 0, 0, false, 0},
        {"ctts short of the count", {stsc({{1, 2}}), stco({7}), full_box("ctts", 0, 0, cat({be32(1), be32(1), be32(5)}))},
         0, 0, false, 0},
    };
    // The cases pin down these rules. Of two offset tables, the later one is used. A first chunk
    // of 0 counts as 1. An empty stss marks no sample sync, while with no stss the first sample is
    // sync. A version 0 ctts clamps 0x80000000 to the largest int32, while version 1 reads it as
    // INT32_MIN. Zero samples per chunk, one chunk of one sample for two samples, no stsc, or a
    // ctts covering one of two samples each leave no samples.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes children = cat({base_stts, base_stsz});
        for (const Bytes& b : c.extra) children = cat({children, b});
        // The joined children form a single stbl body.
        auto s = samples_of({children});
        ASSERT_EQ(s.size(), c.count);
        if (!c.count) continue;
        EXPECT_EQ(s[0].offset, c.first_offset);
        EXPECT_EQ(s[0].sync, c.first_sync);
        EXPECT_EQ(s[1].composition_offset, c.second_cto);
    }
}

// `stz2` holds sizes in 4, 8 or 16 bit fields; like `stsz`, a table shorter
// than its count is ignored, and so is an unknown field size.
TEST(Mp4Stbl, CompactSizeTables) {
    // After the version and flags come three reserved bytes and the field size, then the count and
    // the packed fields.
    auto stz2 = [](uint8_t field, uint32_t count, Bytes fields) {
        return full_box("stz2", 0, 0, cat({Bytes{0, 0, 0, field}, be32(count), fields}));
    };
    // 4-bit fields read high nibble first: 0x3F 0x10 gives 3, 15 and 1, with the last nibble
    // unused. 16-bit fields read big-endian: 01 00, FF FF and 00 09 give 256, 65535 and 9. Three
    // 16-bit fields need 6 bytes and three 4-bit fields need 2, so the shorter tables are ignored,
    // as is field size 12. An ignored stz2 does not replace an earlier stsz.
    struct Case {
        const char* name;
        Bytes sizes;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"4-bit, odd count", stz2(4, 3, {0x3F, 0x10}), {3, 15, 1}},
        {"8-bit", stz2(8, 3, {7, 255, 0}), {7, 255, 0}},
        {"16-bit", stz2(16, 3, {0x01, 0x00, 0xFF, 0xFF, 0, 9}), {256, 65535, 9}},
        {"16-bit cut short is ignored", stz2(16, 3, {0x01, 0x00, 0xFF}), {}},
        {"4-bit cut short is ignored", stz2(4, 3, {0x3F}), {}},
        {"field size 12 is ignored", stz2(12, 3, {1, 2, 3, 4, 5}), {}},
        {"an ignored stz2 leaves the stsz", cat({stsz({5, 6, 7}), stz2(8, 9, {1})}), {5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = samples_of({stts({{3, 10}}), stsc({{1, 3}}), stco({100}), c.sizes});
        ASSERT_EQ(s.size(), c.expected.size());
        // One chunk at 100 holds all three samples, so each starts where the previous one ended,
        // for example 100, 107 and 362 for the 8-bit sizes.
        uint64_t offset = 100;
        for (size_t i = 0; i < s.size(); ++i) {
            EXPECT_EQ(s[i].size, c.expected[i]);
            EXPECT_EQ(s[i].offset, offset);
            offset += c.expected[i];
        }
    }
}

// Five durations for two sizes still give two samples; one duration for two sizes gives none.
TEST(Mp4Stbl, DurationTablesAgainstSampleCount) {
    auto longer = samples_of({stts({{5, 10}}), stsc({{1, 2}}), stsz({1, 1}), stco({0})});
    EXPECT_EQ(longer.size(), 2u);
    auto shorter = samples_of({stts({{1, 10}}), stsc({{1, 2}}), stsz({1, 1}), stco({0})});
    EXPECT_TRUE(shorter.empty());
}

TEST(Mp4Stbl, HostileCountsStayBounded) {
    // A truncated size table is ignored.
    auto truncated = samples_of({stts({{2, 1}}), stsc({{1, 2}}), stco({0}),
                                 full_box("stsz", 0, 0, cat({be32(0), be32(0xFFFFFFF0), be32(4)}))});
    // With the sizes ignored, no sample comes out, even though stts and stsc describe two.
    EXPECT_TRUE(truncated.empty());
    // A fixed size with a count of 2^32 - 1 costs nothing until walked; any
    // sample is found from the run tables, the last one included.
    const Bytes fixed_stbl =
        box("stbl", cat({full_box("stsd", 0, 0, cat({be32(1), vt::visual_entry("avc1", 8, 8, {})})),
                         stts({{0xFFFFFFFF, 1}}), stsc({{1, 0xFFFFFFFF}}), stco({0}),
                         full_box("stsz", 0, 0, cat({be32(1), be32(0xFFFFFFFF)}))}));
    // One run of 2^32 - 1 samples of delta 1 sits in one chunk at 0, each of size 1. Sample i
    // therefore lies at offset i and dts i, and no per-sample size list is built.
    vorla::SampleTables fixed = vorla::parse_stbl(payload_of(fixed_stbl));
    EXPECT_EQ(fixed.count, 0xFFFFFFFFu);
    EXPECT_TRUE(fixed.sizes.empty());
    // Index 0xFFFFFFFE is the last sample; after it, next_sample reports no more.
    vorla::SampleCursor c = vorla::cursor_at(fixed, 0xFFFFFFFE);
    vorla::Mp4Sample s;
    ASSERT_TRUE(vorla::next_sample(fixed, c, s));
    EXPECT_EQ(s.offset, 0xFFFFFFFEu);
    EXPECT_EQ(s.dts, 0xFFFFFFFE);
    EXPECT_EQ(s.index, 0xFFFFFFFEu);
    EXPECT_FALSE(vorla::next_sample(fixed, c, s));
    Bytes moov = box("moov", cat({vt::trak(1, 1000, "vide", fixed_stbl), vt::trak(2, 1000, "vide", fixed_stbl),
                                  vt::trak(3, 1000, "vide", fixed_stbl)}));
    // Each of the three tracks sharing the table keeps the full count from parse_moov; none is
    // walked here.
    for (const auto& t : vorla::parse_moov(payload_of(moov)).tracks) EXPECT_EQ(samples_of(t).tables.count, 0xFFFFFFFFu);
    // Entry counts beyond the payload read only what is there.
    auto counts = samples_of({full_box("stts", 0, 0, cat({be32(1000000), be32(2), be32(1)})), stsc({{1, 2}}),
                              stsz({1, 1}), full_box("stco", 0, 0, cat({be32(999999), be32(3)}))});
    // stts claims a million entries and stco 999999, but each holds one. The single run of 2
    // samples and the single chunk at 3 still yield both samples.
    EXPECT_EQ(counts.size(), 2u);
}

// A cursor placed at any sample yields what walking from the start gives,
// across stsc entries, empty runs, revisited chunks and variable sizes.
TEST(Mp4Stbl, CursorAtMatchesTheWalk) {
    // stts opens with an empty run, so dts go 0, 10, 20, 30, 50, 70, 90. In stsc, chunks 1 and 2
    // hold two samples each. The entry at chunk 3 is followed by one back at chunk 2, and the walk
    // places samples 4 to 6 in chunk 2 again, so the chunk 3 entry adds none. ctts gives 1 to the
    // first five samples and 7 to the last two.
    auto tables = tables_of({stts({{0, 5}, {3, 10}, {4, 20}}), stsc({{1, 2}, {3, 1}, {2, 3}}),
                             stsz({1, 2, 3, 4, 5, 6, 7}), stco({100, 200, 300, 400}),
                             full_box("ctts", 0, 0, cat({be32(2), be32(5), be32(1), be32(2), be32(7)}))});
    ASSERT_EQ(tables.count, 7u);
    auto all = walk(vorla::make_track_samples(tables, {}, 1000, 1000, false));
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[2].offset, 200u);
    EXPECT_EQ(all[3].offset, 203u);
    EXPECT_EQ(all[4].offset, 200u);  // the third stsc entry goes back to chunk 2
    // Sample 4 restarts at 200 with size 5, so sample 5 lands at 205.
    EXPECT_EQ(all[5].offset, 205u);
    EXPECT_EQ(all[0].dts, 0);
    EXPECT_EQ(all[3].dts, 30);
    EXPECT_EQ(all[4].dts, 50);
    for (uint32_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        // A cursor placed at sample i must yield the same fields as the full walk gave for that
        // sample.
        vorla::SampleCursor c = vorla::cursor_at(tables, i);
        vorla::Mp4Sample s;
        ASSERT_TRUE(vorla::next_sample(tables, c, s));
        EXPECT_EQ(s.offset, all[i].offset);
        EXPECT_EQ(s.dts, all[i].dts);
        EXPECT_EQ(s.size, all[i].size);
        EXPECT_EQ(s.composition_offset, all[i].composition_offset);
        // lowest_offset_from a cursor at sample i must not exceed sample i's own offset.
        EXPECT_LE(vorla::lowest_offset_from(tables, vorla::cursor_at(tables, i)), all[i].offset);
    }
}

// --- edit lists -----------------------------------------------------------

// `n` samples of `delta` ticks in one chunk, sync at `sync` (0-based).
vorla::SampleTables video_samples(uint32_t n, uint32_t delta, std::initializer_list<uint32_t> sync) {
    // stss holds 1-based numbers, so each 0-based index is shifted by one. Every sample is 1 byte,
    // in one chunk at offset 0.
    Bytes stss = be32(uint32_t(sync.size()));
    for (uint32_t i : sync) stss = cat({stss, be32(i + 1)});
    return tables_of({stts({{n, delta}}), stsc({{1, n}}), stsz(std::vector<uint32_t>(n, 1)), stco({0}),
                      full_box("stss", 0, 0, stss)});
}

std::vector<vorla::Mp4Sample> apply_edit_list(const vorla::SampleTables& s, std::vector<vorla::EditEntry> edits,
                                              uint32_t media_ts, uint32_t movie_ts, bool audio = false) {
    // The walk limit of 2^24 keeps a runaway edit list from running on.
    return walk(vorla::make_track_samples(s, std::move(edits), media_ts, movie_ts, audio), size_t(1) << 24);
}

TEST(Mp4EditList, ParsesBothVersions) {
    // Version 0 entries are a 32-bit duration, a 32-bit media time and a 16.16 rate, where 0x10000
    // is 1.0. A media time of 0xFFFFFFFF reads as -1, an empty edit.
    Bytes v0 = full_box("elst", 0, 0, cat({be32(2), be32(600), be32(0xFFFFFFFF), be32(0x10000), be32(5), be32(7), be32(0x10000)}));
    auto e = vorla::parse_elst(payload_of(v0));
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].media_time, -1);
    EXPECT_EQ(e[1].segment_duration, 5u);
    // Version 1 widens the duration and media time to 64 bits.
    Bytes v1 = full_box("elst", 1, 0, cat({be32(9), be64(1ull << 40), be64(1024), be32(0x10000)}));
    e = vorla::parse_elst(payload_of(v1));  // count says 9, the payload holds 1
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].segment_duration, 1ull << 40);
    EXPECT_EQ(e[0].media_time, 1024);
}

TEST(Mp4EditList, StartsAtTheSyncSampleBeforeTheMediaTime) {
    auto s = video_samples(60, 32, {0, 30});  // sample 32 is the first presented at >= 1024
    auto out = apply_edit_list(s, {{1000000, 1024, 0x10000}}, 1000, 1000);
    // Sample 30 is the last sync sample at or before the media time, so the walk starts there.
    // Samples 30 and 31 precede 1024 and are discarded.
    ASSERT_EQ(out.size(), 60u - 30);
    EXPECT_EQ(out[0].index, 30u);
    EXPECT_TRUE(out[0].discard);
    EXPECT_TRUE(out[1].discard);
    EXPECT_EQ(out[2].index, 32u);
    EXPECT_FALSE(out[2].discard);
    EXPECT_EQ(out[2].pts(), 0);
    // pts is shifted by the media time: sample 32 at 1024 becomes 0, and sample 30, two deltas
    // earlier, becomes -64.
    EXPECT_EQ(out[0].pts(), -64);
}

TEST(Mp4EditList, Cases) {
    // All cases use 10 samples of 10 ticks with sync at 0 and 5, so the last sample is presented
    // at 90.
    struct Case {
        const char* name;
        std::vector<vorla::EditEntry> edits;
        uint32_t media_ts, movie_ts;
        size_t count;
        int64_t first_dts;
        bool first_discard;
    } cases[] = {
        {"empty edit shifts the next", {{600, -1, 0}, {6000, 0, 0}}, 48000, 600, 10, 48000, false},
        {"media time beyond every sample", {{1000, 5000, 0}}, 1000, 1000, 10, -5000, true},
        {"media timescale 0 leaves the list", {{1000, 100, 0}}, 0, 1000, 10, 0, false},
        {"only empty edits leave the list", {{1000, -1, 0}}, 1000, 1000, 10, 0, false},
        {"edit ending early stops after the next sync", {{40, 0, 0}}, 1000, 1000, 6, 0, false},
        {"an edit repeating the media", {{1000, 0, 0}, {1000, 0, 0}}, 1000, 1000, 20, 0, false},
        {"a segment past 2^63 media ticks covers the rest", {{UINT64_MAX, 0, 0}}, 48000, 1000, 10, 0, false},
    };
    // A 600-tick empty edit in a 600 movie timescale is one second, or 48000 media ticks, so the
    // next edit starts the samples at 48000. A media time of 5000 shifts dts to -5000. An edit
    // ending at 40 presents samples 0 to 3, then goes on discarded to sample 5, the next sync,
    // which ends the walk at 6. Two full edits give 20, and a UINT64_MAX segment covers all 10.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = video_samples(10, 10, {0, 5});
        auto out = apply_edit_list(s, c.edits, c.media_ts, c.movie_ts);
        ASSERT_EQ(out.size(), c.count);
        EXPECT_EQ(out[0].dts, c.first_dts);
        EXPECT_EQ(out[0].discard, c.first_discard);
    }
}

TEST(Mp4EditList, SyncSampleAtTheEditEndDoesNotStop) {
    // Samples 0 to 4 are presented before the end at 50.
    auto s = video_samples(10, 10, {0, 5, 6});
    auto out = apply_edit_list(s, {{50, 0, 0}}, 1000, 1000);  // end = 50
    ASSERT_EQ(out.size(), 7u);  // 5 at the end is discarded and goes on; 6 stops
    EXPECT_TRUE(out[5].discard);
    EXPECT_TRUE(out[6].discard);
    EXPECT_FALSE(out[4].discard);
}

// An audio packet that spans the media time is presented in part: it stays,
// not discarded, with a negative pts (Opus pre-skip, MP3 encoder delay).
TEST(Mp4EditList, KeepsTheAudioSampleSpanningTheMediaTime) {
    // Five 960-tick samples at 48000; the media time of 312 falls inside sample 0, which spans 0
    // to 960.
    auto s = video_samples(5, 960, {0, 1, 2, 3, 4});
    auto out = apply_edit_list(s, {{4000, 312, 0}}, 48000, 48000);
    ASSERT_EQ(out.size(), 5u);
    // Sample 0's pts is 0 minus 312.
    EXPECT_EQ(out[0].pts(), -312);
    EXPECT_FALSE(out[0].discard);
}

// Audio of sync samples only keeps the one sample before an edit that
// starts exactly on a later sample (the decoder's pre-roll), discarded;
// nothing changes for video, partly sync audio, or a media time inside a
// sample.
TEST(Mp4EditList, AudioPreRoll) {
    // Five audio samples of 1024 ticks. An edit at 1024 starts exactly on sample 1, at 2048 on
    // sample 2, and at 1500 inside sample 1. With every sample sync, an exact start keeps the one
    // sample before it, discarded; a start at 0 has none before it. Video, or audio with sync at
    // 0, 2 and 4, starts at the last sync sample at or before the media time: sample 1 for video,
    // sample 0 for the partly sync audio.
    struct Case {
        const char* name;
        std::initializer_list<uint32_t> sync;  // of 5 samples of 1024
        int64_t media_time;
        bool audio;
        size_t count;
        uint32_t first_index;
        bool first_discard;
    } cases[] = {
        {"audio, edit on sample 1", {0, 1, 2, 3, 4}, 1024, true, 5, 0, true},
        {"audio, edit on sample 2", {0, 1, 2, 3, 4}, 2048, true, 4, 1, true},
        {"audio, edit on sample 0", {0, 1, 2, 3, 4}, 0, true, 5, 0, false},
        {"audio, edit inside sample 1", {0, 1, 2, 3, 4}, 1500, true, 4, 1, false},
        {"video, edit on sample 1", {0, 1, 2, 3, 4}, 1024, false, 4, 1, false},
        {"audio, not all sync", {0, 2, 4}, 1024, true, 5, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = apply_edit_list(video_samples(5, 1024, c.sync), {{100000, c.media_time, 0x10000}}, 48000, 48000,
                                   c.audio);
        ASSERT_EQ(out.size(), c.count);
        EXPECT_EQ(out[0].index, c.first_index);
        EXPECT_EQ(out[0].discard, c.first_discard);
        // In every case the second sample is presented.
        EXPECT_FALSE(out[1].discard);
    }
}

TEST(Mp4EditList, ManyEditsStayBounded) {
    auto s = video_samples(4, 10, {0});
    // 100000 edits, each presenting all four samples.
    std::vector<vorla::EditEntry> edits(100000, {40, 0, 0});
    auto out = apply_edit_list(s, edits, 1000, 1000);
    // The output is capped at twice the sample count plus kEditSlack, however many edits repeat
    // the media.
    EXPECT_LE(out.size(), 2 * s.count + vorla::kEditSlack);
}

// --- esds, tenc, dOps -----------------------------------------------------

TEST(Mp4Esds, DescriptorsWithLongLengths) {
    const Bytes dsi = {0x11, 0x90};
    // Three 0x80 continuation bytes before the value make every length four bytes long.
    auto len4 = [](uint8_t n) { return Bytes{0x80, 0x80, 0x80, n}; };
    // ffmpeg's layout: every length in four bytes.
    Bytes dcd = cat({Bytes{0x04}, len4(uint8_t(13 + 5 + dsi.size())), Bytes{0x40, 0x15}, Bytes(11, 0),
                     Bytes{0x05}, len4(uint8_t(dsi.size())), dsi});
    // The DecoderConfigDescriptor body is 13 fixed bytes (object type 0x40, a stream byte, then 11
    // zeros), followed by the 5-byte DecoderSpecificInfo header and its data. The ES_Descriptor
    // adds 3 bytes: a 2-byte ES_ID and a flags byte.
    Bytes es = cat({Bytes{0x03}, len4(uint8_t(3 + dcd.size())), Bytes{0x00, 0x05, 0x00}, dcd});
    // parse_esds takes the full box payload, so four bytes of version and flags lead.
    const Bytes esds = cat({Bytes(4, 0), es});
    auto d = vorla::parse_esds(esds);
    EXPECT_EQ(d.object_type, 0x40);
    EXPECT_EQ(vt::hex(Bytes(d.decoder_specific_info.begin(), d.decoder_specific_info.end())), "1190");

    // One-byte lengths, an ES_ID of 5 and the optional ES fields.
    Bytes dcd1 = cat({Bytes{0x04, uint8_t(13 + 2 + dsi.size()), 0x6B, 0x15}, Bytes(11, 0), Bytes{0x05, 2}, dsi});
    // Flags 0xE0 set the stream-dependence, URL and OCR flags. A 2-byte dependsOn ID, a URL of
    // length 1 and a 2-byte OCR ID therefore sit between the flags and dcd1, and the ES length
    // counts them as 3 + 2 + 2 + 2.
    Bytes es1 = cat({Bytes{0x03, uint8_t(3 + 2 + 2 + 2 + dcd1.size()), 0x00, 0x05, 0xE0, 0, 1, 1, 'x', 0, 2}, dcd1});
    const Bytes esds1 = cat({Bytes(4, 0), es1});
    d = vorla::parse_esds(esds1);
    EXPECT_EQ(d.object_type, 0x6B);
    EXPECT_EQ(d.decoder_specific_info.size(), 2u);

    // Truncated: no configuration, no fault.
    const Bytes truncated = cat({Bytes(4, 0), Bytes{0x03, 0x80, 0x80}});
    d = vorla::parse_esds(truncated);
    EXPECT_TRUE(d.decoder_specific_info.empty());
}

TEST(Mp4Tenc, ConstantIvSizes) {
    // Version and flags, two further bytes, the protected flag and the per-sample IV size, then a
    // 16-byte key ID. When the IV size is 0, a constant IV size byte and the IV follow.
    auto tenc = [](uint8_t prot, uint8_t iv_size, Bytes tail) {
        return cat({Bytes{0, 0, 0, 0, 0, 0, prot, iv_size}, Bytes(16, 0xAB), tail});
    };
    struct Case {
        const char* name;
        Bytes payload;
        bool present;
        size_t iv;
    } cases[] = {
        {"per-sample IVs", tenc(1, 8, {}), true, 0},
        {"constant 8", tenc(1, 0, cat({Bytes{8}, Bytes(8, 1)})), true, 8},
        {"constant 16", tenc(1, 0, cat({Bytes{16}, Bytes(16, 1)})), true, 16},
        {"constant 12", tenc(1, 0, cat({Bytes{12}, Bytes(12, 1)})), false, 0},
        {"constant IV cut short", tenc(1, 0, cat({Bytes{16}, Bytes(8, 1)})), false, 0},
        {"constant IV missing", tenc(1, 0, {}), false, 0},
        {"too short", Bytes(23, 0), false, 0},
    };
    // A per-sample IV size needs no constant IV. Constant IVs of 8 or 16 bytes are accepted and 12
    // is not. A constant IV shorter than its size, or an absent one, rejects the box, and 23 bytes
    // fall short of the 24 fixed bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = vorla::parse_tenc(c.payload);
        ASSERT_EQ(t.has_value(), c.present);
        if (t) {
            EXPECT_EQ(t->constant_iv.size(), c.iv);
        }
    }
}

// --- the movie box --------------------------------------------------------

Bytes mvhd(uint32_t timescale) { return full_box("mvhd", 0, 0, cat({be32(0), be32(0), be32(timescale), Bytes(84, 0)})); }

TEST(Mp4Moov, TrackBasics) {
    // The avcC body, bytes 1 2 3, is expected back as the codec configuration.
    Bytes stbl = vt::simple_stbl(vt::visual_entry("avc1", 320, 240, box("avcC", {1, 2, 3})), {10, 20}, 512, 1000);
    Bytes moov = box("moov", cat({mvhd(1000), box("trak", {}), vt::trak(1, 12800, "vide", stbl),
                                  vt::trak(0, 90000, "vide", stbl), vt::trak(3, 48000, "soun", stbl)}));
    // The first trak has no children at all, the third is built with id 0, and the fourth puts a
    // sound handler over a video sample entry.
    auto m = vorla::parse_moov(payload_of(moov));
    ASSERT_EQ(m.tracks.size(), 4u);
    const auto& empty = m.tracks[0];
    EXPECT_FALSE(empty.has_codec);  // no sample entry: no codec
    EXPECT_EQ(empty.info.track_id, 0u);
    // With no mdhd, the empty trak's time base denominator is 1000.
    EXPECT_EQ(empty.info.time_base.den, 1000u);
    EXPECT_EQ(empty.media, nullptr);  // an empty `trak` is its description alone
    EXPECT_EQ(m.tracks[1].info.track_id, 0u);
    EXPECT_EQ(m.tracks[1].info.width, 320u);
    EXPECT_EQ(m.tracks[1].info.time_base.den, 12800u);
    EXPECT_EQ(vt::hex(Bytes(m.tracks[1].info.codec_config.data(),
                            m.tracks[1].info.codec_config.data() + m.tracks[1].info.codec_config.size())),
              "010203");
    ASSERT_EQ(walk(samples_of(m.tracks[1])).size(), 2u);
    // Two samples: the second starts 10 bytes after the first, at 1010.
    EXPECT_EQ(walk(samples_of(m.tracks[1]))[1].offset, 1010u);
    EXPECT_EQ(m.tracks[2].info.track_id, 0u);
    // The sample entry names the codec, whatever the handler says.
    EXPECT_TRUE(m.tracks[3].has_codec);
    EXPECT_EQ(m.tracks[3].info.kind, vorla::Mp4CodecKind::H264);
    EXPECT_EQ(m.tracks[3].info.track_id, 2u);
}

TEST(Mp4Moov, MalformedChildren) {
    Bytes stbl = vt::simple_stbl(vt::visual_entry("avc1", 8, 8, {}), {10}, 1, 0);
    auto tkhd = [](uint32_t id) { return full_box("tkhd", 0, 0, cat({be32(0), be32(0), be32(id), Bytes(8, 0)})); };
    // The free child claims 4 bytes, less than its own 8-byte header.
    Bytes undersized_child = box("trak", cat({tkhd(4), be32(4), Bytes{'f', 'r', 'e', 'e'}}));
    // A size of 0 runs to the end of the enclosing box: the `free` takes
    // the rest of the `trak`, and the track stands.
    Bytes to_end_child = box("trak", cat({tkhd(5), be32(0), Bytes{'f', 'r', 'e', 'e'}, Bytes(6, 9)}));
    // The free child claims 400 bytes, past the end of its trak.
    Bytes overrun = box("trak", cat({tkhd(7), be32(400), Bytes{'f', 'r', 'e', 'e'}}));
    Bytes moov = box("moov", cat({vt::trak(1, 1000, "vide", stbl), undersized_child, to_end_child, overrun}));
    auto m = vorla::parse_moov(payload_of(moov));
    ASSERT_EQ(m.tracks.size(), 3u);  // the undersized child drops its track only
    EXPECT_EQ(m.tracks[1].info.track_id, 4u);
    EXPECT_EQ(m.tracks[2].info.track_id, 6u);
    // Seven bytes cannot hold a box header, so no track comes out.
    EXPECT_TRUE(vorla::parse_moov(Bytes(7, 0)).tracks.empty());
}

TEST(Mp4Moov, SampleEntries) {
    Bytes opus_dops = box("dOps", {0, 2, 0x01, 0x38, 0, 0, 0xBB, 0x80, 0, 0, 0});
    // Protection info naming hvc1 as the original format, a cenc scheme, and a tenc with
    // protection on and 8-byte per-sample IVs.
    Bytes sinf_hevc = box("sinf", cat({box("frma", {'h', 'v', 'c', '1'}),
                                       full_box("schm", 0, 0, cat({Bytes{'c', 'e', 'n', 'c'}, be32(0x10000)})),
                                       box("schi", full_box("tenc", 0, 0, cat({Bytes{0, 0, 1, 8}, Bytes(16, 7)})))}));
    // The same protection info for alac, a format outside the codec table.
    Bytes sinf_alac = box("sinf", cat({box("frma", {'a', 'l', 'a', 'c'}),
                                       full_box("schm", 0, 0, cat({Bytes{'c', 'e', 'n', 'c'}, be32(0x10000)})),
                                       box("schi", full_box("tenc", 0, 0, cat({Bytes{0, 0, 1, 8}, Bytes(16, 7)})))}));
    // An `esds` of one-byte descriptor lengths naming `object_type`, with
    // the DecoderSpecificInfo 11 90.
    auto esds = [](uint8_t object_type) {
        // One-byte lengths: 13 fixed DecoderConfigDescriptor bytes plus the 4-byte
        // DecoderSpecificInfo. The ES adds ES_ID 1 and no flags.
        Bytes dcd = cat({Bytes{0x04, 13 + 4, object_type, 0x15}, Bytes(11, 0), Bytes{0x05, 2, 0x11, 0x90}});
        return full_box("esds", 0, 0, cat({Bytes{0x03, uint8_t(3 + dcd.size()), 0, 1, 0}, dcd}));
    };
    // The same protection info for mp4a, paired below with a Vorbis esds.
    Bytes sinf_mp4a = box("sinf", cat({box("frma", {'m', 'p', '4', 'a'}),
                                       full_box("schm", 0, 0, cat({Bytes{'c', 'e', 'n', 'c'}, be32(0x10000)})),
                                       box("schi", full_box("tenc", 0, 0, cat({Bytes{0, 0, 1, 8}, Bytes(16, 7)})))}));
    // A track whose entry names no codec of the table has no codec and no
    // media (`kind` is then not compared).
    constexpr auto kNone = vorla::Mp4CodecKind::H264;
    // Each case puts one sample entry under a handler. config is the expected codec configuration
    // as hex, and protection says whether a scheme is recorded.
    struct Case {
        const char* name;
        Bytes entry;
        std::string handler;
        vorla::Mp4CodecKind kind;
        std::string config;
        bool protection;
        bool has_codec = true;
    } cases[] = {
        {"hev1", vt::visual_entry("hev1", 8, 8, box("hvcC", {9})), "vide", vorla::Mp4CodecKind::Hevc, "09", false},
        {"av01", vt::visual_entry("av01", 8, 8, box("av1C", {0x81})), "vide", vorla::Mp4CodecKind::Av1, "81", false},
        {"vp09", vt::visual_entry("vp09", 8, 8, full_box("vpcC", 1, 0, {5})), "vide", vorla::Mp4CodecKind::Vp9,
         "0100000005", false},
        {"encrypted HEVC takes its codec from frma", vt::visual_entry("encv", 8, 8, cat({box("hvcC", {9}), sinf_hevc})),
         "vide", vorla::Mp4CodecKind::Hevc, "09", true},
        {"Opus with dOps", vt::audio_entry("Opus", opus_dops), "soun", vorla::Mp4CodecKind::Opus,
         "4f7075734865616401023801" "80bb0000" "000000", false},
        {"QuickTime .mp3 entry", vt::audio_entry(".mp3", {}), "soun", vorla::Mp4CodecKind::Mp3, "", false},
        // `mp4a` names its codec by the esds object type.
        {"mp4a of MPEG-4 audio", vt::audio_entry("mp4a", esds(0x40)), "soun", vorla::Mp4CodecKind::Aac, "1190",
         false},
        {"mp4a of MPEG-2 AAC LC", vt::audio_entry("mp4a", esds(0x67)), "soun", vorla::Mp4CodecKind::Aac, "1190",
         false},
        {"mp4a of MPEG-1 audio", vt::audio_entry("mp4a", esds(0x6B)), "soun", vorla::Mp4CodecKind::Mp3, "1190",
         false},
        {"mp4a without esds", vt::audio_entry("mp4a", {}), "soun", vorla::Mp4CodecKind::Aac, "", false},
        {"mp4a of Vorbis", vt::audio_entry("mp4a", esds(0xDD)), "soun", kNone, "", false, false},
        {"mp4a of DTS", vt::audio_entry("mp4a", esds(0xA9)), "soun", kNone, "", false, false},
        {"mp4a of AC-3", vt::audio_entry("mp4a", esds(0xA5)), "soun", kNone, "", false, false},
        {"protected mp4a of Vorbis", vt::audio_entry("enca", cat({esds(0xDD), sinf_mp4a})), "soun", kNone, "",
         false, false},
        {"fLaC under a sound handler", vt::audio_entry("fLaC", {}), "soun", kNone, "", false, false},
        {"ac-3 under a sound handler", vt::audio_entry("ac-3", box("dac3", {0x10, 0x3D, 0xC0})), "soun", kNone, "",
         false, false},
        {"protected ALAC", vt::audio_entry("enca", sinf_alac), "soun", kNone, "", false, false},
        {"tx3g subtitle", box("tx3g", Bytes(38, 0)), "sbtl", kNone, "", false, false},
        {"wvtt subtitle", box("wvtt", cat({Bytes(8, 0), box("vttC", {'W', 'E', 'B', 'V', 'T', 'T'})})), "text",
         kNone, "", false, false},
        {"tmcd timecode", box("tmcd", Bytes(26, 0)), "tmcd", kNone, "", false, false},
        {"unknown video entry", vt::visual_entry("xyz1", 8, 8, {}), "vide", kNone, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The track gets a one-sample table around the case's entry.
        Bytes moov = box("moov", vt::trak(1, 1000, c.handler, vt::simple_stbl(c.entry, {1}, 1, 0)));
        auto m = vorla::parse_moov(payload_of(moov));
        ASSERT_EQ(m.tracks.size(), 1u);
        EXPECT_EQ(m.tracks[0].info.track_id, 0u);
        EXPECT_EQ(m.tracks[0].has_codec, c.has_codec);
        if (!c.has_codec) {
            EXPECT_EQ(m.tracks[0].media, nullptr);
            continue;
        }
        const auto& cfg = m.tracks[0].info.codec_config;
        EXPECT_EQ(m.tracks[0].info.kind, c.kind);
        // vpcC keeps its version and flags: version 1, flags 0 and body 05 read back as 01 000000
        // 05.
        EXPECT_EQ(vt::hex(cfg.data(), cfg.size()), c.config);
        ASSERT_NE(m.tracks[0].media, nullptr);
        EXPECT_EQ(m.tracks[0].media->protection.has_value(), c.protection);
        if (c.protection) {
            // scheme_type is the schm type bytes read as one big-endian 32-bit value.
            EXPECT_EQ(m.tracks[0].media->protection->scheme_type, 0x63656e63u);
        }
    }
}

TEST(Mp4Moov, TimescalesApplyWhenTheTrackEnds) {
    // mdhd after stbl still sets the time base; an mvhd after the trak does
    // not rescale its edit list.
    Bytes stbl = vt::simple_stbl(vt::visual_entry("avc1", 8, 8, {}), {1, 1, 1}, 100, 0);
    // One edit of 1 movie tick, starting at media time 0.
    Bytes edts = box("edts", full_box("elst", 0, 0, cat({be32(1), be32(1), be32(0), be32(0x10000)})));
    Bytes tkhd = full_box("tkhd", 0, 0, cat({be32(0), be32(0), be32(1), Bytes(68, 0)}));
    // A version 0 mdhd with a timescale of 2000.
    Bytes mdhd = full_box("mdhd", 0, 0, cat({be32(0), be32(0), be32(2000), be32(0), be32(0)}));
    // mdhd comes after minf inside mdia, so the stbl is met before the media timescale.
    Bytes t = box("trak", cat({tkhd, edts, box("mdia", cat({box("minf", stbl), mdhd}))}));
    auto m = vorla::parse_moov(payload_of(box("moov", cat({t, mvhd(1)}))));
    ASSERT_EQ(m.tracks.size(), 1u);
    EXPECT_EQ(m.tracks[0].info.time_base.den, 2000u);
    // segment 1 in the default movie timescale 1000 is 2 media ticks: the
    // second sample (presented at 100 >= end 2) is discarded and stops.
    auto samples = walk(samples_of(m.tracks[0]));
    // Samples at 0 and 100 are walked, and the second is the last.
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_TRUE(samples[1].discard);
}

}  // namespace
