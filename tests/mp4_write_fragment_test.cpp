// Sample intake and fragments: layout, cuts, durations, flush order, the
// output buffer and its polls.
#include <gtest/gtest.h>

#include "mp4/mux.h"
#include "support/mp4_boxes.h"
#include "support/output_take.h"
#include "support/tools.h"

using namespace vorla;
using vt::get_u32;
using vt::get_u64;
using vt::Bytes;
using vt::hex;
using vt::unhex;

namespace {

// One trun entry as the fragments helper reads it: four 32-bit fields in the order duration, size,
// flags, composition offset, with the offset reinterpreted as signed so that negative offsets from
// version 1 truns come out right.
struct Sample {
    uint32_t duration, size, flags;
    int32_t cto;
};

// What the tests need from one moof and the mdat after it; the trun's data_offset is kept raw so a
// test can compare it with the byte layout it expects.
struct Fragment {
    uint32_t sequence = 0, track_ID = 0, data_offset = 0;
    uint64_t base = 0;
    uint8_t trun_version = 0;
    std::vector<Sample> samples;
    Bytes data;
};

// Every moof + mdat pair of the bytes, in order.
std::vector<Fragment> fragments(const Bytes& file) {
    // The fixed offsets assume a moof holding one traf, in turn holding a tfhd with no optional
    // fields, a tfdt with a 64-bit base and a trun carrying data_offset and all four per-sample
    // fields; a differently shaped moof would be misread rather than rejected.
    std::vector<Fragment> out;
    auto top = vt::box_tree(file);
    for (size_t i = 0; i < top.size(); ++i) {
        // Only top-level moof boxes count, so boxes of the same type nested deeper in the tree are
        // skipped.
        if (top[i].depth != 0 || top[i].type != "moof") continue;
        size_t m = top[i].offset;
        Fragment f;
        // 20 = 8 bytes of moof header + 8 bytes of mfhd header + 4 bytes of version and flags; the
        // later offsets step through tfhd (track_ID at 44), tfdt (base at 60) and trun (version
        // byte at 76, count at 80, data_offset at 84) the same way.
        f.sequence = get_u32(file, m + 20);
        f.track_ID = get_u32(file, m + 44);
        f.base = get_u64(file, m + 60);
        f.trun_version = file[m + 76];
        uint32_t n = get_u32(file, m + 80);
        f.data_offset = get_u32(file, m + 84);
        for (uint32_t s = 0; s < n; ++s) {
            // Entries start right after data_offset at 88 and are 16 bytes apart, one 32-bit word
            // per Sample field.
            size_t at = m + 88 + 16 * s;
            f.samples.push_back({get_u32(file, at), get_u32(file, at + 4), get_u32(file, at + 8), int32_t(get_u32(file, at + 12))});
        }
        // The mdat must follow its moof with nothing in between; the EXPECT below flags a file
        // where it doesn't.
        size_t mdat = m + top[i].size;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[mdat + 4]), 4), "mdat");
        // The payload runs from after the 8-byte mdat header to the end given by its 32-bit size
        // field, so an mdat with a 64-bit size would be read wrongly.
        f.data.assign(file.begin() + long(mdat + 8), file.begin() + long(mdat + get_u32(file, mdat)));
        out.push_back(std::move(f));
    }
    return out;
}

// Builds a track on a 1/90000 time base; the default empty config lets tests check that the muxer
// fills it in from the first keyframe or ADTS header.
TrackInfo track(Mp4CodecKind kind, uint32_t id, Bytes config = {}) {
    TrackInfo t;
    t.kind = kind;
    t.track_id = id;
    t.time_base = {1, 90000};
    t.codec_config = SharedBytes::copy(config);
    return t;
}

// INT64_MIN marks an omitted pts so it can default to the dts, giving a zero composition offset;
// duration 0 means none given, leaving the muxer to derive it.
Packet packet(uint32_t track_id, int64_t dts, bool key, Bytes data, uint64_t duration = 0, int64_t pts = INT64_MIN) {
    Packet p;
    p.track_id = track_id;
    p.dts = dts;
    p.pts = pts == INT64_MIN ? dts : pts;
    p.keyframe = key;
    p.duration = duration;
    p.payload = SharedBytes::copy(data);
    return p;
}

