// The initialisation segment: every box of the two-track example, brands,
// track ids, sizes, rates, sample entries and late configuration.
#include <gtest/gtest.h>

#include "bitstream/avc.h"
#include "bitstream/hevc.h"
#include "mp4/moov.h"
#include "mp4/mux.h"
#include "webm/codec_table.h"
#include "support/mp4_boxes.h"
#include "support/tools.h"

using namespace vorla;
using vt::get_u32;
using vt::Bytes;
using vt::hex;
using vt::unhex;

namespace {

TrackInfo track(Mp4CodecKind kind, uint32_t id, uint32_t den, Bytes config = {}, uint32_t w = 0,
                uint32_t h = 0) {
    TrackInfo t;
    t.kind = kind;
    t.track_id = id;
    t.time_base = {1, den};
    t.codec_config = SharedBytes::copy(config);
    t.width = w;
    t.height = h;
    return t;
}

Bytes init_segment(const std::vector<TrackInfo>& tracks) {
    Bytes out;
    write_ftyp(out, tracks);
    write_moov(out, tracks);
    return out;
}

Bytes box_bytes(const Bytes& file, const std::string& path) {
    auto b = vt::find_box(file, path);
    if (!b) ADD_FAILURE() << "no box " << path;
    return b ? Bytes(file.begin() + long(b->offset), file.begin() + long(b->offset + b->size)) : Bytes{};
}

uint32_t field(const Bytes& file, const std::string& path, size_t offset) {
    auto b = vt::find_box(file, path);
    if (!b) ADD_FAILURE() << "no box " << path;
    return b ? get_u32(file, b->offset + offset) : 0;
}

TEST(Mp4WriteInit, TwoTrackExample) {
    Bytes avcc(20, 0xA5);
    std::vector<TrackInfo> tracks = {track(Mp4CodecKind::H264, 0, 90000, avcc, 1280, 720),
                                     track(Mp4CodecKind::Aac, 1, 48000, unhex("1190"))};
    Bytes init = init_segment(tracks);
    ASSERT_EQ(init.size(), 1067u + avcc.size());
    EXPECT_EQ(vt::tree_text(vt::box_tree(init)),
              "ftyp 32\nmoov 1055\n  mvhd 108\n"
              "  trak 455\n    tkhd 92\n    mdia 355\n      mdhd 32\n      hdlr 45\n      minf 270\n"
              "        vmhd 20\n        dinf 36\n          dref 28\n            url  12\n"
              "        stbl 206\n          stsd 130\n            avc1 114\n              avcC 28\n"
              "          stts 16\n          stsc 16\n          stco 16\n          stsz 20\n"
              "  trak 412\n    tkhd 92\n    mdia 312\n      mdhd 32\n      hdlr 45\n      minf 227\n"
              "        smhd 16\n        dinf 36\n          dref 28\n            url  12\n"
              "        stbl 167\n          stsd 91\n            mp4a 75\n              esds 39\n"
              "          stts 16\n          stsc 16\n          stco 16\n          stsz 20\n"
              "  mvex 72\n    trex 32\n    trex 32\n");
    EXPECT_EQ(hex(box_bytes(init, "ftyp")), "000000206674797069736f6d00000200"
                                            "69736f6d69736f32617663316d703431");
    EXPECT_EQ(hex(box_bytes(init, "moov/trak#1/mdia/minf/stbl/stsd/mp4a/esds")),
              "0000002765736473000000000319000200041140150000000001f40000"
              "01f4000502119006010" "2");
    EXPECT_EQ(hex(box_bytes(init, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC")),
              "0000001c61766343" + hex(avcc));
    EXPECT_EQ(hex(box_bytes(init, "moov/trak/mdia/minf/dinf")),
              "0000002464696e660000001c6472656600000000000000010000000c75726c2000000001");
    EXPECT_EQ(hex(box_bytes(init, "moov/trak/mdia/hdlr")),
              "0000002d68646c72000000000000000076696465000000000000000000000000"
              "566964656f48616e646c657200");
    EXPECT_EQ(hex(box_bytes(init, "moov/trak#1/mdia/minf/smhd")), "00000010736d686400000000" "00000000");
    EXPECT_EQ(hex(box_bytes(init, "moov/trak/mdia/mdhd")),
              "000000206d64686400000000000000000000000000015f900000000055c40000");
    EXPECT_EQ(hex(box_bytes(init, "moov/mvex/trex#1")),
              "000000207472657800000000000000020000000100000000000000000000" "0000");
    Bytes mvhd = box_bytes(init, "moov/mvhd");
    EXPECT_EQ(hex(mvhd), "0000006c6d766864" "00000000" "00000000" "00000000" "000003e8" "00000000"
                         "00010000" "0100" "00000000000000000000"
                         "000100000000000000000000000000000001000000000000000000000000000040000000"
                         "000000000000000000000000000000000000000000000000" "00000003");
    Bytes tkhd = box_bytes(init, "moov/trak/tkhd");
    EXPECT_EQ(hex(tkhd), "0000005c746b6864" "00000007" "00000000" "00000000" "00000001" "00000000"
                         "00000000" "0000000000000000" "0000" "0000" "0100" "0000"
                         "000100000000000000000000000000000001000000000000000000000000000040000000"
                         "05000000" "02d00000");
    EXPECT_EQ(hex(box_bytes(init, "moov/trak/mdia/minf/stbl/stsd/avc1")).substr(0, 86 * 2),
              "0000007261766331" "000000000000" "0001" "00000000" "000000000000000000000000"
              "0500" "02d0" "00480000" "00480000" "00000000" "0001"
              "0000000000000000000000000000000000000000000000000000000000000000" "0018" "ffff");
    EXPECT_EQ(field(init, "moov/trak#1/mdia/minf/stbl/stsd/mp4a", 32), 0xBB800000u);
    EXPECT_EQ(field(init, "moov/trak#1/mdia/minf/stbl/stsd/mp4a", 24), 0x00020010u);  // 2 channels, 16 bits
    EXPECT_EQ(hex(box_bytes(init, "moov/trak#1/mdia/minf/stbl/stts")), "0000001073747473" "0000000000000000");
    EXPECT_EQ(hex(box_bytes(init, "moov/trak#1/mdia/minf/stbl/stsz")),
              "000000147374737a000000000000000000000000");
}

std::string brands(const Bytes& init) {
    auto ftyp = vt::find_box(init, "ftyp");
    std::string s(reinterpret_cast<const char*>(&init[ftyp->offset + 16]), ftyp->size - 16);
    return s;
}

TEST(Mp4WriteInit, BrandsAndTrackOrder) {
    struct Case {
        const char* name;
        std::vector<Mp4CodecKind> kinds;
        const char* brands;
    } cases[] = {
        {"audio only", {Mp4CodecKind::Aac, Mp4CodecKind::Opus}, "isomiso2mp41"},
        {"AAC before H.264", {Mp4CodecKind::Aac, Mp4CodecKind::H264}, "isomiso2avc1mp41"},
        {"HEVC then H.264", {Mp4CodecKind::Hevc, Mp4CodecKind::H264}, "isomiso2hvc1mp41"},
        {"AV1", {Mp4CodecKind::Av1}, "isomiso2av01mp41"},
        {"VP9", {Mp4CodecKind::Vp9}, "isomiso2vp09mp41"},
        {"ProRes gives no brand", {Mp4CodecKind::ProRes422, Mp4CodecKind::Vp9}, "isomiso2vp09mp41"},
    };
    for (const auto& c : cases) {
        std::vector<TrackInfo> tracks;
        for (size_t i = 0; i < c.kinds.size(); ++i) tracks.push_back(track(c.kinds[i], uint32_t(i), 1000));
        Bytes init = init_segment(tracks);
        EXPECT_EQ(brands(init), c.brands) << c.name;
        // trak order is the order of addition.
        bool first_audio = mp4_kind_is_audio(c.kinds[0]);
        EXPECT_EQ(field(init, "moov/trak/mdia/hdlr", 16), first_audio ? 0x736f756eu : 0x76696465u) << c.name;
    }
}

TEST(Mp4WriteInit, TrackIdsSizesAndRates) {
    // File track_IDs are track_id + 1, saturating; next_track_ID follows the
    // largest of them.
    Bytes init = init_segment({track(Mp4CodecKind::H264, 5, 1000), track(Mp4CodecKind::Aac, 9, 1000)});
    EXPECT_EQ(field(init, "moov/trak#0/tkhd", 20), 6u);
    EXPECT_EQ(field(init, "moov/trak#1/tkhd", 20), 10u);
    EXPECT_EQ(field(init, "moov/mvhd", 104), 11u);
    EXPECT_EQ(field(init, "moov/trak#1/mdia/minf/stbl/stsd/mp4a/esds", 14) >> 16, 10u);  // ES_ID

    init = init_segment({track(Mp4CodecKind::Aac, 0xFFFFFFFF, 1000)});
    EXPECT_EQ(field(init, "moov/trak/tkhd", 20), 0xFFFFFFFFu);
    EXPECT_EQ(field(init, "moov/mvex/trex", 12), 0xFFFFFFFFu);
    EXPECT_EQ(field(init, "moov/mvhd", 104), 0xFFFFFFFFu);
    EXPECT_EQ(field(init, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds", 14) >> 16, 0u);

    EXPECT_EQ(field(init_segment({}), "moov/mvhd", 104), 1u);

    // tkhd keeps the low 16 bits; the sample entry clamps.
    init = init_segment({track(Mp4CodecKind::H264, 0, 1000, {}, 70000, 720)});
    EXPECT_EQ(field(init, "moov/trak/tkhd", 84), 4464u << 16);
    EXPECT_EQ(field(init, "moov/trak/mdia/minf/stbl/stsd/avc1", 32), 0xFFFF02D0u);

    // A rate above 16 bits: timescale as given, mp4a samplerate 0.
    init = init_segment({track(Mp4CodecKind::Aac, 0, 96000)});
    EXPECT_EQ(field(init, "moov/trak/mdia/mdhd", 20), 96000u);
    EXPECT_EQ(field(init, "moov/trak/mdia/minf/stbl/stsd/mp4a", 32), 0u);
}

TEST(Mp4WriteInit, SampleEntriesAndDefaults) {
    struct Case {
        const char* name;
        Mp4CodecKind kind;
        Bytes config;
        const char* path;  // below stsd
        const char* body;  // configuration box after its 8-byte header
    } cases[] = {
        {"H.264 default", Mp4CodecKind::H264, {}, "avc1/avcC", "0142001effe1000001" "0000"},
        {"HEVC default", Mp4CodecKind::Hevc, {}, "hvc1/hvcC", "01000000000000000000000000f000fcfcf8f80000" "0300"},
        {"AV1 default", Mp4CodecKind::Av1, {}, "av01/av1C", "81000000"},
        {"VP9 default", Mp4CodecKind::Vp9, {}, "vp09/vpcC", "010000000" "00a820202020000"},
        {"AAC default", Mp4CodecKind::Aac, {}, "mp4a/esds",
         "000000000319000100041140150000000001f4000001f400050211" "90060102"},
        {"AV1 given", Mp4CodecKind::Av1, unhex("810c000a0b"), "av01/av1C", "810c000a0b"},
        // The OpusHead's little-endian fields become dOps's big-endian ones.
        {"Opus head", Mp4CodecKind::Opus, unhex("4f707573486561640102380180bb00000000" "00"), "Opus/dOps",
         "0002013800" "00bb80000000"},
        {"Opus family 1", Mp4CodecKind::Opus,
         unhex("4f707573486561640106380180bb0000fe ff 01 04 02 000401030205"), "Opus/dOps",
         "000601380000bb80fffe010402000401030205"},
        {"Opus without head", Mp4CodecKind::Opus, {}, "Opus/dOps", "0002000000" "00bb80000000"},
    };
    for (const auto& c : cases) {
        Bytes init = init_segment({track(c.kind, 0, 48000, c.config, 128, 72)});
        Bytes box = box_bytes(init, std::string("moov/trak/mdia/minf/stbl/stsd/") + c.path);
        EXPECT_EQ(hex(box).substr(std::min<size_t>(16, hex(box).size())), c.body) << c.name;
    }
    // Opus: a sound track whose entry carries the head's channel count and 48 kHz.
    Bytes init = init_segment({track(Mp4CodecKind::Opus, 0, 48000,
                                     unhex("4f707573486561640106380180bb0000fe ff 01 04 02 000401030205"))});
    EXPECT_EQ(field(init, "moov/trak/mdia/hdlr", 16), 0x736f756eu);
    EXPECT_EQ(field(init, "moov/trak/mdia/minf/stbl/stsd/Opus", 24), 0x00060010u);
    EXPECT_EQ(field(init, "moov/trak/mdia/minf/stbl/stsd/Opus", 32), 48000u << 16);

    // ProRes: a visual entry named by its four-cc, nothing after its fields.
    const std::pair<Mp4CodecKind, const char*> prores[] = {
        {Mp4CodecKind::ProResProxy, "apco"}, {Mp4CodecKind::ProResLt, "apcs"},
        {Mp4CodecKind::ProRes422, "apcn"},   {Mp4CodecKind::ProResHq, "apch"},
        {Mp4CodecKind::ProRes4444, "ap4h"},  {Mp4CodecKind::ProRes4444Xq, "ap4x"}};
    for (auto [kind, fourcc] : prores) {
        init = init_segment({track(kind, 0, 24000, unhex("ffff"), 128, 72)});
        auto entry = vt::find_box(init, std::string("moov/trak/mdia/minf/stbl/stsd/") + fourcc);
        ASSERT_TRUE(entry) << fourcc;
        EXPECT_EQ(entry->size, 86u) << fourcc;
        EXPECT_EQ(field(init, "moov/trak/mdia/hdlr", 16), 0x76696465u) << fourcc;
    }
}

// The codec tables serve both directions: every codec the writer takes
// reads back as itself from the sample entry it wrote, the rest are refused,
// and the WebM table round-trips its CodecIDs and agrees on audio/video.
TEST(Mp4WriteInit, CodecTablesRoundTripEveryRow) {
    for (const Mp4CodecRow& row : kMp4Codecs) {
        SCOPED_TRACE(int(row.codec));
        EXPECT_EQ(&mp4_codec_for_kind(row.kind), &row);
        EXPECT_EQ(mp4_codec_for_id(row.codec), &row);
        Mp4Muxer m = mp4_muxer_new();
        auto refused = mp4_muxer_add_track(m, track(row.kind, 0, 48000, {}, 64, 48));
        EXPECT_EQ(mp4_kind_for_codec(row.codec).has_value(), row.writable);
        if (!row.writable) {
            EXPECT_EQ(refused, Mp4MuxError::UnsupportedCodec);
            continue;
        }
        ASSERT_FALSE(refused);
        Bytes init = init_segment({m.tracks[0]});
        auto moov = vt::find_box(init, "moov");
        ASSERT_TRUE(moov);
        ParsedMovie movie = parse_moov({init.data() + moov->offset + 8, moov->size - 8});
        ASSERT_EQ(movie.tracks.size(), 1u);
        EXPECT_EQ(movie.tracks[0].info.kind, row.kind) << row.entry;
        EXPECT_EQ(mp4_kind_is_audio(row.kind), row.media == MediaKind::Audio);
        EXPECT_EQ(field(init, "moov/trak/mdia/hdlr", 16),
                  row.media == MediaKind::Audio ? 0x736f756eu : 0x76696465u);
    }
    // Alternative sample entries and object types the reader also takes.
    EXPECT_EQ(mp4_codec_for_entry(fourcc("avc3"))->codec, CodecId::H264);
    EXPECT_EQ(mp4_codec_for_entry(fourcc("hev1"))->codec, CodecId::Hevc);
    EXPECT_EQ(mp4_codec_for_entry(fourcc("mp4a"))->codec, CodecId::Aac);
    EXPECT_EQ(mp4_codec_for_object_type(0x69)->codec, CodecId::Mp3);
    EXPECT_EQ(mp4_codec_for_object_type(0x6B)->codec, CodecId::Mp3);
    for (uint8_t aac : {0x40, 0x66, 0x67, 0x68}) EXPECT_EQ(mp4_codec_for_object_type(aac)->codec, CodecId::Aac);
    // Audio `mp4a` may name that the library has no codec for: Vorbis, DTS.
    EXPECT_EQ(mp4_codec_for_object_type(0xDD), nullptr);
    EXPECT_EQ(mp4_codec_for_object_type(0xA9), nullptr);
    EXPECT_EQ(mp4_codec_for_entry(fourcc("fLaC")), nullptr);
    EXPECT_EQ(mp4_codec_for_entry(0), nullptr);

    for (const WebmCodecRow& row : kWebmCodecs) {
        SCOPED_TRACE(std::string(row.codec_id));
        EXPECT_EQ(webm_codec_from_id(row.codec_id), row.codec);
        EXPECT_EQ(webm_codec_id(row.codec), row.codec_id);
        if (const Mp4CodecRow* mp4 = mp4_codec_for_id(row.codec)) {
            EXPECT_EQ(mp4->media, row.media);
        }
    }
    EXPECT_EQ(webm_codec_from_id("A_AAC/MPEG4/LC"), CodecId::Aac);
    EXPECT_EQ(webm_codec_from_id("V_VP9X"), std::nullopt);
    EXPECT_EQ(webm_codec_from_id("A_OPU"), std::nullopt);
}

// Descriptor lengths above 127 take the multi-byte form.
TEST(Mp4WriteInit, EsdsLongConfiguration) {
    for (size_t n : {104u, 105u, 200u, 20000u}) {
        Bytes config(n);
        for (size_t i = 0; i < n; ++i) config[i] = uint8_t(i * 7);
        Bytes esds = box_bytes(init_segment({track(Mp4CodecKind::Aac, 0, 48000, config)}),
                               "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
        size_t pos = 12;
        auto descriptor = [&](uint8_t tag) {
            EXPECT_EQ(esds.at(pos++), tag) << n;
            size_t len = 0;
            uint8_t b;
            do {
                b = esds.at(pos++);
                len = len << 7 | (b & 0x7F);
            } while (b & 0x80);
            return len;
        };
        size_t es = descriptor(0x03);
        EXPECT_EQ(es, esds.size() - pos) << n;
        pos += 3;
        size_t dcd = descriptor(0x04);
        EXPECT_EQ(dcd, esds.size() - pos - 3) << n;
        pos += 13;
        size_t dsi = descriptor(0x05);
        ASSERT_EQ(dsi, n);
        EXPECT_EQ(Bytes(esds.begin() + long(pos), esds.begin() + long(pos + n)), config);
        EXPECT_EQ(hex(Bytes(esds.end() - 3, esds.end())), "060102");
    }
}

TEST(Mp4WriteInit, TracksAndLateConfiguration) {
    Mp4Muxer m = mp4_muxer_new();
    EXPECT_EQ(m.fragment_batch, 30u);
    EXPECT_EQ(mp4_muxer_with_fragment_batch(0).fragment_batch, 1u);
    EXPECT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::H264, 1, 90000, unhex("aa"))));
    EXPECT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::H264, 2, 90000)));
    EXPECT_EQ(mp4_muxer_add_track(m, track(Mp4CodecKind::Aac, 1, 48000, unhex("bb"))),
              Mp4MuxError::DuplicateTrack);
    EXPECT_EQ(mp4_muxer_add_track(m, track(Mp4CodecKind::Kind6, 3, 48000)), Mp4MuxError::UnsupportedCodec);
    EXPECT_EQ(mp4_muxer_add_track(m, track(Mp4CodecKind::Kind7, 3, 48000)), Mp4MuxError::UnsupportedCodec);
    EXPECT_EQ(mp4_muxer_add_track(m, track(Mp4CodecKind::Mp3, 3, 48000)), Mp4MuxError::UnsupportedCodec);
    ASSERT_EQ(m.tracks.size(), 2u);
    EXPECT_EQ(hex(m.tracks[0].codec_config.data(), 1), "aa");

