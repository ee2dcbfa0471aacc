// MPEG-TS muxer: packetisation and stuffing, PES headers, PAT and PMT bytes,
// creation refusals and statuses; its output read by ffprobe, ffmpeg,
// GStreamer and our own demuxer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fixture_cache.h"
#include "support/fault_hook.h"
#include "support/handle_contract.h"
#include "support/tools.h"
#include "support/ts_units.h"
#include "vorla/vorla.h"

using vt::Bytes;

namespace {

using ts_test::crc_mpeg;
using ts_test::Unit;

// Video goes on PID 0x100 and audio on 0x101. The packetising cases send keyframes to the video
// PID and everything else to the audio PID, and the contract rows treat these two PIDs as the
// known ones.
const vorla_ts_muxer_stream kAvStreams[] = {{0x100, VORLA_CODEC_H264}, {0x101, VORLA_CODEC_AAC}};

// Builds program 1 with its PMT on PID 0x1000. Each caller owns the handle and closes it.
vorla_ts_muxer* av_muxer() { return vorla_ts_muxer_create(1, 0x1000, kAvStreams, 2); }

// Copies the muxer's output, then returns the buffer with vorla_buffer_free, passing the same
// length the muxer reported. Every check after this works on an owned copy.
Bytes take(uint8_t* data, size_t len) {
    Bytes b(data, data + len);
    vorla_buffer_free(data, len);
    return b;
}

// A missing dts is sent as has_dts false with a zero value. Any nonzero status fails the test, but
// the outputs are still copied and freed.
Bytes write_unit(vorla_ts_muxer* m, uint32_t pid, const Bytes& data, uint64_t pts,
                 std::optional<uint64_t> dts, bool key) {
    uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_ts_muxer_write_access_unit(m, pid, data.data(), data.size(), pts, dts.has_value(),
                                               dts.value_or(0), key, &out, &len),
              0u);
    return take(out, len);
}

Bytes write_pat_pmt(vorla_ts_muxer* m) {
    uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_ts_muxer_write_pat_pmt(m, &out, &len), 0u);
    return take(out, len);
}

// Rebuilds a 33-bit PES timestamp from five bytes: 3 bits from byte 0, 8 from byte 1, 7 from byte
// 2, 8 from byte 3 and 7 from byte 4. It drops the prefix nibble and the marker bit that ends
// bytes 0, 2 and 4.
uint64_t read_ts(const uint8_t* b) {
    return uint64_t((b[0] >> 1) & 7) << 30 | uint64_t(b[1]) << 22 | uint64_t(b[2] >> 1) << 15 |
           uint64_t(b[3]) << 7 | uint64_t(b[4] >> 1);
}

// What one packet looks like: adaptation_field_length (-1 when absent), its
// flags byte (-1 when the field has none) and the number of data bytes.
struct Shape {
    int af_length;
    int flags;
    size_t data;
    // Defaulted equality lets EXPECT_EQ compare whole vectors of shapes, and the PrintTo below
    // prints them when they differ.
    bool operator==(const Shape&) const = default;
};

void PrintTo(const Shape& s, std::ostream* os) {
    *os << "{af " << s.af_length << " flags " << s.flags << " data " << s.data << "}";
}

// Splits a block into packet shapes, checking what every packet must hold,
// and returns the data bytes joined.
Bytes shapes_of(const Bytes& block, uint32_t pid, uint8_t first_cc, std::vector<Shape>& shapes) {
    // A block is always a whole number of 188-byte packets, each starting with sync byte 0x47.
    EXPECT_EQ(block.size() % 188, 0u);
    Bytes data;
    for (size_t i = 0; i * 188 < block.size(); ++i) {
        const uint8_t* p = block.data() + i * 188;
        EXPECT_EQ(p[0], 0x47);
        EXPECT_EQ((p[1] & 0x40) != 0, i == 0) << "PUSI on the first packet only";
        // The transport error bit must be clear and the 13-bit PID must be the one asked for. The
        // continuity counter counts up from first_cc modulo 16 across the packets of the block.
        EXPECT_EQ(p[1] & 0x80, 0);
        EXPECT_EQ(uint32_t((p[1] & 0x1F) << 8 | p[2]), pid);
        EXPECT_EQ(p[3] & 0x0F, (first_cc + i) & 0x0F);
        // Mask 0xD0 keeps the two scrambling bits and the payload bit. Scrambling must be zero and
        // every packet must carry payload, while the adaptation field bit 0x20 may go either way.
        EXPECT_EQ(p[3] & 0xD0, 0x10);
        size_t at = 4;
        Shape s{-1, -1, 0};
        // Byte 4 is the field's length. A length of 0 is a single stuffing byte with no flags,
        // leaving 183 data bytes. Every byte after the flags byte, p[6] through p[4+length], must
        // be 0xFF.
        if (p[3] & 0x20) {
            s.af_length = p[4];
            if (s.af_length > 0) s.flags = p[5];
            for (int k = 2; k <= s.af_length; ++k) EXPECT_EQ(p[4 + k], 0xFF) << "stuffing";
            at = 5 + size_t(s.af_length);
        }
        // Data starts after the 4 header bytes, the length byte and length more bytes, so a
        // 69-byte field leaves 188-74=114 data bytes.
        s.data = 188 - at;
        data.insert(data.end(), p + at, p + 188);
        shapes.push_back(s);
    }
    return data;
}