// Drains everything the muxer has buffered so far, so successive calls return only newly written
// bytes.
Bytes take(Mp4Muxer& m) {
    Bytes out;
    vt::take_output(&m.output, out);
    return out;
}

// Size of the init segment: the summed sizes of top-level ftyp and moov boxes, which tests use as
// the offset of the first moof.
size_t init_size(const Bytes& file) {
    auto top = vt::box_tree(file);
    size_t n = 0;
    for (const auto& b : top)
        if (b.depth == 0 && (b.type == "ftyp" || b.type == "moov")) n += b.size;
    return n;
}

TEST(Mp4WriteFragment, FirstFragmentLayout) {
    Mp4Muxer m = mp4_muxer_new();
    ASSERT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::Vp9, 0)));
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, 0, true, data, 3000)));
    mp4_muxer_flush(m);
    Bytes out = take(m);
    size_t init = init_size(out);
    // The 112 bytes are everything between the init segment and the sample bytes, matching the
    // data_offset of 112 checked elsewhere; the 1000 payload bytes are stored unchanged.
    ASSERT_EQ(out.size(), init + 112 + 1000);
    EXPECT_EQ(hex(out.data() + init, 112),
              "000000686d6f6f66000000106d666864000000000000000100000050747261660000001074666864"
              "00020000000000010000001474666474010000000000000000000000000000247472756e00000f01"
              "000000010000007000000bb8000003e80200000000000000000003f06d646174");
    // The payload was filled with i mod 256, so any reordering or truncation of the sample bytes
    // shows up here.
    EXPECT_EQ(Bytes(out.begin() + long(init + 112), out.end()), data);
}

// An Annex B keyframe with SPS and PPS fills the empty avcC of its track and
// is stored length-prefixed.
TEST(Mp4WriteFragment, AnnexBKeyframeGivesConfiguration) {
    Mp4Muxer m = mp4_muxer_new();
    ASSERT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::H264, 0)));
    ASSERT_FALSE(mp4_muxer_push_packet(
        m, packet(0, 0, true, unhex("00000001 6742c01eda 00000001 68ce3c80 00000001 65888400"))));
    mp4_muxer_flush(m);
    Bytes out = take(m);
    auto avcc = vt::find_box(out, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    ASSERT_TRUE(avcc);
    EXPECT_EQ(hex(out.data() + avcc->offset + 8, avcc->size - 8), "0142c01effe100056742c01eda01000468ce3c80");
    auto f = fragments(out);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].sequence, 1u);
    EXPECT_EQ(f[0].data_offset, 112u);
    ASSERT_EQ(f[0].samples.size(), 1u);
    // Packet duration 0 with no later dts to measure from falls back to a duration of 1.
    EXPECT_EQ(f[0].samples[0].duration, 1u);  // packet duration 0, only sample
    EXPECT_EQ(hex(f[0].data), "000000056742c01eda0000000468ce3c800000000465888400");
}

// ADTS headers go, the AudioSpecificConfig reaches esds.
TEST(Mp4WriteFragment, AdtsHeaderStripped) {
    Mp4Muxer m = mp4_muxer_new();
    ASSERT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::Aac, 3)));
    ASSERT_FALSE(mp4_muxer_push_packet(m, packet(3, 0, true, unhex("fff14c40017ffc 21222324"), 1024)));
    ASSERT_FALSE(mp4_muxer_push_packet(m, packet(3, 1024, true, unhex("31323334"), 1024)));
    mp4_muxer_flush(m);
    Bytes out = take(m);
    auto esds = vt::find_box(out, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
    ASSERT_TRUE(esds);
    // The two bytes checked sit 5 bytes before the end of esds, where the AudioSpecificConfig
    // derived from the ADTS header lands in this layout.
    EXPECT_EQ(hex(out.data() + esds->offset + esds->size - 5, 2), "1188");
    auto f = fragments(out);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(hex(f[0].data), "2122232431323334");
    // The track added with id 3 is written as track_ID 4: the file's IDs are the track ids plus
    // one.
    EXPECT_EQ(f[0].track_ID, 4u);
}

