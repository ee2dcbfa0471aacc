// Fragments and the top-level walk on small hand-built files, through the
// generic demuxer: per-sample defaulting, data positions, several trafs,
// runs cut by their mdat, undersized boxes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "mp4/fragment.h"
#include "support/fault_hook.h"
#include "support/generic_demux.h"
#include "support/mp4_boxes.h"
#include "vorla/vorla.h"

namespace {

using vt::be32;
using vt::be64;
using vt::box;
using vt::Bytes;
using vt::cat;
using vt::full_box;

// Builds a sample table with one `avc1` entry and empty `stts`, `stsc`, `stsz` and `stco` tables,
// so the track has no progressive samples and every packet must come from a fragment.
Bytes empty_stbl() {
    return box("stbl", cat({full_box("stsd", 0, 0, cat({be32(1), vt::visual_entry("avc1", 16, 16, {})})),
                            full_box("stts", 0, 0, be32(0)), full_box("stsc", 0, 0, be32(0)),
                            full_box("stsz", 0, 0, cat({be32(0), be32(0)})), full_box("stco", 0, 0, be32(0))}));
}

// Per-track defaults written into a `trex`; a field left at 0 gives a default of 0.
struct Trex {
    uint32_t duration = 0, size = 0, flags = 0;
};

// An init segment with tracks of track_ID 1..n.
Bytes init_segment(std::vector<Trex> trex) {
    Bytes traks, mvex;
    // Track ids run from 1, and the `trex` of each track sits in `mvex` in the same order as the
    // `trak`s; the default sample description index is always 1.
    for (size_t i = 0; i < trex.size(); ++i) {
        uint32_t id = uint32_t(i + 1);
        traks = cat({traks, vt::trak(id, 90000, "vide", empty_stbl())});
        mvex = cat({mvex, full_box("trex", 0, 0, cat({be32(id), be32(1), be32(trex[i].duration),
                                                       be32(trex[i].size), be32(trex[i].flags)}))});
    }
    return cat({box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0}), box("moov", cat({traks, box("mvex", mvex)}))});
}

// The optional defaults are written only when their bit is in `flags`; `base` needs 0x1,
// `duration` 0x8, `size` 0x10 and `sample_flags` 0x20.
struct Tfhd {
    uint32_t track_ID = 1;
    uint32_t flags = 0;
    uint64_t base = 0;
    uint32_t duration = 0, size = 0, sample_flags = 0;
};
// Fields follow the `track_ID` in bit order; a flag such as 0x20000 that has no field of its own
// adds no bytes.
Bytes tfhd(const Tfhd& t) {
    Bytes p = be32(t.track_ID);
    if (t.flags & 0x1) p = cat({p, be64(t.base)});
    if (t.flags & 0x8) p = cat({p, be32(t.duration)});
    if (t.flags & 0x10) p = cat({p, be32(t.size)});
    if (t.flags & 0x20) p = cat({p, be32(t.sample_flags)});
    return full_box("tfhd", 0, t.flags, p);
}
// Version 1 writes a 64-bit decode time; version 0 truncates it to 32 bits.
Bytes tfdt(uint8_t version, uint64_t t) {
    return full_box("tfdt", version, 0, version == 1 ? be64(t) : be32(uint32_t(t)));
}
// Records hold the present fields in order: duration, size, flags, cto.
Bytes trun(uint32_t flags, std::vector<std::vector<uint32_t>> records, int32_t data_offset = 0,
           uint32_t first_flags = 0) {
    // The sample count is the number of records, and the helper does not check them. Each record
    // must hold exactly the fields that flag bits 0x100..0x800 announce, or the run misparses.
    // Version 1 makes the composition offset signed.
    Bytes p = be32(uint32_t(records.size()));
    if (flags & 0x1) p = cat({p, be32(uint32_t(data_offset))});
    if (flags & 0x4) p = cat({p, be32(first_flags)});
    for (const auto& r : records)
        for (uint32_t v : r) p = cat({p, be32(v)});
    return full_box("trun", 1, flags, p);
}
Bytes moof(std::initializer_list<Bytes> trafs) {
    Bytes body = full_box("mfhd", 0, 0, be32(1));
    for (const Bytes& t : trafs) body = cat({body, box("traf", t)});
    return box("moof", body);
}
// Each byte holds its own index plus `from`, so a packet's first byte tells where in the `mdat`
// payload it was read. The values wrap past 255.
Bytes counting(size_t n, uint8_t from = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
    return b;
}

