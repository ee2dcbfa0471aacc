// The WebM demuxer over hand-built streams: tracks and their streams, block
// groups, unknown sizes, malformed headers and skipped elements. Every
// fixture gives the same result pushed whole, byte by byte and in random
// chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/ebml_build.h"
#include "support/webm_demux.h"
#include "webm/ebml_ids.h"

using namespace vorla;
using namespace vorla::ebml_id;
using namespace vt::ebml;
using vt::Bytes;
using vt::unhex;

namespace {

// The value that track numbers and sample rates beyond 32 bits clamp to: a TrackNumber of 2^40 and
// a rate of 1e12 both come back as this.
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// A SimpleBlock element, with block_data laying out track number, timestamp relative to the
// Cluster's Timecode and flags byte before rest. In these tests flag 0x80 marks a keyframe, and
// the lacing bits 0x02, 0x04 and 0x06 select Xiph, fixed and EBML lacing.
Bytes simple(uint64_t track, int16_t rel, uint8_t flags, const Bytes& rest) {
    return el(kSimpleBlock, block_data(track, rel, flags, rest));
}

// The Timecode goes first; each block inside is stamped Timecode plus its relative time, so
// cluster(1000, ...) holding a block at 33 gives pts 1033.
Bytes cluster(uint64_t timecode, const Bytes& body) {
    return el(kCluster, cat({el_uint(kTimecode, timecode), body}));
}

// A video TrackEntry body of TrackType 1 with a Video master holding the pixel sizes; priv is what
// the stream later returns as codec_config, as BlocksAndGroups checks.
Bytes video_track(uint64_t n, const std::string& codec, uint32_t w, uint32_t h, const Bytes& priv = {}) {
    return cat({track(n, 1, codec, priv),
                el(kVideo, cat({el_uint(kPixelWidth, w), el_uint(kPixelHeight, h)}))});
}

// An audio TrackEntry body of TrackType 2 with an Audio master holding `audio`; an empty `audio`
// leaves the stream at 8000 Hz and one channel, the values TracksToStreams expects then.
Bytes audio_track(uint64_t n, const std::string& codec, const Bytes& audio, const Bytes& priv = {}) {
    return cat({track(n, 2, codec, priv), el(kAudio, audio)});
}

// The rate is written as an eight-byte float.
Bytes audio_48k_stereo() { return cat({el_f64(kSamplingFrequency, 48000.0), el_uint(kChannels, 2)}); }

TEST(WebmDemuxer, BlocksAndGroups) {
    // Passed as the Opus track's CodecPrivate and expected back byte for byte as codec_config.
    Bytes opus_head = unhex("4f707573486561640102380180bb00000000 00");
    // The VP9 track's CodecPrivate, likewise expected back unchanged.
    Bytes vpcc = unhex("01010000");
    // Traced against want below: the Xiph-laced block's count byte 02 means three frames, sizes 01
    // and 01 leave one byte for the last, all at 1000+20; the fixed-laced group's count 01 splits
    // its two bytes into two one-byte frames at 1040; and the group with two Blocks yields only
    // aa05 at 1100.
    Bytes input = cat({
        stream_head({video_track(1, "V_VP9", 320, 240, vpcc),
                     audio_track(2, "A_OPUS", audio_48k_stereo(), opus_head)}),
        cluster(1000, cat({
            simple(1, 0, 0x80, unhex("aa01")),
            simple(2, 5, 0x80, unhex("bb")),
            simple(1, 33, 0x00, unhex("aa02")),
            // Three Xiph-laced frames: same timestamp and flag.
            simple(2, 20, 0x82, unhex("02 01 01 c1 c2 c3")),
            // A group without ReferenceBlock is a keyframe whatever its
            // flags byte says; BlockDuration goes on every frame.
            el(kBlockGroup, cat({el(kBlock, block_data(2, 40, 0x04, unhex("01 d1 d2"))),
                                 el_uint(kBlockDuration, 20)})),
            // With a ReferenceBlock it is not; without BlockDuration, 0.
            el(kBlockGroup, cat({el(kBlock, block_data(1, 66, 0x80, unhex("aa03"))),
                                 el(kReferenceBlock, unhex("df"))})),
            // A second Block replaces the first; ReferenceBlock before it counts.
            el(kBlockGroup, cat({el(kReferenceBlock, unhex("df")),
                                 el(kBlock, block_data(1, 99, 0, unhex("aa04"))),
                                 el(kBlock, block_data(1, 100, 0, unhex("aa05")))})),
            // A group whose only Block does not parse gives nothing.
            el(kBlockGroup, el(kBlock, unhex("00"))),
            // A BlockDuration too long to read leaves the group without one.
            el(kBlockGroup, cat({el(kBlock, block_data(2, 120, 0, unhex("e1"))), el_uint(kBlockDuration, 5),
                                 el(kBlockDuration, unhex("000000000000000005"))})),
        })),
    });
    vt::WebmDemuxed r = vt::demux_webm_all_chunkings(input);
    ASSERT_FALSE(r.failed);
    ASSERT_EQ(r.streams.size(), 2u);
    const StreamInfo& v = r.streams[0];
    EXPECT_EQ(v.kind, MediaKind::Video);
    EXPECT_EQ(v.codec, CodecId::Vp9);
    EXPECT_EQ(v.track_id, 1u);
    EXPECT_EQ(v.width, 320u);
    EXPECT_EQ(v.height, 240u);
    // The time base is the TimecodeScale in nanoseconds over 1e9; with 1000000 a tick is one
    // millisecond, the unit of every pts below.
    EXPECT_EQ(v.time_base, (TimeBase{1000000, 1000000000}));
    // The VP9 CodecPrivate comes back unchanged as the stream's configuration.
    EXPECT_EQ(Bytes(v.codec_config.data(), v.codec_config.data() + v.codec_config.size()), vpcc);
    const StreamInfo& a = r.streams[1];
    EXPECT_EQ(a.kind, MediaKind::Audio);
    EXPECT_EQ(a.codec, CodecId::Opus);
    EXPECT_EQ(a.sample_rate, 48000u);
    EXPECT_EQ(a.channels, 2u);
    // An audio stream leaves the video fields at zero.
    EXPECT_EQ(a.width, 0u);
    // Audio keeps its CodecPrivate (the OpusHead) as the codec configuration.
    EXPECT_EQ(Bytes(a.codec_config.data(), a.codec_config.data() + a.codec_config.size()), opus_head);

    // One entry per expected packet, in the order the blocks appear; each laced frame is its own
    // entry with its block's timestamp.
    struct Want {
        uint32_t track;
        int64_t pts;
        uint64_t duration;
        bool key;
        const char* payload;
    } want[] = {
        {1, 1000, 0, true, "aa01"},  {2, 1005, 0, true, "bb"},   {1, 1033, 0, false, "aa02"},
        {2, 1020, 0, true, "c1"},    {2, 1020, 0, true, "c2"},   {2, 1020, 0, true, "c3"},
        {2, 1040, 20, true, "d1"},   {2, 1040, 20, true, "d2"},  {1, 1066, 0, false, "aa03"},
        {1, 1100, 0, false, "aa05"}, {2, 1120, 0, true, "e1"},
    };
    // Eleven packets, 1+1+1+3+2+1+1+1 from the blocks that parse; the group whose Block does not
    // parse adds none.
    ASSERT_EQ(r.packets.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        const vt::FlatPacket& p = r.packets[i];
        EXPECT_EQ(p.track_id, want[i].track);
        EXPECT_EQ(p.pts, want[i].pts);
        // Every packet carries its block timestamp as both pts and dts.
        EXPECT_EQ(p.dts, want[i].pts);
        // Only the two frames of the group with BlockDuration 20 carry a duration; the last
        // group's unreadable second BlockDuration leaves it at 0.
        EXPECT_EQ(p.duration, want[i].duration);
        // The groups at 1040 and 1120 read as keys though their flags lack 0x80, having no
        // ReferenceBlock; the SimpleBlock at 1033 with flags 0x00 is not one.
        EXPECT_EQ(p.keyframe, want[i].key);
        EXPECT_FALSE(p.discard);
        EXPECT_EQ(vt::hex(p.payload), want[i].payload);
    }
}

// Track descriptions and what each becomes as a stream.
TEST(WebmDemuxer, TracksToStreams) {
    // NaN, infinity and a negative value as SamplingFrequency all give a rate of 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each case is one TrackEntry body and the stream it should give. A missing TrackType makes
    // the stream audio whatever the CodecID, only the low byte of TrackType counts (0x101 reads as
    // video), and an audio stream whose rate or channels are missing, empty or unreadable gets
    // 8000 and 1, while video streams have 0 for both.
    struct Case {
        const char* name;
        Bytes entry;
        bool has_stream;
        MediaKind kind;
        CodecId codec;
        uint32_t track_id;
        uint32_t rate;
        uint16_t channels;
    } cases[] = {
        {"VP9 without TrackType is audio", cat({el_uint(kTrackNumber, 3), el_str(kCodecId, "V_VP9")}),
         true, MediaKind::Audio, CodecId::Vp9, 3, 8000, 1},
        {"AAC prefix", audio_track(4, "A_AAC/MPEG4/LC", audio_48k_stereo()), true, MediaKind::Audio,
         CodecId::Aac, 4, 48000, 2},
        {"bare A_AAC", audio_track(4, "A_AAC", {}), true, MediaKind::Audio, CodecId::Aac, 4, 8000, 1},
        {"A_AA is no codec", audio_track(4, "A_AA", {}), false, {}, {}, 0, 0, 0},
        {"H.264 gives no stream", video_track(5, "V_MPEG4/ISO/AVC", 64, 64), false, {}, {}, 0, 0, 0},
        {"CodecID ends at its NUL", audio_track(6, std::string("A_OPUS\0", 7), {}), true,
         MediaKind::Audio, CodecId::Opus, 6, 8000, 1},
        {"CodecID NUL-padded", video_track(6, std::string("V_VP8\0\0\0", 8), 16, 16), true,
         MediaKind::Video, CodecId::Vp8, 6, 0, 0},
        {"AAC prefix before a NUL", audio_track(6, std::string("A_AAC/MPEG2/LC\0", 15), {}), true,
         MediaKind::Audio, CodecId::Aac, 6, 8000, 1},
        {"padding after the NUL not UTF-8",
         cat({track(6, 2, std::string("A_VORBIS\0\xff\xfe", 11))}), true, MediaKind::Audio,
         CodecId::Vorbis, 6, 8000, 1},
        {"NUL inside the name", audio_track(6, std::string("A_OP\0US", 7), {}), false, {}, {}, 0, 0, 0},
        {"CodecID only NUL", audio_track(6, std::string("\0A_OPUS", 7), {}), false, {}, {}, 0, 0, 0},
        {"VP8", video_track(7, "V_VP8", 16, 16), true, MediaKind::Video, CodecId::Vp8, 7, 0, 0},
        {"AV1", video_track(7, "V_AV1", 16, 16), true, MediaKind::Video, CodecId::Av1, 7, 0, 0},
        {"Vorbis", audio_track(8, "A_VORBIS", {}), true, MediaKind::Audio, CodecId::Vorbis, 8, 8000, 1},
        {"huge track number", audio_track(uint64_t(1) << 40, "A_OPUS", {}), true, MediaKind::Audio,
         CodecId::Opus, kU32Max, 8000, 1},
        {"CodecID not UTF-8", cat({el_uint(kTrackNumber, 9), el(kCodecId, unhex("415fff"))}), false, {}, {}, 0, 0, 0},
        {"a later bad CodecID clears a good one",
         cat({el_uint(kTrackNumber, 9), el_str(kCodecId, "A_OPUS"), el(kCodecId, unhex("c0af"))}),
         false, {}, {}, 0, 0, 0},
        {"no TrackNumber", cat({el_str(kCodecId, "A_OPUS")}), false, {}, {}, 0, 0, 0},
        {"float32 rate", audio_track(10, "A_OPUS", el_f32(kSamplingFrequency, 44100.0f)), true,
         MediaKind::Audio, CodecId::Opus, 10, 44100, 1},
        {"5-byte rate skipped", audio_track(10, "A_OPUS", el(kSamplingFrequency, unhex("4000000000"))),
         true, MediaKind::Audio, CodecId::Opus, 10, 8000, 1},
        {"empty rate skipped", audio_track(10, "A_OPUS", el(kSamplingFrequency, {})), true,
         MediaKind::Audio, CodecId::Opus, 10, 8000, 1},
        {"NaN rate", audio_track(10, "A_OPUS", el_f64(kSamplingFrequency, nan)), true, MediaKind::Audio,
         CodecId::Opus, 10, 0, 1},
        {"infinite rate", audio_track(10, "A_OPUS", el_f64(kSamplingFrequency, inf)), true,
         MediaKind::Audio, CodecId::Opus, 10, 0, 1},
        {"negative rate", audio_track(10, "A_OPUS", el_f64(kSamplingFrequency, -44100)), true,
         MediaKind::Audio, CodecId::Opus, 10, 0, 1},
        {"rate above u32", audio_track(10, "A_OPUS", el_f64(kSamplingFrequency, 1e12)), true,
         MediaKind::Audio, CodecId::Opus, 10, kU32Max, 1},
        {"fractional rate truncates", audio_track(10, "A_OPUS", el_f64(kSamplingFrequency, 22050.9)),
         true, MediaKind::Audio, CodecId::Opus, 10, 22050, 1},
        {"rate outside Audio ignored", cat({track(10, 2, "A_OPUS"), el_f64(kSamplingFrequency, 44100)}),
         true, MediaKind::Audio, CodecId::Opus, 10, 8000, 1},
        {"channels clamp", audio_track(11, "A_OPUS", el_uint(kChannels, 70000)), true, MediaKind::Audio,
         CodecId::Opus, 11, 8000, 65535},
        {"9-byte channels skipped", audio_track(11, "A_OPUS", el(kChannels, unhex("000000000000000003"))),
         true, MediaKind::Audio, CodecId::Opus, 11, 8000, 1},
        {"TrackType low byte 0x101 is video", cat({track(12, 0x101, "V_VP8")}), true, MediaKind::Video,
         CodecId::Vp8, 12, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The block must name the entry's track to give a packet: the huge-number case writes 2^40
        // and expects kU32Max back, and cases with no stream have track_id 0, so their block goes
        // to track 1.
        uint64_t block_track = c.track_id == kU32Max ? uint64_t(1) << 40 : std::max(c.track_id, 1u);
        Bytes input = cat({stream_head({c.entry}), cluster(0, simple(block_track, 0, 0x80, unhex("01")))});
        vt::WebmDemuxed r = vt::demux_webm_all_chunkings(input);
        // When no stream comes out, the single block is dropped as well.
        if (!c.has_stream) {
            EXPECT_TRUE(r.streams.empty());
            EXPECT_TRUE(r.packets.empty());
            continue;
        }
        ASSERT_EQ(r.streams.size(), 1u);
        const StreamInfo& s = r.streams[0];
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.codec, c.codec);
        EXPECT_EQ(s.track_id, c.track_id);
        EXPECT_EQ(s.sample_rate, c.rate);
        EXPECT_EQ(s.channels, c.channels);
        // The one SimpleBlock gives one packet, tagged with the same, possibly clamped, track id
        // as the stream.
        ASSERT_EQ(r.packets.size(), 1u);
        EXPECT_EQ(r.packets[0].track_id, c.track_id);
    }
}

TEST(WebmDemuxer, PixelSizesOnlyInsideVideo) {
    // The PixelWidth of 99 lies outside Video and is ignored; the one inside Video is 0x100000280,
    // of which only 0x280 = 640 survives.
    Bytes entry = cat({track(1, 1, "V_VP9"), el_uint(kPixelWidth, 99),
                       el(kVideo, cat({el_uint(kPixelWidth, uint64_t(0x100000280)), el_uint(kPixelHeight, 360)}))});
    vt::WebmDemuxed r = vt::demux_webm_all_chunkings(stream_head({entry}));
    ASSERT_EQ(r.streams.size(), 1u);
    EXPECT_EQ(r.streams[0].width, 640u);  // low 32 bits
    EXPECT_EQ(r.streams[0].height, 360u);
    // No CodecPrivate was given, so codec_config stays empty.
    EXPECT_TRUE(r.streams[0].codec_config.empty());
}

TEST(WebmDemuxer, TimecodeScale) {
    // Each Info body and the numerator it should give over 1e9: a scale of 0, written or read from
    // an empty element, becomes 1, while a nine-byte value cannot be read and, like a missing one,
    // leaves the default 1000000.
    struct Case {
        Bytes info_body;
        uint64_t num;
    } cases[] = {
        {el_uint(kTimecodeScale, 100000), 100000},
        {el_uint(kTimecodeScale, 0), 1},
        {el(kTimecodeScale, {}), 1},
        {el(kTimecodeScale, unhex("000000000000000001")), 1000000},  // too long: skipped
        {{}, 1000000},
    };
    for (const Case& c : cases) {
        // No EBML header comes before the Segment here, and the track inside the unknown-size
        // Segment is still found.
        Bytes input = cat({id_bytes(kSegment), unknown_size(), el(kInfo, c.info_body),
                           el(kTracks, el(kTrackEntry, track(1, 2, "A_OPUS")))});
        vt::WebmDemuxed r = vt::demux_webm_all_chunkings(input);
        ASSERT_EQ(r.streams.size(), 1u);
        EXPECT_EQ(r.streams[0].time_base, (TimeBase{c.num, 1000000000})) << vt::hex(c.info_body);
    }
}

TEST(WebmDemuxer, UnknownSizeClusters) {
    Bytes head = stream_head({track(1, 2, "A_OPUS")});
    // Worked pts: 500+1 = 501; the Cluster without Timecode gives 0+2 = 2; then 900+3 = 903; and
    // the block after the Cues still adds to the last Timecode, 900+4 = 904.
    Bytes input = cat({head,
                       el_unknown(kCluster, cat({el_uint(kTimecode, 500), simple(1, 1, 0x80, unhex("01"))})),
                       // A Cluster with no Timecode starts again from 0.
                       el_unknown(kCluster, simple(1, 2, 0x80, unhex("02")), 1),
                       el_unknown(kCluster, cat({el_uint(kTimecode, 900), simple(1, 3, 0x80, unhex("03"))})),
                       // Cues end the Cluster; a SimpleBlock after it is read at Segment level.
                       el(kCues, el(kCuePoint, el_uint(0xB3, 0))),
                       simple(1, 4, 0x80, unhex("04"))});
    vt::WebmDemuxed r = vt::demux_webm_all_chunkings(input);
    ASSERT_EQ(r.packets.size(), 4u);
    int64_t want[] = {501, 2, 903, 904};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r.packets[i].pts, want[i]) << i;
}