// The header goes whatever its frame_length says: everything after it is
// the sample.
TEST(Mp4WriteFragment, AdtsHeaderStrippedWhateverItsFrameLength) {
    struct Case {
        const char* name;
        const char* payload;
        const char* data;
    } cases[] = {
        {"frame_length 0", "fff15080001ffc 21222324", "21222324"},
        {"frame_length past the payload", "fff15083fffffc 21222324", "21222324"},
        {"frame_length short of the payload", "fff15080013ffc 21222324", "21222324"},
        {"with CRC, frame_length 0", "fff05080001ffc abcd 2122", "2122"},
    };
    // A fresh muxer per case, so the configuration taken from one case's header can't carry into
    // the next.
    for (const auto& c : cases) {
        Mp4Muxer m = mp4_muxer_new();
        ASSERT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::Aac, 0)));
        ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, 0, true, unhex(c.payload), 1024))) << c.name;
        mp4_muxer_flush(m);
        Bytes out = take(m);
        auto esds = vt::find_box(out, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
        ASSERT_TRUE(esds) << c.name;
        // Every case expects the same config bytes because only the frame_length and CRC fields
        // differ between the headers.
        EXPECT_EQ(hex(out.data() + esds->offset + esds->size - 5, 2), "1210") << c.name;
        auto f = fragments(out);
        ASSERT_EQ(f.size(), 1u) << c.name;
        EXPECT_EQ(hex(f[0].data), c.data) << c.name;
    }
}

// One ADTS frame: AAC-LC at sampling index `index`, `channels`, no CRC.
Bytes adts(uint8_t index, uint8_t channels, Bytes payload) {
    // frame_length counts the 7-byte header too; e.g. a 4-byte payload gives len 11, so byte 3
    // gets 11 >> 11 = 0 in its low bits, byte 4 gets 11 >> 3 = 1 and byte 5 gets (11 & 7) << 5 |
    // 0x1F = 0x7F.
    size_t len = payload.size() + 7;
    // 0xF1 marks no CRC; the 0x40 sets the LC profile bits, the sampling index fills the next four
    // bits and the channel count's high bit ends byte 2.
    Bytes header = {0xFF, 0xF1, uint8_t(0x40 | index << 2 | channels >> 2),
                    uint8_t((channels & 3) << 6 | len >> 11), uint8_t(len >> 3), uint8_t((len & 7) << 5 | 0x1F), 0xFC};
    payload.insert(payload.begin(), header.begin(), header.end());
    return payload;
}