// key selects the video PID, where a random access flag of 0x40 is expected in the first packet.
// dts adds a decode timestamp of 987654. shapes lists each packet's expected layout in order.
struct PacketiseCase {
    const char* name;
    size_t payload;
    bool dts;
    bool key;
    std::vector<Shape> shapes;
};

void PrintTo(const PacketiseCase& c, std::ostream* os) { *os << c.name; }

class TsPacketise : public ::testing::TestWithParam<PacketiseCase> {};

TEST_P(TsPacketise, ShapesHeaderAndData) {
    const auto& c = GetParam();
    vorla_ts_muxer* m = av_muxer();
    Bytes payload(c.payload);
    // The payload is filled with a varying pattern so a shifted or dropped byte shows up in the
    // final comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7 + 1);
    const uint64_t pts = (uint64_t(1) << 33) + 123456789;  // only 33 bits are written
    // Keyframes go to PID 0x100 and the other cases to 0x101. The block is then checked against
    // the same PID with counters starting at 0, since each case uses a fresh handle.
    Bytes block = write_unit(m, c.key ? 0x100 : 0x101, payload, pts,
                             c.dts ? std::optional<uint64_t>(987654) : std::nullopt, c.key);
    std::vector<Shape> shapes;
    Bytes data = shapes_of(block, c.key ? 0x100 : 0x101, 0, shapes);
    EXPECT_EQ(shapes, c.shapes);

    // The PES header is 9 fixed bytes plus 5 for the PTS, plus 5 more when a DTS is present.
    size_t h = c.dts ? 19 : 14;
    ASSERT_EQ(data.size(), h + c.payload);
    // The start code is followed by stream id 0xe0 on the video PID and 0xc0 on the audio PID.
    EXPECT_EQ(vt::hex(data.data(), 4), c.key ? "000001e0" : "000001c0");
    // PES_packet_length counts every byte after its own field, which means all but the first 6. A
    // 170-byte payload without DTS gives 170+14-6=178. Above 65535 the field must read 0.
    size_t after = c.payload + h - 6;
    EXPECT_EQ(size_t(data[4] << 8 | data[5]), after < 65536 ? after : 0);
    EXPECT_EQ(data[6], 0x80);
    // PTS_DTS_flags is 0xC0 for both timestamps and 0x80 for PTS alone. header_data_length, 10 or
    // 5, matches the timestamp bytes that follow.
    EXPECT_EQ(data[7], c.dts ? 0xC0 : 0x80);
    EXPECT_EQ(data[8], c.dts ? 10 : 5);
    // Prefix nibble 3 marks a PTS followed by a DTS, and 2 marks a PTS alone. The DTS carries
    // prefix nibble 1.
    EXPECT_EQ(data[9] >> 4, c.dts ? 3 : 2);
    EXPECT_EQ(read_ts(&data[9]), 123456789u);
    if (c.dts) {
        EXPECT_EQ(data[14] >> 4, 1);
        EXPECT_EQ(read_ts(&data[14]), 987654u);
    }
    // The payload follows the header byte for byte.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), data.begin() + long(h)));
    vorla_ts_muxer_close(m);
}