    mp4_muxer_set_codec_config(m, 1, SharedBytes::copy(unhex("cc")));  // has one: kept
    mp4_muxer_set_codec_config(m, 7, SharedBytes::copy(unhex("cc")));  // unknown: nothing
    mp4_muxer_set_codec_config(m, 2, SharedBytes::copy(unhex("dd")));  // empty: taken
    EXPECT_EQ(hex(m.tracks[0].codec_config.data(), 1), "aa");
    EXPECT_EQ(hex(m.tracks[1].codec_config.data(), 1), "dd");

    // Once the init segment is out, configurations no longer change.
    Mp4Muxer late = mp4_muxer_new();
    ASSERT_FALSE(mp4_muxer_add_track(late, track(Mp4CodecKind::H264, 0, 90000)));
    Packet p;
    p.payload = SharedBytes::copy(unhex("00000002 6588"));
    p.keyframe = true;
    ASSERT_FALSE(mp4_muxer_push_packet(late, p));
    mp4_muxer_set_codec_config(late, 0, SharedBytes::copy(unhex("ee")));
    EXPECT_TRUE(late.tracks[0].codec_config.empty());

    // Track ids 0xFFFFFFFE and 0xFFFFFFFF would share one file track_ID.
    Mp4Muxer top = mp4_muxer_new();
    EXPECT_FALSE(mp4_muxer_add_track(top, track(Mp4CodecKind::Aac, 0xFFFFFFFE, 48000)));
    EXPECT_EQ(mp4_muxer_add_track(top, track(Mp4CodecKind::Aac, 0xFFFFFFFF, 48000)),
              Mp4MuxError::DuplicateTrack);
}