// Joins byte strings in order, here to build payloads holding several ADTS frames.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A payload of several whole ADTS frames (what an MPEG-TS PES carries)
// becomes one sample per frame without its header, each lasting its 1024
// samples in ticks of the track, counted from the packet's times; anything
// that is not exactly such a run stays one sample behind its first header.
TEST(Mp4WriteFragment, SeveralAdtsFramesInOnePayload) {
    struct Case {
        const char* name;
        uint32_t den;
        Bytes payload;
        std::vector<uint32_t> sizes, durations;
        const char* data;
        const char* asc;  // from the first header
    } cases[] = {
        {"48 kHz on 1/90000", 90000,
         concat({adts(3, 2, unhex("a1a2a3a4")), adts(3, 2, unhex("b1b2b3b4b5")), adts(3, 2, unhex("c1c2c3c4c5c6"))}),
         {4, 5, 6}, {1920, 1920, 1920}, "a1a2a3a4b1b2b3b4b5c1c2c3c4c5c6", "1190"},
        // 1024 samples are 2089.8 ticks: each frame starts at its rounded offset.
        {"44.1 kHz on 1/90000", 90000,
         concat({adts(4, 2, unhex("a1")), adts(4, 2, unhex("b1")), adts(4, 2, unhex("c1"))}), {1, 1, 1},
         {2090, 2090, 2089}, "a1b1c1", "1210"},
        {"on the rate's own time base", 48000, concat({adts(3, 2, unhex("a1")), adts(3, 2, unhex("b1"))}), {1, 1},
         {1024, 1024}, "a1b1", "1190"},
        {"one frame and a stray byte: one sample", 90000, concat({adts(3, 2, unhex("a1a2")), unhex("ff")}), {3},
         {1}, "a1a2ff", "1190"},
    };
    for (const auto& c : cases) {
        Mp4Muxer m = mp4_muxer_new();
        TrackInfo t = track(Mp4CodecKind::Aac, 0);
        t.time_base = {1, c.den};
        ASSERT_FALSE(mp4_muxer_add_track(m, t));
        // dts 5000 and pts 5100 give each split frame a composition offset of 100, and the
        // positive first dts stays the fragment base.
        ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, 5000, true, c.payload, 0, 5100))) << c.name;
        mp4_muxer_flush(m);
        Bytes out = take(m);
        auto esds = vt::find_box(out, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
        ASSERT_TRUE(esds) << c.name;
        EXPECT_EQ(hex(out.data() + esds->offset + esds->size - 5, 2), c.asc) << c.name;
        auto f = fragments(out);
        ASSERT_EQ(f.size(), 1u) << c.name;
        EXPECT_EQ(f[0].base, 5000u) << c.name;
        ASSERT_EQ(f[0].samples.size(), c.sizes.size()) << c.name;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(f[0].samples[i].size, c.sizes[i]) << c.name << " " << i;
            EXPECT_EQ(f[0].samples[i].duration, c.durations[i]) << c.name << " " << i;
            EXPECT_EQ(f[0].samples[i].cto, 100) << c.name << " " << i;
        }
        EXPECT_EQ(hex(f[0].data), c.data) << c.name;
    }
}

// One Cuts scenario: packets step their dts by 100, and a packet is marked key when its index is a
// multiple of key_every.
struct CutCase {
    const char* name;
    Mp4CodecKind kind;
    uint64_t batch;
    int packets;
    int key_every;  // 1: every packet is a keyframe
    std::vector<size_t> want;  // samples per fragment after flush
};

TEST(Mp4WriteFragment, Cuts) {
    // Fragments close when the batch count is reached or when a keyframe arrives: in "batch before
    // keyframe", keys at 0 and 6 with batch 4 give 4 (0 to 3), 2 (4 and 5, cut by key 6) and 4 (6
    // to 9).
    CutCase cases[] = {
        {"batch 1", Mp4CodecKind::H264, 1, 4, 4, {1, 1, 1, 1}},
        {"keyframes every 10", Mp4CodecKind::Vp9, 30, 35, 10, {10, 10, 10, 5}},
        {"batch before keyframe", Mp4CodecKind::Vp9, 4, 10, 6, {4, 2, 4}},
        {"AAC ignores the key flag", Mp4CodecKind::Aac, 30, 65, 1, {30, 30, 5}},
        {"Opus cuts at every key flag", Mp4CodecKind::Opus, 30, 3, 1, {1, 1, 1}},
        {"huge batch: reservations capped", Mp4CodecKind::Vp9, UINT64_MAX, 40, 100, {40}},
    };
    for (const auto& c : cases) {
        Mp4Muxer m = mp4_muxer_with_fragment_batch(c.batch);
        ASSERT_FALSE(mp4_muxer_add_track(m, track(c.kind, 0)));
        Bytes out;
        for (int i = 0; i < c.packets; ++i) {
            ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, i * 100, i % c.key_every == 0, Bytes(50, uint8_t(i)))));
            // With batch 1 each push must already produce exactly one fragment in what is taken
            // right after it, and the per-fragment counts after the flush aren't compared.
            if (c.batch == 1) {
                EXPECT_EQ(fragments(out = take(m)).size(), 1u) << "written during the push";
            }
        }
        mp4_muxer_flush(m);
        Bytes rest = take(m);
        // For larger batches the whole stream, init segment included, comes from the single take
        // after the flush.
        if (c.batch != 1) out = rest;
        std::vector<size_t> got;
        for (const auto& f : fragments(out)) {
            got.push_back(f.samples.size());
            // A fragment holding exactly one keyframe interval must open on its keyframe, whose
            // trun flags are 0x02000000; AAC is skipped because its key flag is ignored.
            if (c.key_every > 1 && c.kind != Mp4CodecKind::Aac && f.samples.size() == size_t(c.key_every)) {
                EXPECT_EQ(f.samples[0].flags, 0x02000000u) << c.name;
            }
        }
        if (c.batch != 1) {
            EXPECT_EQ(got, c.want) << c.name;
        }
        if (c.batch == UINT64_MAX) {
            // A UINT64_MAX batch must not make the muxer reserve room for that many samples up
            // front.
            EXPECT_LE(m.pending[0].samples.capacity(), 1024u);
        }
    }
}