// Each packet holds 184 bytes after its header, less any adaptation field. In one_byte_over,
// 171+14=185 bytes fill the first packet, and the second carries a 182-byte field, leaving
// 188-4-1-182=1 byte. Keyframes always open with a field carrying flags 0x40, which costs 2 bytes:
// keyframe_three_packets sends 357+19=376=182+184+10.
INSTANTIATE_TEST_SUITE_P(
    Units, TsPacketise,
    ::testing::Values(
        PacketiseCase{"fills_one_packet", 170, false, false, {{-1, -1, 184}}},
        PacketiseCase{"one_byte_over", 171, false, false, {{-1, -1, 184}, {182, 0x00, 1}}},
        PacketiseCase{"one_byte_short_single_stuffing_byte", 169, false, false, {{0, -1, 183}}},
        PacketiseCase{"keyframe_one_byte_short", 169, false, true, {{1, 0x40, 182}, {182, 0x00, 1}}},
        PacketiseCase{"keyframe_fits_one_packet", 100, false, true, {{69, 0x40, 114}}},
        PacketiseCase{"empty_payload", 0, false, false, {{169, 0x00, 14}}},
        PacketiseCase{"with_dts_fills_one_packet", 165, true, false, {{-1, -1, 184}}},
        PacketiseCase{"keyframe_three_packets", 182 + 184 + 10 - 19, true, true,
                      {{1, 0x40, 182}, {-1, -1, 184}, {173, 0x00, 10}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each pair brackets the length limit. 65527+14-6=65535 is still written, while one byte more
// gives 65536 and a zero field. With DTS the header is 19 bytes, so the limit falls to 65522.
TEST(TsMuxer, PesPacketLengthLimit) {
    struct Case {
        size_t payload;
        bool dts;
        unsigned length;
    } cases[] = {{65527, false, 65535}, {65528, false, 0}, {65522, true, 65535}, {65523, true, 0}};
    vorla_ts_muxer* m = av_muxer();
    for (auto c : cases) {
        // These non-key units overflow the first packet, so it carries no adaptation field. The
        // PES start code and stream id then take bytes 4 to 7, putting PES_packet_length at bytes
        // 8 and 9.
        Bytes block = write_unit(m, 0x100, Bytes(c.payload, 0x11), 1,
                                 c.dts ? std::optional<uint64_t>(0) : std::nullopt, false);
        ASSERT_GT(block.size(), 188u);
        EXPECT_EQ(unsigned(block[8] << 8 | block[9]), c.length) << c.payload << (c.dts ? " with dts" : "");
    }
    vorla_ts_muxer_close(m);
}

TEST(TsMuxer, ContinuityCountersPerPidWrapAtSixteen) {
    vorla_ts_muxer* m = av_muxer();
    // The tables are written first, so the second copy below shows whether unit writes touched
    // their counters.
    Bytes pat_pmt = write_pat_pmt(m);
    for (int i = 0; i < 16; ++i) {
        // 3 bytes plus the 14-byte header fit one packet, so each call advances the video counter
        // by one, from 0 to 15.
        Bytes v = write_unit(m, 0x100, {1, 2, 3}, 0, std::nullopt, false);
        ASSERT_EQ(v.size(), 188u);
        EXPECT_EQ(v[3] & 0x0F, i);
    }
    Bytes v = write_unit(m, 0x100, {1, 2, 3}, 0, std::nullopt, false);
    EXPECT_EQ(v[3] & 0x0F, 0) << "the seventeenth packet";
    // 400+14=414 bytes split into 184+184+46, giving three packets. Their counters start at 0, so
    // the audio PID counts apart from the seventeen video packets.
    Bytes a = write_unit(m, 0x101, Bytes(400, 5), 0, std::nullopt, false);
    ASSERT_EQ(a.size(), 3 * 188u);
    EXPECT_EQ(a[3] & 0x0F, 0);
    EXPECT_EQ(a[188 + 3] & 0x0F, 1);
    EXPECT_EQ(a[376 + 3] & 0x0F, 2);
    // Unit writes leave the table PIDs' counters alone. Each table packet's counter therefore
    // moves only from 0 to 1 between the two writes.
    Bytes again = write_pat_pmt(m);
    ASSERT_EQ(again.size(), pat_pmt.size());
    // The blocks differ only in each packet's continuity_counter.
    for (size_t i = 0; i < again.size(); ++i) {
        // Byte 3 of each packet holds the counter in its low nibble. The high nibble, with the
        // adaptation field and payload bits, must not change.
        if (i % 188 == 3)
            EXPECT_EQ(again[i], (pat_pmt[i] & 0xF0) | 1) << i;
        else
            EXPECT_EQ(again[i], pat_pmt[i]) << i;
    }
    vorla_ts_muxer_close(m);
}

TEST(TsMuxer, PatAndPmtBytes) {
    const vorla_ts_muxer_stream streams[] = {
        {0x100, VORLA_CODEC_H264}, {0x101, VORLA_CODEC_AAC}, {0x102, VORLA_CODEC_HEVC}, {0x1FFF, VORLA_CODEC_MP3}};
    // Program 0xBEEF and a stream on PID 0x1FFF sit at the edges of what creation accepts, and
    // both still go into the tables.
    vorla_ts_muxer* m = vorla_ts_muxer_create(0xBEEF, 0x1000, streams, 4);
    ASSERT_NE(m, nullptr);
    Bytes b = write_pat_pmt(m);
    // Each table gets its own packet, PAT first and then PMT.
    ASSERT_EQ(b.size(), 2 * 188u);
    EXPECT_EQ(vt::hex(b.data(), 6), "47400030a600");
    // Stuffing runs through byte 170, so pointer_field at 171 and the 16-byte PAT section, CRC
    // included, end exactly at byte 188.
    for (size_t i = 6; i < 171; ++i) EXPECT_EQ(b[i], 0xFF) << i;
    const uint8_t* pat = b.data() + 172;
    EXPECT_EQ(b[171], 0x00) << "pointer_field";
    EXPECT_EQ(vt::hex(pat, 12), "00b00d0001c10000beeff000");
    // The CRC covers the 12 section bytes before it and is stored big-endian in the last four.
    uint32_t crc = crc_mpeg(pat, 12);
    EXPECT_EQ(uint32_t(pat[12] << 24 | pat[13] << 16 | pat[14] << 8 | pat[15]), crc);

    const uint8_t* p = b.data() + 188;
    // A PMT section is a 12-byte fixed part plus a 4-byte CRC plus 5 bytes per stream. Four
    // streams give 36 bytes.
    size_t section = 16 + 5 * 4;
    // The rest of the 184 bytes, less the pointer_field byte, is adaptation field: 184-1-36=147
    // bytes including its length byte, which therefore reads 146.
    size_t af = 184 - 1 - section;
    EXPECT_EQ(vt::hex(p, 4), "47500030") << "PMT PID 0x1000 with PUSI, cc 0, stuffed";
    EXPECT_EQ(p[4], af - 1);
    // The section starts right after the adaptation field and the pointer_field byte, so it ends
    // the packet exactly.
    const uint8_t* pmt = p + 4 + af + 1;
    EXPECT_EQ(p[4 + af], 0x00) << "pointer_field";
    EXPECT_EQ(vt::hex(pmt, section - 4),
              "02b021beefc10000fffff000"  // header, PCR_PID 0x1FFF, no program info
              "1be100f000"
              "0fe101f000"
              "24e102f000"
              "03fffff000");
    // As with the PAT, the trailing four bytes must be the big-endian CRC of everything before
    // them.
    uint32_t pmt_crc = crc_mpeg(pmt, section - 4);
    EXPECT_EQ(uint32_t(pmt[section - 4] << 24 | pmt[section - 3] << 16 | pmt[section - 2] << 8 |
                       pmt[section - 1]),
              pmt_crc);
    vorla_ts_muxer_close(m);
}

// null_array passes nullptr with a count of streams.size(). ok says whether a handle must come
// back.
struct CreateCase {
    const char* name;
    uint32_t program_number;
    uint32_t pmt_pid;
    std::vector<vorla_ts_muxer_stream> streams;
    bool null_array;
    bool ok;
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class TsMuxerCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(TsMuxerCreate, AcceptsOrRefuses) {
    const auto& c = GetParam();
    vorla_ts_muxer* m = vorla_ts_muxer_create(c.program_number, c.pmt_pid,
                                              c.null_array ? nullptr : c.streams.data(), c.streams.size());
    EXPECT_EQ(m != nullptr, c.ok);
    // An accepted layout must also read back: the test demuxer must find as many streams in the
    // written tables as were given.
    if (m) {
        // What it writes is readable: the program has every stream.
        Bytes b = write_pat_pmt(m);
        auto d = ts_test::ts_demux_whole(b);
        EXPECT_EQ(d.streams.size(), c.streams.size());
    }
    // When creation is refused, close is reached with nullptr. The contract's null row covers that
    // call.
    vorla_ts_muxer_close(m);
}

// PIDs run upward from 0x100, with H264 at even indexes and AAC at odd ones.
std::vector<vorla_ts_muxer_stream> n_streams(size_t n) {
    std::vector<vorla_ts_muxer_stream> v;
    for (size_t i = 0; i < n; ++i) v.push_back({uint16_t(0x100 + i), i % 2 ? uint32_t(VORLA_CODEC_AAC) : uint32_t(VORLA_CODEC_H264)});
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, TsMuxerCreate,
    ::testing::Values(
        CreateCase{"two_streams", 1, 0x1000, n_streams(2), false, true},
        CreateCase{"no_streams", 1, 0x1000, {}, true, true},
        CreateCase{"null_array_with_count", 1, 0x1000, n_streams(1), true, false},
        CreateCase{"pmt_pid_0", 1, 0, n_streams(1), false, false},
        CreateCase{"pmt_pid_1", 1, 1, n_streams(1), false, false},
        CreateCase{"pmt_pid_2", 1, 2, n_streams(1), false, true},
        CreateCase{"pmt_pid_0x2000", 1, 0x2000, n_streams(1), false, false},
        CreateCase{"pmt_pid_0x1fff", 1, 0x1FFF, n_streams(1), false, true},
        // Values beyond 16 bits are refused, not cut to a valid one.
        CreateCase{"pmt_pid_0x11000", 1, 0x11000, n_streams(1), false, false},
        CreateCase{"program_number_0xffff", 0xFFFF, 0x1000, n_streams(1), false, true},
        CreateCase{"program_number_0x10001", 0x10001, 0x1000, n_streams(1), false, false},
        CreateCase{"stream_pid_0x1fff", 1, 0x1000, {{0x1FFF, VORLA_CODEC_MP3}}, false, true},
        CreateCase{"stream_pid_1", 1, 0x1000, {{0x100, VORLA_CODEC_H264}, {1, VORLA_CODEC_AAC}}, false, false},
        CreateCase{"stream_pid_0x2000", 1, 0x1000, {{0x2000, VORLA_CODEC_H264}}, false, false},
        CreateCase{"codec_opus", 1, 0x1000, {{0x100, VORLA_CODEC_OPUS}}, false, false},
        CreateCase{"codec_0x104_is_not_aac", 1, 0x1000, {{0x100, 0x104}}, false, false},
        CreateCase{"all_four_codecs", 1, 0x1000,
                   {{0x100, VORLA_CODEC_H264}, {0x101, VORLA_CODEC_HEVC}, {0x102, VORLA_CODEC_AAC}, {0x103, VORLA_CODEC_MP3}},
                   false, true},
        // Layouts no reader reads back: program 0 is the PAT's network
        // information entry; a stream sharing a PID with the PMT or with
        // another stream interleaves their units.
        CreateCase{"program_number_0", 0, 0x1000, n_streams(1), false, false},
        CreateCase{"program_number_0_no_streams", 0, 0x1000, {}, true, false},
        CreateCase{"program_number_1", 1, 0x1000, n_streams(1), false, true},
        CreateCase{"stream_on_the_pmt_pid", 1, 0x1000, {{0x1000, VORLA_CODEC_H264}}, false, false},
        CreateCase{"second_stream_on_the_pmt_pid", 1, 0x100, {{0x101, VORLA_CODEC_H264}, {0x100, VORLA_CODEC_AAC}},
                   false, false},
        CreateCase{"two_streams_on_one_pid", 1, 0x1000, {{0x100, VORLA_CODEC_H264}, {0x100, VORLA_CODEC_AAC}},
                   false, false},
        CreateCase{"first_and_last_of_33_on_one_pid", 1, 0x1000,
                   [] {
                       // 33 streams make a 12+4+5*33=181-byte section, which fits 184 bytes with
                       // pointer_field. 34 streams would need 187.
                       auto v = n_streams(33);
                       // Moving the last stream onto the first stream's PID puts the duplicates as
                       // far apart as the list allows.
                       v.back().pid = v.front().pid;
                       return v;
                   }(),
                   false, false},
        // The PMT must fit one packet: 33 streams do, 34 do not.
        CreateCase{"33_streams", 1, 0x1000, n_streams(33), false, true},
        CreateCase{"34_streams", 1, 0x1000, n_streams(34), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TsMuxer, StreamRecordLayout) {
    // Arrays of these records are passed by pointer and count, so a change to the record size or
    // the codec offset fails here.
    EXPECT_EQ(sizeof(vorla_ts_muxer_stream), 8u);
    EXPECT_EQ(offsetof(vorla_ts_muxer_stream, codec), 4u);
}

// ---- what ffprobe, ffmpeg, GStreamer and our demuxer make of our output ----

struct RemuxCase {
    const char* name;
    // Each encoder string follows -c:v or -c:a in the command, so it may carry extra options, as
    // the 64k bitrates and x265 log level do.
    std::string video;  // ffmpeg encoder
    std::string audio;
    // Sample rate of the sine source, chosen per audio codec.
    int rate;
    std::string gst_video;  // GStreamer parse and decode
    std::string gst_audio;
};

void PrintTo(const RemuxCase& c, std::ostream* os) { *os << c.name; }

class TsMuxerPeers : public ::testing::TestWithParam<RemuxCase> {};

TEST_P(TsMuxerPeers, ReadBackByEveryReader) {
    const auto& c = GetParam();
    std::string ffmpeg = vt::require_tool("ffmpeg");
    std::string ffprobe = vt::require_tool("ffprobe");
    std::string gst = vt::require_tool("gst-launch-1.0");
    vt::TempDir dir;
    // One audio frame per PES, so every pushed unit is one frame.
    std::string src = dir.path("src.ts");
    // -g 12 -bf 2 brings in B-frames, so many video units have dts below pts. Two seconds at 25
    // fps plus audio frames are expected to exceed 60 units.
    vt::make_fixture(ffmpeg + " -v error -y -f lavfi -i testsrc=size=192x108:rate=25:duration=2 -f lavfi -i sine=frequency=440:sample_rate=" +
                         std::to_string(c.rate) + ":duration=2 -c:v " + c.video + " -g 12 -bf 2 -c:a " + c.audio +
                         " -pes_payload_size 0 -f mpegts " + src,
                     src);
    // Units keep the source file's PIDs. write_unit only succeeds on the handle's PIDs, 0x100 and
    // 0x101, and the last check below assumes the same two.
    auto units = ts_test::ts_demux_whole(vt::read_file(src)).all();
    ASSERT_GT(units.size(), 60u);

    vorla_ts_muxer* m = av_muxer();
    // The libx265 case needs HEVC and MP3 on the same two PIDs, so the default handle is closed
    // and replaced.
    if (c.video.find("265") != std::string::npos) {
        vorla_ts_muxer_close(m);
        const vorla_ts_muxer_stream s[] = {{0x100, VORLA_CODEC_HEVC}, {0x101, VORLA_CODEC_MP3}};
        m = vorla_ts_muxer_create(1, 0x1000, s, 2);
    }
    ASSERT_NE(m, nullptr);
    Bytes out;
    for (size_t i = 0; i < units.size(); ++i) {
        // Tables go before the first unit and again after every 40 units, so a reader meets them
        // at the start and later on.
        if (i % 40 == 0) {
            Bytes b = write_pat_pmt(m);
            out.insert(out.end(), b.begin(), b.end());
        }
        const auto& x = units[i];
        // A DTS is written only when it differs from the PTS. Readers then report a DTS equal to
        // the PTS, so the comparisons below still match.
        bool has_dts = x.dts != x.pts;
        Bytes b = write_unit(m, x.pid, x.data, uint64_t(x.pts),
                             has_dts ? std::optional<uint64_t>(uint64_t(x.dts)) : std::nullopt, x.key);
        EXPECT_EQ(b.size() % 188, 0u);
        out.insert(out.end(), b.begin(), b.end());
    }
    vorla_ts_muxer_close(m);
    std::string ours = dir.path("ours.ts");
    vt::write_file(ours, out);

    // ffprobe: no warning; every packet as pushed, in order per stream.
    std::string probe_out, probe_err;
    // At level warning, any warning or error reaches stderr, which must stay empty.
    // -show_data_hash MD5 gives each packet a hash to compare against the pushed bytes.
    ASSERT_EQ(vt::fixture_run(ffprobe + " -v warning -show_packets -show_data_hash MD5 '" + ours + "'", {ours},
                              &probe_out, &probe_err),
              0);
    EXPECT_EQ(probe_err, "");
    auto probe = vt::parse_probe_packets(probe_out);
    auto streams = vt::ffprobe_streams(ours);
    ASSERT_EQ(streams.size(), 2u);
    for (const auto& s : streams) {
        // ffprobe reports the PID as a hex id, and index links the stream to its packets.
        uint32_t pid = uint32_t(std::stoul(s.at("id"), nullptr, 16));
        int index = std::stoi(s.at("index"));
        std::vector<Unit> pushed;
        for (const auto& x : units)
            if (x.pid == pid) pushed.push_back(x);
        std::vector<vt::ProbePacket> got;
        for (const auto& p : probe)
            if (p.stream_index == index) got.push_back(p);
        ASSERT_EQ(got.size(), pushed.size()) << "pid " << pid;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].pts, pushed[i].pts) << "pid " << pid << " unit " << i;
            EXPECT_EQ(got[i].dts, pushed[i].dts) << "pid " << pid << " unit " << i;
            // ffmpeg's HEVC parser moves start-code zeros between units:
            // those are compared by their bytes joined below.
            if (s.at("codec_name") != "hevc") {
                EXPECT_EQ(got[i].hash, vt::md5_hex(pushed[i].data)) << "pid " << pid << " unit " << i;
            }
            // The keyframe flag is compared on the video PID only.
            if (pid == 0x100) {
                EXPECT_EQ(got[i].keyframe, pushed[i].key) << i;
            }
        }
        // The stream's bytes are copied out whole, which checks the HEVC data that the per-unit
        // hash skips.
        std::string raw = vt::fixture_output(
            ffmpeg + " -v error -i '" + ours + "' -map 0:" + std::to_string(index) + " -c copy -f data -", {ours});
        Bytes joined;
        for (const auto& x : pushed) joined.insert(joined.end(), x.data.begin(), x.data.end());
        EXPECT_TRUE(joined == Bytes(raw.begin(), raw.end())) << "pid " << pid;
    }

    // ffmpeg decodes it without a word.
    std::string err;
    // Decodes every frame to a null output. A nonzero exit or any warning fails.
    EXPECT_EQ(vt::fixture_run(ffmpeg + " -v warning -i '" + ours + "' -f null -", {ours}, nullptr, &err), 0);
    EXPECT_EQ(err, "");

    // GStreamer demuxes and decodes both streams.
    std::string gst_out, gst_err;
    // tsdemux feeds two queued branches, each parsing and decoding into a fakesink. The stderr
    // text is shown when the exit code is nonzero.
    EXPECT_EQ(vt::fixture_run(gst + " -q filesrc location='" + ours + "' ! tsdemux name=d d. ! queue ! " +
                                  c.gst_video + " ! fakesink d. ! queue ! " + c.gst_audio + " ! fakesink",
                              {ours}, &gst_out, &gst_err),
              0)
        << gst_err;
    // A zero exit is not enough: any ERROR text in stderr also fails.
    EXPECT_EQ(gst_err.find("ERROR"), std::string::npos) << gst_err;

    // Our demuxer gives back exactly the pushed units, PID by PID (a unit
    // comes out when the next one on its PID starts, the last at finish).
    auto back = ts_test::ts_demux_whole(out);
    // Exactly two entries must come from the finish step.
    EXPECT_EQ(back.finished.size(), 2u);
    for (uint32_t pid : {0x100u, 0x101u}) {
        std::vector<Unit> want, got;
        for (const auto& x : units)
            if (x.pid == pid) want.push_back(x);
        for (const auto& x : back.all())
            if (x.pid == pid) got.push_back(x);
        EXPECT_EQ(got, want) << "pid " << pid;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TsMuxerPeers,
    ::testing::Values(RemuxCase{"h264_aac", "libx264", "aac -b:a 64k", 48000, "h264parse ! avdec_h264",
                                "aacparse ! avdec_aac"},
                      RemuxCase{"hevc_mp3", "libx265 -x265-params log-level=none", "libmp3lame -b:a 64k", 44100,
                                "h265parse ! avdec_h265", "mpegaudioparse ! mpg123audiodec"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---- the handle contract ----

namespace {

// The injected fault makes this write_pat_pmt report 7. The handle is returned in that state,
// which the rows below call poisoned and expect 8 from for every call.
vorla_ts_muxer* poisoned_ts_muxer() {
    vorla_ts_muxer* h = av_muxer();
    vt::inject_fault();
    uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_ts_muxer_write_pat_pmt(h, &out, &len), 7u);
    return h;
}

// Builds a fresh or poisoned handle, runs one call on it, closes it and returns the call's status.
template <class F>
uint32_t on_ts_muxer(bool poisoned, F call) {
    vorla_ts_muxer* h = poisoned ? poisoned_ts_muxer() : av_muxer();
    uint32_t s = call(h);
    vorla_ts_muxer_close(h);
    return s;
}

// write_access_unit with the outputs watched: on failure they stay as set.
uint32_t write_watched(vorla_ts_muxer* h, uint32_t pid, const uint8_t* data, size_t len) {
    // These sentinel values are only compared, never read. A failing call must leave both outputs
    // exactly as set, while a success hands over a buffer that is freed right away.
    uint8_t* out = reinterpret_cast<uint8_t*>(16);
    size_t out_len = 5;
    uint32_t s = vorla_ts_muxer_write_access_unit(h, pid, data, len, 0, false, 0, false, &out, &out_len);
    if (s != 0) {
        EXPECT_EQ(out, reinterpret_cast<uint8_t*>(16));
        EXPECT_EQ(out_len, 5u);
    } else {
        vorla_buffer_free(out, out_len);
    }
    return s;
}

}  // namespace

// Each row names the handle, its state, the call, a lambda returning the call's status, and the
// status listed for it. Here 0 is success, 1 marks a null or out-of-range argument, 10 an unknown
// PID, 7 the call that meets the fault, and 8 any call on a poisoned handle.
VORLA_HANDLE_CONTRACT(ts_muxer) {
    using vorla::test::ContractRow;
    static const uint8_t kByte[1] = {7};
    // A successful table write is 376 bytes, one packet each for PAT and PMT. On failure, len must
    // keep its sentinel 5.
    auto pat_pmt = [](vorla_ts_muxer* h) {
        uint8_t* out = reinterpret_cast<uint8_t*>(16);
        size_t len = 5;
        uint32_t s = vorla_ts_muxer_write_pat_pmt(h, &out, &len);
        if (s == 0) {
            EXPECT_EQ(len, 376u);
            vorla_buffer_free(out, len);
        } else {
            EXPECT_EQ(len, 5u);
        }
        return s;
    };
    return {
        {"ts_muxer", "null", "write_pat_pmt",
         [] {
             uint8_t* out = nullptr;
             size_t len = 0;
             // A null handle is refused with 1 before any output is written.
             return vorla_ts_muxer_write_pat_pmt(nullptr, &out, &len);
         },
         1},
        {"ts_muxer", "null", "write_access_unit", [] { return write_watched(nullptr, 0x100, kByte, 1); }, 1},
        {"ts_muxer", "null", "close", [] { vorla_ts_muxer_close(nullptr); return 0u; }, 0},
        {"ts_muxer", "fresh", "write_pat_pmt", [=] { return on_ts_muxer(false, pat_pmt); }, 0},
        {"ts_muxer", "fresh", "write_pat_pmt_null_len",
         [] {
             // A fresh handle still refuses a null length pointer. In the rows below, null data is
             // accepted only when its length is zero. PID 0x2000 reads as an unknown PID (10),
             // while 0x10100 reads as an argument error (1).
             return on_ts_muxer(false, [](auto* h) {
                 uint8_t* out = nullptr;
                 return vorla_ts_muxer_write_pat_pmt(h, &out, nullptr);
             });
         },
         1},
        {"ts_muxer", "fresh", "write_access_unit_null_out",
         [] {
             // A null output pointer is refused with 1 on a fresh handle.
             return on_ts_muxer(false, [](auto* h) {
                 size_t len = 0;
                 return vorla_ts_muxer_write_access_unit(h, 0x100, kByte, 1, 0, false, 0, false, nullptr, &len);
             });
         },
         1},
        {"ts_muxer", "fresh", "write_access_unit_null_nonzero",
         [] { return on_ts_muxer(false, [](auto* h) { return write_watched(h, 0x100, nullptr, 1); }); }, 1},
        {"ts_muxer", "fresh", "write_access_unit_null_empty",
         [] { return on_ts_muxer(false, [](auto* h) { return write_watched(h, 0x100, nullptr, 0); }); }, 0},
        {"ts_muxer", "fresh", "write_access_unit_unknown_pid",
         [] { return on_ts_muxer(false, [](auto* h) { return write_watched(h, 0x102, kByte, 1); }); }, 10},
        {"ts_muxer", "fresh", "write_access_unit_pid_0x2000",
         [] { return on_ts_muxer(false, [](auto* h) { return write_watched(h, 0x2000, kByte, 1); }); }, 10},
        // 0x10100 is not PID 0x100: the whole value is compared.
        {"ts_muxer", "fresh", "write_access_unit_pid_above_16_bits",
         [] { return on_ts_muxer(false, [](auto* h) { return write_watched(h, 0x10100, kByte, 1); }); }, 1},
        {"ts_muxer", "poisoned", "write_pat_pmt", [=] { return on_ts_muxer(true, pat_pmt); }, 8},
        {"ts_muxer", "poisoned", "write_access_unit",
         [] { return on_ts_muxer(true, [](auto* h) { return write_watched(h, 0x100, kByte, 1); }); }, 8},
        {"ts_muxer", "poisoned", "write_access_unit_null_nonzero",
         [] { return on_ts_muxer(true, [](auto* h) { return write_watched(h, 0x100, nullptr, 1); }); }, 8},
        {"ts_muxer", "fault", "write_access_unit",
         [] {
             // The first write after the fault reports 7. The handle then stays poisoned, so the
             // next identical write reports 8, the same as the other poisoned rows.
             return on_ts_muxer(false, [](auto* h) {
                 vt::inject_fault();
                 uint32_t s = write_watched(h, 0x100, kByte, 1);
                 EXPECT_EQ(write_watched(h, 0x100, kByte, 1), 8u);
                 return s;
             });
         },
         7},
    };
}