// A known-size master inside an unknown-size Cluster whose child overruns
// it: the outer element lies behind the read position once the child ends
// and must end then, however the input was split and dropped.
TEST(WebmDemuxer, OverrunMastersEndWhenTheirChildEnds) {
    Bytes head = stream_head({track(1, 2, "A_OPUS")});
    // A 3000-byte frame, so in the byte-by-byte run it arrives over thousands of pushes; relative
    // 7 in a Cluster at 10 gives pts 17.
    Bytes block = el(kBlock, block_data(1, 7, 0, Bytes(3000, 0x55)));
    // The outer BlockGroup claims 3 bytes; its inner BlockGroup holds the
    // whole Block.
    Bytes inner = el(kBlockGroup, block);
    // The outer size of 3 ends long before the inner BlockGroup does, yet the inner Block must
    // still be read whole before both groups close.
    Bytes outer = cat({id_bytes(kBlockGroup), size_vint(3), inner});
    Bytes input = cat({head, el_unknown(kCluster, cat({el_uint(kTimecode, 10), outer,
                                                       simple(1, 8, 0x80, unhex("99"))}))});
    vt::WebmDemuxed r = vt::demux_webm_all_chunkings(input);
    ASSERT_FALSE(r.failed);
    // Two packets: 10+7 = 17 for the large frame and 10+8 = 18 for the SimpleBlock after the
    // overrun groups, still read inside the Cluster.
    ASSERT_EQ(r.packets.size(), 2u);
    EXPECT_EQ(r.packets[0].pts, 17);
    EXPECT_EQ(r.packets[0].payload.size(), 3000u);
    EXPECT_EQ(r.packets[1].pts, 18);
}