TEST(Mp4WriteFragment, SampleFields) {
    struct In {
        int64_t dts, pts;
        uint64_t duration;
        bool key;
    };
    struct Case {
        const char* name;
        std::vector<In> in;
        uint64_t base;
        std::vector<Sample> want;  // sizes are 1
    } cases[] = {
        {"durations from dts; last takes the one before", {{0, 0, 0, true}, {1000, 1000, 0, false}, {500, 500, 0, false}}, 0,
         {{1000, 1, 0x02000000, 0}, {1, 1, 0x01010000, 0}, {1, 1, 0x01010000, 0}}},
        {"last keeps its packet duration", {{0, 0, 7, true}, {3000, 3000, 9, false}}, 0,
         {{3000, 1, 0x02000000, 0}, {9, 1, 0x01010000, 0}}},
        // The track's timeline moves by 1024; the presentation times stay.
        {"negative first dts", {{-1024, -1024, 0, true}, {0, 0, 0, false}}, 0,
         {{1024, 1, 0x02000000, -1024}, {1024, 1, 0x01010000, -1024}}},
        {"pts below dts", {{100, 40, 10, true}}, 100, {{10, 1, 0x02000000, -60}}},
        {"saturation", {{INT64_MIN, INT64_MAX, 0x1FFFFFFFF, true}, {INT64_MAX, 0, 0x1FFFFFFFF, false}}, 0,
         {{0xFFFFFFFF, 1, 0x02000000, INT32_MAX}, {0xFFFFFFFF, 1, 0x01010000, INT32_MIN}}},
    };
    for (const auto& c : cases) {
        Mp4Muxer m = mp4_muxer_new();
        ASSERT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::Av1, 0)));
        for (const auto& p : c.in) ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, p.dts, p.key, {0x12}, p.duration, p.pts)));
        mp4_muxer_flush(m);
        auto f = fragments(take(m));
        ASSERT_EQ(f.size(), 1u) << c.name;
        EXPECT_EQ(f[0].base, c.base) << c.name;
        ASSERT_EQ(f[0].samples.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(f[0].samples[i].duration, c.want[i].duration) << c.name << " " << i;
            EXPECT_EQ(f[0].samples[i].size, c.want[i].size) << c.name << " " << i;
            EXPECT_EQ(f[0].samples[i].flags, c.want[i].flags) << c.name << " " << i;
            EXPECT_EQ(f[0].samples[i].cto, c.want[i].cto) << c.name << " " << i;
        }
    }
}