// `track` is the demuxer's id, one less than the `track_ID` in the file; `first_byte` is checked
// only when `size` is nonzero.
struct Expect {
    uint32_t track;
    int64_t dts, pts;
    int64_t duration;
    bool key;
    size_t size;
    uint8_t first_byte;
};

void expect_packets(const vt::DemuxResult& d, const std::vector<Expect>& want) {
    // This is an ASSERT so that a count mismatch stops the test before `d.packets[i]` is indexed
    // out of range.
    ASSERT_EQ(d.packets.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const auto& g = d.packets[i];
        EXPECT_EQ(g.track_id, want[i].track);
        EXPECT_EQ(g.dts, want[i].dts);
        EXPECT_EQ(g.pts, want[i].pts);
        EXPECT_EQ(g.duration, want[i].duration);
        EXPECT_EQ(g.keyframe, want[i].key);
        ASSERT_EQ(g.data.size(), want[i].size);
        if (want[i].size) {
            EXPECT_EQ(g.data[0], want[i].first_byte);
        }
        EXPECT_FALSE(g.discard);
    }
}

void expect_same_in_every_chunking(const Bytes& file, const vt::DemuxResult& whole) {
    for (const auto& c : vt::chunkings()) {
        SCOPED_TRACE(c.name);
        // The result of one whole push must equal the result of every way of splitting the same
        // bytes.
        EXPECT_TRUE(vt::demux(file, c.sizes(file.size())) == whole);
    }
}

// Sample flags with `sample_depends_on` set to 1 and the non-sync bit 0x10000 set, so the sample
// is not a keyframe.
constexpr uint32_t kNonSync = 0x01010000;