// x264's and x265's parameter sets of a 640x360 picture (x264 codes it as
// 640x368 and crops 8 lines; x265 as 640x360).
const Bytes kX264Sps = unhex("6742c01eda0280bfe5c044000003000400000300c83c58ba80");
const Bytes kX264Pps = unhex("68ce0fc8");
const Bytes kX265Vps = unhex("40010c01ffff01600000030090000003000003003f959409");
const Bytes kX265Sps = unhex("42010101600000030090000003000003003fa005020171f2e595952930bc05a02000000300200000030321");
const Bytes kX265Pps = unhex("4401c073c189");

Bytes annexb(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// A video track added without a picture size (a side of 0, as the MPEG-TS
// demuxer describes its streams) is described in tkhd and its sample entry
// at the size the SPS of its configuration states after cropping, whether
// the configuration was given or came from the first Annex B payload. A
// size given is kept; without a readable SPS it stays 0.
TEST(Mp4WriteInit, PictureSizeFromTheSps) {
    const Bytes avcc = build_avc_decoder_config(kX264Sps, kX264Pps);
    const Bytes hvcc = build_hevc_decoder_config(kX265Vps, kX265Sps, kX265Pps);
    struct Case {
        const char* name;
        Mp4CodecKind kind;
        Bytes config;   // given with the track
        Bytes payload;  // the first packet, Annex B
        uint32_t width, height;
        uint32_t want_width, want_height;
    } cases[] = {
        {"H.264 given its avcC", Mp4CodecKind::H264, avcc, {}, 0, 0, 640, 360},
        {"HEVC given its hvcC", Mp4CodecKind::Hevc, hvcc, {}, 0, 0, 640, 360},
        {"H.264 from its first payload", Mp4CodecKind::H264, {}, annexb({kX264Sps, kX264Pps, unhex("658884")}), 0, 0,
         640, 360},
        {"HEVC from its first payload", Mp4CodecKind::Hevc, {},
         annexb({kX265Vps, kX265Sps, kX265Pps, unhex("2601af")}), 0, 0, 640, 360},
        {"only a height given", Mp4CodecKind::H264, avcc, {}, 0, 720, 640, 360},
        {"a size given is kept", Mp4CodecKind::H264, avcc, {}, 1280, 720, 1280, 720},
        {"an SPS cut short", Mp4CodecKind::H264, unhex("0142c01effe100056742c01eda01000468ce3c80"), {}, 0, 0, 0, 0},
        {"no configuration", Mp4CodecKind::H264, {}, {}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Mp4Muxer m = mp4_muxer_new();
        ASSERT_FALSE(mp4_muxer_add_track(m, track(c.kind, 0, 90000, c.config, c.width, c.height))) << c.name;
        Packet p;
        p.keyframe = true;
        p.payload = SharedBytes::copy(c.payload.empty() ? unhex("00000002 6588") : c.payload);
        ASSERT_FALSE(mp4_muxer_push_packet(m, p)) << c.name;
        Bytes init(m.output.unread().begin(), m.output.unread().end());
        const std::string entry = c.kind == Mp4CodecKind::H264 ? "avc1" : "hvc1";
        EXPECT_EQ(field(init, "moov/trak/tkhd", 84), c.want_width << 16) << c.name;
        EXPECT_EQ(field(init, "moov/trak/tkhd", 88), c.want_height << 16) << c.name;
        EXPECT_EQ(field(init, "moov/trak/mdia/minf/stbl/stsd/" + entry, 32), c.want_width << 16 | c.want_height)
            << c.name;
    }
}

// mp4a's samplerate is the rate the AudioSpecificConfig written in esds
// states, given or taken from the first ADTS header or built for the track,
// not the time base's denominator (1/90000 from MPEG-TS); a rate above 16
// bits is written as 0, and only a configuration that cannot be read leaves
// the time base's.
TEST(Mp4WriteInit, AacSampleEntryRateIsTheConfigurations) {
    struct Case {
        const char* name;
        uint32_t den, rate;
        Bytes config;   // given with the track
        Bytes payload;  // the first packet
        uint32_t want;
    } cases[] = {
        {"given 48 kHz on 1/90000", 90000, 0, unhex("1190"), unhex("21"), 48000},
        {"48 kHz from the first ADTS header on 1/90000", 90000, 0, {}, unhex("fff14c80017ffc 21222324"), 48000},
        {"22.05 kHz from the track on 1/90000", 90000, 22050, {}, unhex("21"), 22050},
        {"nothing known on 1/90000: 44.1 kHz", 90000, 0, {}, unhex("21"), 44100},
        {"given 44.1 kHz on its own time base", 44100, 0, unhex("1210"), unhex("21"), 44100},
        {"96 kHz does not fit 16 bits", 90000, 0, unhex("1090"), unhex("21"), 0},
        {"unreadable configuration: the time base", 32000, 0, unhex("f8"), unhex("21"), 32000},
    };
    for (const auto& c : cases) {
        Mp4Muxer m = mp4_muxer_new();
        TrackInfo t = track(Mp4CodecKind::Aac, 0, c.den, c.config);
        t.sample_rate = c.rate;
        ASSERT_FALSE(mp4_muxer_add_track(m, t)) << c.name;
        Packet p;
        p.keyframe = true;
        p.payload = SharedBytes::copy(c.payload);
        ASSERT_FALSE(mp4_muxer_push_packet(m, p)) << c.name;
        Bytes init(m.output.unread().begin(), m.output.unread().end());
        EXPECT_EQ(field(init, "moov/trak/mdia/minf/stbl/stsd/mp4a", 32), c.want << 16) << c.name;
    }
}

// An AAC track without a configuration is described as AAC-LC from its
// own sample rate and channel count: a standard rate by its index, any
// other by index 15 and 24 bits; 8 channels as configuration 7, an unknown
// count as stereo, and counts without a configuration of their own as 0. The rate falls back to the
// time base when it is unknown and that is an AAC sampling rate, else to
// 44.1 kHz; a given configuration is kept.
TEST(Mp4WriteInit, AacConfigurationFromTheTrack) {
    struct Case {
        const char* name;
        uint32_t rate, channels, den;
        Bytes config;
        const char* asc;
    } cases[] = {
        {"48 kHz mono", 48000, 1, 48000, {}, "1188"},
        {"44.1 kHz stereo", 44100, 2, 44100, {}, "1210"},
        {"22.05 kHz 5.1", 22050, 6, 22050, {}, "13b0"},
        {"7.35 kHz stereo", 7350, 2, 7350, {}, "1610"},
        {"96 kHz 7.1", 96000, 8, 96000, {}, "1038"},
        {"rate unknown: the time base", 0, 2, 32000, {}, "1290"},
        // MPEG-TS: a time base of 1/90000 is no sampling rate.
        {"rate unknown, 1/90000: 44.1 kHz", 0, 2, 90000, {}, "1210"},
        {"rate unknown, 1/1000: 44.1 kHz", 0, 1, 1000, {}, "1208"},
        {"explicit rate", 12345, 1, 12345, {}, "1780181c88"},
        {"explicit rate saturated", 20000000, 2, 1000, {}, "17ffffff90"},
        {"no channel count: stereo", 48000, 0, 48000, {}, "1190"},
        {"7 channels", 48000, 7, 48000, {}, "1180"},
        {"given configuration kept", 8000, 1, 8000, unhex("1190"), "1190"},
    };
    for (const auto& c : cases) {
        TrackInfo t = track(Mp4CodecKind::Aac, 0, c.den, c.config);
        t.sample_rate = c.rate;
        t.channels = uint16_t(c.channels);
        // esds: full box header, ES (5), DecoderConfig (15), then the
        // DecoderSpecificInfo tag and its one-byte length.
        Bytes esds = box_bytes(init_segment({t}), "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
        ASSERT_GT(esds.size(), 34u) << c.name;
        ASSERT_EQ(esds[32], 0x05) << c.name;
        ASSERT_EQ(esds.size(), 34u + esds[33] + 3) << c.name;
        EXPECT_EQ(hex(esds.data() + 34, esds[33]), c.asc) << c.name;
    }
}

// The init segment waits for the first packet of every track whose
// configuration comes from its payloads (none given; H.264 or HEVC in
// Annex B, AAC in ADTS), so that it carries what those payloads say, not
// the defaults; a fragment due before then, or a flush, writes it first.
TEST(Mp4WriteInit, InitSegmentWaitsForConfigurationsFromPayloads) {
    const Bytes video = unhex("00000001 6742c01eda 00000001 68ce3c80 00000001 65888400");
    const Bytes audio = unhex("fff14c80017ffc 21222324");  // 48 kHz stereo: 1190
    const char* kAvcC = "0142c01effe100056742c01eda01000468ce3c80";
    struct Case {
        const char* name;
        uint64_t batch;
        bool audio_first;
        Bytes audio_config;  // given with the track
        bool set_config;     // the audio configuration given after the tracks
        bool push_audio;
        size_t written_after;  // pushes after which the init segment is out; 0: at the flush
        const char* asc;
        const char* avcc;
    } cases[] = {
        {"video first, then the ADTS header", 30, false, {}, false, true, 2, "1190", kAvcC},
        {"audio first, then the parameter sets", 30, true, {}, false, true, 2, "1190", kAvcC},
        {"configuration given: not waited for", 30, false, unhex("1188"), false, true, 1, "1188", kAvcC},
        {"configuration set: no longer waited for", 30, false, {}, true, true, 1, "1188", kAvcC},
        // The first video packet is its own fragment: the init segment goes
        // before it, the audio described from its track (rate unknown, 1/90000).
        {"a fragment due first", 1, false, {}, false, true, 1, "1210", kAvcC},
        {"no audio ever: the flush", 30, false, {}, false, false, 0, "1210", kAvcC},
    };
    for (const auto& c : cases) {
        Mp4Muxer m = mp4_muxer_with_fragment_batch(c.batch);
        ASSERT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::H264, 0, 90000)));
        ASSERT_FALSE(mp4_muxer_add_track(m, track(Mp4CodecKind::Aac, 1, 90000, c.audio_config)));
        if (c.set_config) mp4_muxer_set_codec_config(m, 1, SharedBytes::copy(unhex("1188")));
        std::vector<std::pair<uint32_t, Bytes>> pushes = {{0, video}, {1, audio}};
        if (c.audio_first) std::swap(pushes[0], pushes[1]);
        if (!c.push_audio) pushes.erase(pushes[0].first == 1 ? pushes.begin() : pushes.begin() + 1);
        size_t written_after = 0;
        for (size_t i = 0; i < pushes.size(); ++i) {
            Packet p;
            p.track_id = pushes[i].first;
            p.keyframe = true;
            p.payload = SharedBytes::copy(pushes[i].second);
            ASSERT_FALSE(mp4_muxer_push_packet(m, p)) << c.name;
            if (!written_after && !m.output.empty()) written_after = i + 1;
        }
        EXPECT_EQ(written_after, c.written_after) << c.name;
        mp4_muxer_flush(m);
        Bytes file(m.output.unread().begin(), m.output.unread().end());
        ASSERT_EQ(vt::box_tree(file).at(0).type, "ftyp") << c.name;
        EXPECT_EQ(hex(box_bytes(file, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC")).substr(16), c.avcc) << c.name;
        Bytes esds = box_bytes(file, "moov/trak#1/mdia/minf/stbl/stsd/mp4a/esds");
        ASSERT_GT(esds.size(), 36u) << c.name;
        EXPECT_EQ(hex(esds.data() + 34, 2), c.asc) << c.name;
    }
}

}  // namespace