TEST(Mp4WriteFragment, FlushOrderAndSequenceNumbers) {
    Mp4Muxer m = mp4_muxer_new();
    ASSERT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::Vp9, 1)));  // track_ID 2
    ASSERT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::Aac, 0)));  // track_ID 1
    // The second packet of track id 1 is a keyframe, so it closes that track's open fragment
    // during the push; sequence numbers are shared by all tracks and follow write order.
    ASSERT_FALSE(mp4_muxer_push_packet(m, packet(1, 0, true, {1})));
    ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, 0, true, {2})));
    ASSERT_FALSE(mp4_muxer_push_packet(m, packet(1, 10, true, {3})));  // cuts track_ID 2: sequence 1
    mp4_muxer_flush(m);
    auto f = fragments(take(m));
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].track_ID, 2u);
    EXPECT_EQ(f[0].sequence, 1u);
    EXPECT_EQ(f[1].track_ID, 1u);  // flush: ascending track_ID
    EXPECT_EQ(f[1].sequence, 2u);
    EXPECT_EQ(f[2].track_ID, 2u);
    EXPECT_EQ(f[2].sequence, 3u);
    // The muxer stays usable: later packets are numbered on.
    ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, 2048, true, {4})));
    mp4_muxer_flush(m);
    f = fragments(take(m));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].sequence, 4u);
}

TEST(Mp4WriteFragment, NothingWrittenWithoutAcceptedPacket) {
    Mp4Muxer none = mp4_muxer_new();
    // With no track at all the refused packet and the flush write nothing, not even an init
    // segment.
    EXPECT_EQ(mp4_muxer_push_packet(none, packet(0, 0, true, {1})), Mp4MuxError::TrackNotFound);
    mp4_muxer_flush(none);
    EXPECT_TRUE(take(none).empty());

    Mp4Muxer m = mp4_muxer_new();
    ASSERT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::H264, 0)));
    // A flush on a track with no samples writes nothing, and a packet for an unknown track id is
    // refused without starting the output.
    mp4_muxer_flush(m);
    EXPECT_EQ(mp4_muxer_push_packet(m, packet(5, 0, true, {1})), Mp4MuxError::TrackNotFound);
    EXPECT_TRUE(m.output.empty());
    ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, 0, true, {0x65})));
    Bytes init = take(m);
    // The first accepted sample is held back, presumably so its duration can come from the next
    // dts, so only the init segment is out after the push.
    EXPECT_EQ(init.size(), init_size(init));  // the init segment alone, pending sample held back
    mp4_muxer_flush(m);
    // The second flush finds nothing pending, so exactly one fragment comes out of the two
    // flushes.
    mp4_muxer_flush(m);
    EXPECT_EQ(fragments(take(m)).size(), 1u);
    mp4_muxer_flush(m);
    Bytes nothing;
    // The take returns the number of bytes it moved, which is 0 here.
    EXPECT_EQ(vt::take_output(&m.output, nothing), 0u);
    EXPECT_TRUE(nothing.empty());
}

// A poll hands out everything written and empties the buffer; every poll
// ends on a box boundary, and the stream position counts every byte.
TEST(Mp4WriteFragment, OutputBufferAndPolls) {
    Mp4Muxer m = mp4_muxer_with_fragment_batch(1);
    ASSERT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::Vp9, 0)));
    Bytes all;
    ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, 0, true, Bytes(100, 1))));
    // position() counts bytes ever written, so right after the first drain it equals the bytes
    // taken.
    size_t first = vt::take_output(&m.output, all);
    EXPECT_TRUE(m.output.empty());
    EXPECT_EQ(m.output.position(), first);
    // A 70000-byte sample checks that a large payload comes through the buffer whole and
    // unchanged.
    ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, 1, true, Bytes(70000, 2))));
    vt::take_output(&m.output, all);
    EXPECT_TRUE(m.output.empty());
    ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, 2, true, Bytes(10, 3))));
    // The unread bytes start with a box header, the type at offset 4 after the 4-byte size,
    // showing the buffer ends and restarts on a box boundary.
    auto unread = m.output.unread();
    ASSERT_GE(unread.size(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&unread[4]), 4), "moof");
    vt::take_output(&m.output, all);
    // After three takes the position still matches every byte handed out, init segment included.
    EXPECT_EQ(m.output.position(), all.size());
    auto f = fragments(all);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[1].data, Bytes(70000, 2));
    EXPECT_EQ(f[2].sequence, 3u);
}