// Each field: the trun's own value, else the tfhd default, else the trex
// default, else 0; first_sample_flags for sample 0 only.
TEST(Mp4Fragment, PerSampleDefaulting) {
    struct Case {
        const char* name;
        Trex trex;
        Tfhd tfhd;
        Bytes trun;
        std::vector<Expect> want;
    } cases[] = {
        {"all in trun", {}, {1, 0},
         trun(0xF00, {{3000, 2, 0, 500}, {3000, 3, kNonSync, uint32_t(-1000)}}),
         {{0, 0, 500, 3000, true, 2, 0}, {0, 3000, 2000, 3000, false, 3, 2}}},
        {"tfhd defaults and first_sample_flags", {7, 7, 0}, {1, 0x38, 0, 1500, 4, kNonSync},
         trun(0x004, {{}, {}, {}}, 0, 0),
         {{0, 0, 0, 1500, true, 4, 0}, {0, 1500, 1500, 1500, false, 4, 4}, {0, 3000, 3000, 1500, false, 4, 8}}},
        {"trex defaults", {1234, 2, kNonSync}, {1, 0}, trun(0x000, {{}, {}}),
         {{0, 0, 0, 1234, false, 2, 0}, {0, 1234, 1234, 1234, false, 2, 2}}},
        {"nothing anywhere", {}, {1, 0}, trun(0x200, {{3}, {1}}),
         {{0, 0, 0, 0, true, 3, 0}, {0, 0, 0, 0, true, 1, 3}}},
        {"sample_depends_on 2 is a sync sample", {}, {1, 0}, trun(0x600, {{1, 0x02000000}, {1, 0x00010000}}),
         {{0, 0, 0, 0, true, 1, 0}, {0, 0, 0, 0, false, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The `trun` has no data offset and the `tfhd` no base, so the samples start at the `mdat`
        // payload: sample 0 reads byte 0 and sample 1 reads byte 2 in the "all in trun" case.
        Bytes file = cat({init_segment({c.trex}), moof({cat({tfhd(c.tfhd), c.trun})}), box("mdat", counting(64))});
        auto d = vt::demux(file);
        expect_packets(d, c.want);
        expect_same_in_every_chunking(file, d);
    }
}

// Where the data is: tfhd base-data-offset, default-base-is-moof with the
// trun data offset, or (no offset anywhere) the start of the next mdat.
TEST(Mp4Fragment, DataPositions) {
    // The `mdat` payload counts from 100, so an expected first byte of 110 means the data starts
    // 10 bytes into the payload.
    const Bytes init = init_segment({{}});
    const Bytes mdat = box("mdat", counting(32, 100));
    // Each builder takes the file offset of the mdat payload and the moof
    // size (box sizes do not depend on the values).
    using Build = std::function<Bytes(uint64_t payload, int32_t moof_size)>;
    struct Case {
        const char* name;
        Build build;
        uint8_t first;
    } cases[] = {
        {"base-data-offset",
         [](uint64_t at, int32_t) { return moof({cat({tfhd({1, 0x1, at + 10}), tfdt(0, 0), trun(0x200, {{2}, {2}})})}); },
         110},
        {"base-data-offset and data offset",
         [](uint64_t at, int32_t) { return moof({cat({tfhd({1, 0x1, at}), tfdt(0, 0), trun(0x201, {{2}, {2}}, 4)})}); },
         104},
        {"default-base-is-moof",
         [](uint64_t, int32_t size) {
             // The data offset counts from the moof's first byte. It skips the moof (`size`) and
             // the `mdat` header (8), then 6 more bytes, so the first byte is 106.
             return moof({cat({tfhd({1, 0x20000}), tfdt(0, 0), trun(0x201, {{2}, {2}}, size + 8 + 6)})});
         },
         106},
        {"no offset: the mdat payload",
         [](uint64_t, int32_t) { return moof({cat({tfhd({1, 0x0}), tfdt(0, 0), trun(0x200, {{2}, {2}})})}); }, 100},
        {"first traf: data offset from the moof",
         [](uint64_t, int32_t size) {
             // Without a base offset, the first traf's data offset is still measured from the
             // moof, so this run starts at payload byte 2, value 102.
             return moof({cat({tfhd({1, 0x0}), tfdt(0, 0), trun(0x201, {{2}, {2}}, size + 8 + 2)})});
         },
         102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every field has a fixed width, so building once with zeros gives the true moof size. The
        // payload then lies at the init size plus the moof size plus the 8-byte `mdat` header.
        const size_t size = c.build(0, 0).size();
        Bytes file = cat({init, c.build(init.size() + size + 8, int32_t(size)), mdat});
        auto d = vt::demux(file);
        ASSERT_EQ(d.packets.size(), 2u);
        EXPECT_EQ(d.packets[0].data, (Bytes{c.first, uint8_t(c.first + 1)}));
        EXPECT_EQ(d.packets[1].data, (Bytes{uint8_t(c.first + 2), uint8_t(c.first + 3)}));
    }
}

// One run per traf, each with its own track, decode time and data position.
TEST(Mp4Fragment, SeveralTrafsInOneMoof) {
    const Bytes init = init_segment({{}, {}});
    Bytes traf1 = cat({tfhd({1, 0x20000}), tfdt(1, 9000), trun(0x301, {{3000, 2}, {3000, 2}}, 0)});
    Bytes traf2 = cat({tfhd({2, 0x20000}), tfdt(0, 100), trun(0x301, {{10, 3}}, 0)});
    // The moof is measured with offsets of 0 and then rebuilt with the real ones, which leaves its
    // size unchanged. Track 1 then reads payload bytes 0..3 and track 2 reads byte 4.
    size_t size = moof({traf1, traf2}).size();
    traf1 = cat({tfhd({1, 0x20000}), tfdt(1, 9000), trun(0x301, {{3000, 2}, {3000, 2}}, int32_t(size + 8))});
    traf2 = cat({tfhd({2, 0x20000}), tfdt(0, 100), trun(0x301, {{10, 3}}, int32_t(size + 8 + 4))});
    Bytes file = cat({init, moof({traf1, traf2}), box("mdat", counting(7))});
    auto d = vt::demux(file);
    expect_packets(d, {{0, 9000, 9000, 3000, true, 2, 0}, {0, 12000, 12000, 3000, true, 2, 2},
                       {1, 100, 100, 10, true, 3, 4}});
    expect_same_in_every_chunking(file, d);
}

TEST(Mp4Fragment, RunsCutByTheirMdat) {
    // The third record runs past the mdat: two packets; a later mdat gets
    // nothing. A fragment without tfdt continues its track's time.
    const Bytes init = init_segment({{}});
    // The runs are 2 + 2 + 50 bytes long, but the first `mdat` holds only 8. The third sample
    // would end at byte 54, so it is dropped, and the 80-byte `mdat` that follows does not
    // complete it.
    Bytes f1 = moof({cat({tfhd({1, 0}), tfdt(0, 0), trun(0x300, {{10, 2}, {10, 2}, {10, 50}})})});
    Bytes f2 = moof({cat({tfhd({1, 0}), trun(0x300, {{10, 1}})})});
    Bytes file = cat({init, f1, box("mdat", counting(8)), box("mdat", counting(80)), f2, box("mdat", {42})});
    auto d = vt::demux(file);
    // The second fragment has no `tfdt`, so its decode time goes on from the two delivered
    // samples: 0 + 10 + 10 = 20.
    expect_packets(d, {{0, 0, 0, 10, true, 2, 0}, {0, 10, 10, 10, true, 2, 2}, {0, 20, 20, 10, true, 1, 42}});
}

// Records without fields cost no bytes: one moof yields a bounded number.
TEST(Mp4Fragment, FieldlessRecordsStayBounded) {
    Bytes truns;
    // Each `trun` declares 0xFFFFFFFF samples with flags 0, so its records take no bytes. Only a
    // cap keeps the 128 runs from producing billions of samples.
    for (int i = 0; i < 64; ++i) truns = cat({truns, full_box("trun", 0, 0, be32(0xFFFFFFFF))});
    Bytes m = moof({cat({tfhd({1, 0}), truns}), cat({tfhd({2, 0}), truns})});
    // `subspan(8)` skips the moof's own header, so `parse_moof` sees only the body.
    auto runs = vorla::parse_moof(std::span<const uint8_t>(m).subspan(8), 0, {});
    size_t total = 0;
    for (const auto& r : runs) total += vorla::run_sample_count(r);
    EXPECT_EQ(total, vorla::kMaxEmptyTrunRecords);
}

TEST(Mp4Fragment, FragmentsBeforeAnyMoov) {
    // No movie box comes first, so the `trex` defaults and streams are unknown. `track_ID` 3 still
    // yields packets on track 2, with decode times from the `tfdt`.
    Bytes file = cat({moof({cat({tfhd({3, 0}), tfdt(0, 5), trun(0x300, {{1, 2}})})}), box("mdat", {9, 8})});
    vt::DemuxResult d = vt::demux(file);
    expect_packets(d, {{2, 5, 5, 1, true, 2, 9}});
    EXPECT_TRUE(d.streams.empty());
}

// --- the top-level walk -----------------------------------------------------

uint32_t push(vorla_demuxer* d, const Bytes& b) { return vorla_demuxer_push_bytes(d, b.data(), b.size()); }

// Each box declares a size smaller than its own header. Inside moof, traf or at the top level this
// fails the push, while a `free` box or an unknown traf child of the same size is skipped.
TEST(Mp4Walk, UndersizedBoxes) {
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t status;
    } cases[] = {
        {"mdat of size 4", cat({be32(4), Bytes{'m', 'd', 'a', 't'}, Bytes(8, 0)}), 7},
        {"moov of 64-bit size 8", cat({be32(1), Bytes{'m', 'o', 'o', 'v'}, be64(8)}), 7},
        {"moof of size 7", cat({be32(7), Bytes{'m', 'o', 'o', 'f'}, Bytes(8, 0)}), 7},
        {"trun of size 4 in a traf",
         moof({cat({tfhd({1, 0}), be32(4), Bytes{'t', 'r', 'u', 'n'}})}), 7},
        {"child of moof of size 4", box("moof", cat({be32(4), Bytes{'x', 'x', 'x', 'x'}})), 7},
        {"free of size 4 is stepped over", cat({be32(4), Bytes{'f', 'r', 'e', 'e'}, box("free", {})}), 0},
        {"unknown traf child of size 4 is stepped over", moof({cat({be32(4), Bytes{'x', 'x', 'x', 'x'}})}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorla_demuxer* d = vorla_demuxer_create();
        EXPECT_EQ(push(d, c.bytes), c.status);
        vorla_packet p;
        uint8_t has = 0;
        // Once a push has failed, polling answers 8 rather than a packet.
        EXPECT_EQ(vorla_demuxer_poll_packet(d, &p, &has), c.status ? 8u : 0u);
        vorla_demuxer_close(d);
    }
}

TEST(Mp4Walk, BoxThatRunsToTheEndNeverCompletes) {
    Bytes frag = cat({moof({cat({tfhd({1, 0}), trun(0x300, {{1, 1}})})}), box("mdat", {1})});
    // A box size of 0 means the box runs to the end of the input, so the `free` box swallows the
    // second fragment and only the first one's packet comes out.
    Bytes file = cat({init_segment({{}}), frag, be32(0), Bytes{'f', 'r', 'e', 'e'}, frag});
    EXPECT_EQ(vt::demux(file).packets.size(), 1u);
}

TEST(Mp4Walk, OnlyTheFirstMoovWithTracksCounts) {
    // A movie box holding only `mvhd` has no tracks and is passed over. The two-track init segment
    // after it is used, and the later one-track movie box is ignored.
    Bytes no_tracks = box("moov", full_box("mvhd", 0, 0, Bytes(96, 0)));
    Bytes two = init_segment({{}, {}});
    Bytes one = init_segment({{}});
    auto d = vt::demux(cat({no_tracks, two, one}));
    EXPECT_EQ(d.streams.size(), 2u);
}

}  // namespace