TEST(WebmDemuxer, MalformedHeadersFailForGood) {
    Bytes head = stream_head({track(1, 2, "A_OPUS")});
    Bytes good = cluster(0, simple(1, 0, 0x80, unhex("01")));
    // Each bad header breaks the EBML vint rules: a first byte of 0x00 has no length marker, an ID
    // starting below 0x10 would be longer than four bytes, and the unknown size 0xff is refused on
    // a one-byte-ID leaf and on a SimpleBlock, though Segment and Cluster accept it.
    struct Case {
        const char* name;
        Bytes bad;
    } cases[] = {
        {"ID first byte 0x00", unhex("00 81 00")},
        {"ID first byte below 0x10", unhex("0f 81 00")},
        {"size first byte 0x00", unhex("ec 00 00")},
        {"unknown size on a leaf", unhex("ec ff 00 00")},
        {"unknown size on a SimpleBlock", cat({id_bytes(kSimpleBlock), unknown_size(), block_data(1, 0, 0x80, {})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // After the fault come a second head and two more good Clusters; none of them may add a
        // stream or a packet.
        vt::WebmDemuxed r = vt::demux_webm_all_chunkings(cat({head, good, c.bad, good, head, good}));
        EXPECT_TRUE(r.failed);
        // What came before the fault stays: one stream, one packet.
        EXPECT_EQ(r.streams.size(), 1u);
        EXPECT_EQ(r.packets.size(), 1u);
    }
    // A failed demuxer keeps none of what is pushed after the fault.
    WebmDemuxer d = webm_demuxer_create();
    // The 00 right after the head is an ID byte with no length marker, so the demuxer fails here.
    webm_demuxer_push_bytes(d, cat({head, unhex("00")}));
    ASSERT_TRUE(d.failed);
    size_t held = webm_demuxer_buffered_bytes(d);
    // A further mebibyte of zeros must not grow what the failed demuxer holds.
    webm_demuxer_push_bytes(d, Bytes(1 << 20, 0));
    EXPECT_EQ(webm_demuxer_buffered_bytes(d), held);

    // A fault at the very first byte leaves nothing, not even the track that follows it.
    vt::WebmDemuxed r = vt::demux_webm_all_chunkings(cat({unhex("00"), head, good}));
    EXPECT_TRUE(r.failed);
    EXPECT_TRUE(r.streams.empty());
    EXPECT_TRUE(r.packets.empty());
}

TEST(WebmDemuxer, BadBlocksAreDroppedAndTheWalkGoesOn) {
    Bytes head = stream_head({track(1, 2, "A_OPUS")});
    Bytes input = cat({head, cluster(0, cat({
                                            el(kSimpleBlock, {}),
                                            el(kSimpleBlock, unhex("81 0000 04 02 0102")),  // 3 into 2
                                            el(kSimpleBlock, unhex("81 0000 02 01 ff")),    // Xiph off the end
                                            simple(1, 1, 0x80, unhex("ee")),
                                        }))});
    vt::WebmDemuxed r = vt::demux_webm_all_chunkings(input);
    // Bad blocks are dropped without failing the demuxer; only the last one, relative 1 in a
    // Cluster at 0, gives a packet, with pts 1.
    EXPECT_FALSE(r.failed);
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(r.packets[0].pts, 1);
}

TEST(WebmDemuxer, TrackEntryRestartsAndSecondTracksAppend) {
    // A TrackEntry that never ends (its size runs past its parent) is
    // dropped when the next one starts; a second Tracks appends.
    Bytes open_entry = cat({id_bytes(kTrackEntry), size_vint(1000), track(1, 2, "A_OPUS")});
    // Track 1's entry claims 1000 bytes, more than its Tracks holds, so the Opus track never
    // completes and the Vorbis entry starting inside it takes over.
    Bytes input = cat({id_bytes(kSegment), unknown_size(),
                       el(kTracks, cat({open_entry, el(kTrackEntry, track(2, 2, "A_VORBIS"))})),
                       el(kTracks, el(kTrackEntry, track(2, 2, "A_VORBIS")))});
    vt::WebmDemuxed r = vt::demux_webm_all_chunkings(input);
    // Both streams are Vorbis track 2: the second Tracks adds its entry even though the track
    // number repeats.
    ASSERT_EQ(r.streams.size(), 2u);
    EXPECT_EQ(r.streams[0].codec, CodecId::Vorbis);
    EXPECT_EQ(r.streams[1].codec, CodecId::Vorbis);
}

// Skipped elements go by as their bytes arrive: a 100 MB Void (never held
// in memory here either) streams through a demuxer that keeps no more than
// one chunk, and what follows it is read as usual.
TEST(WebmDemuxer, SkippedElementsAreNeverBuffered) {
    // 100 MiB of payload sent in 64 KiB pushes, 1600 of them, after only the ID and size have been
    // pushed.
    constexpr uint64_t kHuge = 100u << 20;
    constexpr size_t kChunk = 64 << 10;
    Bytes head = stream_head({track(1, 2, "A_OPUS")});
    struct Case {
        const char* name;
        uint32_t id;
    } cases[] = {{"Void", kVoid}, {"Tags", 0x1254C367}, {"Attachments", 0x1941A469}, {"unknown leaf", 0x4444},
                 {"CodecPrivate outside a track", kCodecPrivate}, {"Block outside a group", kBlock}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebmDemuxer d = webm_demuxer_create();
        webm_demuxer_push_bytes(d, cat({head, id_bytes(c.id), size_vint(kHuge)}));
        Bytes zeros(kChunk, 0);
        // The peak of buffered bytes across all pushes, which must stay 0.
        size_t most = 0;
        for (uint64_t left = kHuge; left > 0;) {
            size_t n = size_t(std::min<uint64_t>(left, kChunk));
            webm_demuxer_push_bytes(d, {zeros.data(), n});
            most = std::max(most, webm_demuxer_buffered_bytes(d));
            left -= n;
        }
        EXPECT_EQ(most, 0u);
        // The Cluster after the skipped element is read as usual: Timecode 3 plus relative 0 gives
        // pts 3.
        webm_demuxer_push_bytes(d, cluster(3, simple(1, 0, 0x80, unhex("01"))));
        auto p = webm_demuxer_poll_packet(d);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->pts, 3);
        // Once the packet is taken nothing remains buffered.
        EXPECT_EQ(webm_demuxer_buffered_bytes(d), 0u);
    }
    // A skipped element that ends inside a chunk leaves only the rest.
    WebmDemuxer d = webm_demuxer_create();
    Bytes tail = cluster(3, simple(1, 0, 0x80, unhex("01")));
    // The Void ends inside this push; everything of the tail but its last byte arrives with it, so
    // the Cluster and Timecode are consumed and only the unfinished SimpleBlock is held.
    webm_demuxer_push_bytes(d, cat({head, el(kVoid, Bytes(5000, 0)), Bytes(tail.begin(), tail.end() - 1)}));
    EXPECT_EQ(webm_demuxer_buffered_bytes(d), 6u);  // the SimpleBlock so far
    // The last byte completes the SimpleBlock, and its packet is ready to poll.
    webm_demuxer_push_bytes(d, Bytes{tail.back()});
    EXPECT_TRUE(webm_demuxer_poll_packet(d));
}

// A track whose frames pass through a ContentEncoding (compressed or
// encrypted) gives no stream and its blocks are dropped; the track beside
// it reads as usual. The elements inside a ContentEncoding are those that
// writers emit (zlib, header stripping, AES).
TEST(WebmDemuxer, ContentEncodedTracksGiveNoStream) {
    // Element IDs used only to build the ContentEncoding bodies below.
    constexpr uint32_t kEncodingType = 0x5033, kEncodingScope = 0x5032, kCompression = 0x5034;
    constexpr uint32_t kCompAlgo = 0x4254, kCompSettings = 0x4255, kEncryption = 0x5035;
    constexpr uint32_t kEncAlgo = 0x47E1, kEncKeyId = 0x47E2, kAesSettings = 0x47E7, kCipherMode = 0x47E8;
    Bytes zlib = el(kContentEncoding, cat({el_uint(kEncodingType, 0), el(kCompression, el_uint(kCompAlgo, 0))}));
    Bytes stripped = el(kContentEncoding, el(kCompression, cat({el_uint(kCompAlgo, 3),
                                                                el(kCompSettings, unhex("9d012a"))})));
    Bytes aes = el(kContentEncoding,
                   cat({el_uint(kEncodingType, 1),
                        el(kEncryption, cat({el_uint(kEncAlgo, 5), el(kEncKeyId, Bytes(16, 0x42)),
                                             el(kAesSettings, el_uint(kCipherMode, 1))}))}));
    // Even an encoding with scope 2 and an empty Compression costs the track its stream.
    Bytes private_only = el(kContentEncoding, cat({el_uint(kEncodingScope, 2), el(kCompression, {})}));
    Bytes vp8 = video_track(1, "V_VP8", 16, 16);
    struct Case {
        const char* name;
        Bytes entry;
        bool has_stream;
    } cases[] = {
        {"zlib", cat({vp8, el(kContentEncodings, zlib)}), false},
        {"header stripping", cat({vp8, el(kContentEncodings, stripped)}), false},
        {"AES encryption", cat({vp8, el(kContentEncodings, aes)}), false},
        {"empty ContentEncoding means zlib", cat({vp8, el(kContentEncodings, el(kContentEncoding, {}))}), false},
        {"CodecPrivate scope only", cat({vp8, el(kContentEncodings, private_only)}), false},
        {"two encodings", cat({vp8, el(kContentEncodings, cat({aes, zlib}))}), false},
        {"before the CodecID", cat({el_uint(kTrackNumber, 1), el(kContentEncodings, zlib), el_uint(kTrackType, 1),
                                    el_str(kCodecId, "V_VP8")}), false},
        {"ContentEncodings with no encoding", cat({vp8, el(kContentEncodings, {})}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Track 1 has two frames, one in a SimpleBlock and one in a BlockGroup, and track 2 has
        // two SimpleBlocks, so the payloads show exactly which track was dropped.
        Bytes input = cat({stream_head({c.entry, audio_track(2, "A_OPUS", audio_48k_stereo())}),
                           cluster(0, cat({simple(1, 0, 0x80, unhex("78 9c 01")), simple(2, 0, 0x80, unhex("02")),
                                           el(kBlockGroup, el(kBlock, block_data(1, 1, 0, unhex("03")))),
                                           simple(2, 20, 0x80, unhex("04"))}))});
        vt::WebmDemuxed r = vt::demux_webm_all_chunkings(input);
        EXPECT_FALSE(r.failed);
        std::vector<uint32_t> tracks;
        std::string payloads;
        for (const StreamInfo& s : r.streams) tracks.push_back(s.track_id);
        // Track 2 always gives a stream; track 1 only when its ContentEncodings holds no
        // ContentEncoding, wherever the ContentEncodings sits in the entry.
        EXPECT_EQ(tracks, (c.has_stream ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{2}));
        for (const vt::FlatPacket& p : r.packets) payloads += vt::hex(p.payload) + " ";
        EXPECT_EQ(payloads, c.has_stream ? "789c01 02 03 04 " : "02 04 ");
    }
}

TEST(WebmDemuxer, PacketsOfTracksWithoutStreamsAreDropped) {
    // Track 2 is H.264, which gives no stream, and track 3 is never declared; only track 1's
    // block, payload 03, comes out.
    Bytes input = cat({stream_head({track(1, 2, "A_OPUS"), track(2, 1, "V_MPEG4/ISO/AVC")}),
                       cluster(0, cat({simple(2, 0, 0x80, unhex("01")), simple(3, 0, 0x80, unhex("02")),
                                       simple(1, 0, 0x80, unhex("03"))}))});
    vt::WebmDemuxed r = vt::demux_webm_all_chunkings(input);
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(vt::hex(r.packets[0].payload), "03");
}

}  // namespace