// A sample that would take the mdat past its 32-bit size opens a new
// fragment instead of faulting; the limit is the 32-bit box size less the
// mdat header.
TEST(Mp4WriteFragment, CutBeforeTheMdatSizeLimit) {
    // The limit is the largest 32-bit box size less the 8-byte mdat header, which the default
    // muxer uses.
    EXPECT_EQ(kMp4MaxFragmentData + 8, 0xFFFFFFFFull);
    EXPECT_EQ(mp4_muxer_new().max_fragment_data, kMp4MaxFragmentData);
    struct Case {
        const char* name;
        uint64_t limit;
        std::vector<size_t> sizes;  // one keyframe, then non-key samples
        std::vector<size_t> want;   // samples per fragment
    } cases[] = {
        {"fills the limit exactly", 12, {4, 4, 4, 4}, {3, 1}},
        {"one byte over", 11, {4, 4, 4, 4}, {2, 2}},
        {"every sample at the limit", 5, {5, 5, 5}, {1, 1, 1}},
        {"below the limit: batch and keyframes only", 1000, {4, 4, 4, 4}, {4}},
    };
    for (const auto& c : cases) {
        Mp4Muxer m = mp4_muxer_new();
        m.max_fragment_data = c.limit;
        ASSERT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::Vp9, 0)));
        for (size_t i = 0; i < c.sizes.size(); ++i)
            ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, int64_t(i) * 10, i == 0, Bytes(c.sizes[i], uint8_t(i)))))
                << c.name;
        mp4_muxer_flush(m);
        auto f = fragments(take(m));
        std::vector<size_t> got;
        uint64_t next_base = 0;
        size_t sample = 0;
        for (const auto& fr : f) {
            got.push_back(fr.samples.size());
            EXPECT_LE(fr.data.size(), c.limit) << c.name;
            // Nothing accepted is lost and the timeline runs on.
            EXPECT_EQ(fr.base, next_base) << c.name;
            // Packets step their dts by 10, so each fragment's base must be the previous base plus
            // 10 per sample it held.
            next_base += 10 * fr.samples.size();
            for (size_t i = 0; i < fr.samples.size(); ++i, ++sample)
                EXPECT_EQ(fr.data[fr.data.size() - 1 - (fr.samples.size() - 1 - i) * c.sizes[0]], uint8_t(sample))
                    << c.name;
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// Samples of no bytes make the whole file unreadable to some readers: they
// are refused and leave no trace, whether the payload is empty or converts
// to nothing. A track on a timeline of 1/0 is refused when added.
TEST(Mp4WriteFragment, Refusals) {
    struct Case {
        const char* name;
        Mp4CodecKind kind;
        Bytes payload;
    } cases[] = {
        {"empty", Mp4CodecKind::Vp9, {}},
        {"ADTS header alone", Mp4CodecKind::Aac, unhex("fff1508000fffc")},
        {"H.264 start code alone", Mp4CodecKind::H264, unhex("00000001")},
        {"HEVC start codes around a 1-byte unit", Mp4CodecKind::Hevc, unhex("00000001 40 000001")},
        {"ADTS frames, one a header alone", Mp4CodecKind::Aac, concat({adts(3, 2, unhex("a1")), adts(3, 2, {})})},
    };
    for (const auto& c : cases) {
        Mp4Muxer m = mp4_muxer_new();
        ASSERT_FALSE(mp4_muxer_add_track(m, track(c.kind, 0)));
        // The refused dts -500 would otherwise set the timeline shift; the check at the end of the
        // loop proves it didn't.
        EXPECT_EQ(mp4_muxer_push_packet(m, packet(0, -500, true, c.payload)), Mp4MuxError::EmptyPayload) << c.name;
        mp4_muxer_flush(m);
        EXPECT_TRUE(m.output.empty()) << c.name;
        // A refused packet must also leave the codec configuration unset, even when its header
        // could have supplied one.
        EXPECT_TRUE(m.tracks[0].codec_config.empty()) << c.name;
        // The refused packet fixed nothing: the next one starts the timeline.
        ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, 3000, true, {0x26, 0x01, 0x10})));
        mp4_muxer_flush(m);
        auto f = fragments(take(m));
        ASSERT_EQ(f.size(), 1u) << c.name;
        EXPECT_EQ(f[0].sequence, 1u) << c.name;
        EXPECT_EQ(f[0].base, 3000u) << c.name;
    }

    // A time base with denominator 0 is refused when the track is added, before it could be used
    // to convert any time.
    Mp4Muxer m = mp4_muxer_new();
    TrackInfo zero = track(Mp4CodecKind::Aac, 0);
    zero.time_base = {1, 0};
    EXPECT_EQ(mp4_muxer_add_track(m, zero), Mp4MuxError::InvalidTimeBase);
    EXPECT_TRUE(m.tracks.empty());
    // The refusal left no partial track, so the same id can be added again right away.
    EXPECT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::Aac, 0)));
}

// The decode timeline of each track is shifted once, by the amount that
// makes its first dts 0, so fragments follow each other without a gap or an
// overlap; composition offsets are taken against the shifted dts (every pts
// is kept) and are written in a version 1 trun only where one is negative.
TEST(Mp4WriteFragment, DecodeTimelineShiftAndSignedOffsets) {
    struct In {
        int64_t dts, pts;
        bool key;
    };
    struct Case {
        const char* name;
        std::vector<In> in;
        uint64_t batch;
        std::vector<uint64_t> bases;
        std::vector<uint8_t> versions;
    } cases[] = {
        // Two B-frames, as a demuxer gives them after an edit list.
        {"B-frames from -200", {{-200, 0, true}, {-100, 300, false}, {0, 100, false}, {100, 200, false},
                                {200, 600, false}, {300, 400, false}, {400, 500, false}},
         3, {0, 300, 600}, {1, 1, 1}},
        {"first dts 0 unchanged", {{0, 200, true}, {100, 500, false}, {200, 300, false}, {300, 400, false}}, 2,
         {0, 200}, {0, 0}},
        {"positive first dts kept", {{900, 1000, true}, {1000, 1100, false}}, 30, {900}, {0}},
        // pts before the shifted dts: only that fragment needs version 1.
        {"negative offset in the second fragment", {{-100, -100, true}, {0, 0, false}, {100, 50, true}, {200, 200, false}},
         30, {0, 200}, {1, 1}},
        {"negative offset in the first fragment only", {{0, -50, true}, {100, 100, false}, {200, 200, true}}, 30,
         {0, 200}, {1, 0}},
    };
    for (const auto& c : cases) {
        Mp4Muxer m = mp4_muxer_with_fragment_batch(c.batch);
        ASSERT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::Av1, 0)));
        for (const auto& p : c.in) ASSERT_FALSE(mp4_muxer_push_packet(m, packet(0, p.dts, p.key, {0x12}, 0, p.pts)));
        mp4_muxer_flush(m);
        auto f = fragments(take(m));
        std::vector<uint64_t> bases;
        std::vector<uint8_t> versions;
        std::vector<int64_t> pts;
        for (const auto& fr : f) {
            bases.push_back(fr.base);
            versions.push_back(fr.trun_version);
            // Rebuilds each sample's presentation time from the fragment base plus earlier
            // durations plus its offset, so gaps, overlaps or lost pts values across fragments
            // show up as mismatches.
            int64_t dts = int64_t(fr.base);
            for (const auto& s : fr.samples) {
                pts.push_back(dts + s.cto);
                dts += s.duration;
            }
        }
        EXPECT_EQ(bases, c.bases) << c.name;
        EXPECT_EQ(versions, c.versions) << c.name;
        std::vector<int64_t> want_pts;
        for (const auto& p : c.in) want_pts.push_back(p.pts);
        // The pts sequence must equal the input exactly: the shift only moves the decode timeline
        // and leaves presentation times unchanged.
        EXPECT_EQ(pts, want_pts) << c.name;
    }
}

}  // namespace
