// Ogg pages and streams below the C interface: lacing, header flags and CRC
// on writing; the reader's checks, their order and their stickiness; packet
// reassembly across pages; identification and the Opus and Vorbis timing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crc32.h"
#include "ogg/codecs.h"
#include "ogg/demuxer.h"
#include "ogg/muxer.h"
#include "ogg/page.h"
#include "support/tools.h"

namespace {

using namespace vorla;
using vt::Bytes;

// Header-type bit for a page whose first segment carries on a packet left open by the previous
// page of the same stream; the tests set it by hand to build continuation pages and continuation
// mismatches.
constexpr uint8_t kContinued = 0x01;

// A page with the given lacing values and body, CRC filled in.
constexpr uint32_t kSerial = 0x12345678;

// Lays out the 27-byte header field by field: capture pattern, version, type, little-endian
// granule, serial, eight zero bytes for sequence and CRC, segment count, then lacing and body. The
// sequence is always zero here. The count is a single byte, so `lacing` must hold at most 255
// values. Lacing and body are not checked against each other, which lets tests build pages a
// writer never would.
Bytes page(uint8_t type, uint64_t granule, const Bytes& lacing, const Bytes& body,
           uint8_t version = 0, uint32_t serial = kSerial) {
    Bytes p = {'O', 'g', 'g', 'S', version, type};
    for (int i = 0; i < 8; ++i) p.push_back(uint8_t(granule >> (8 * i)));
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(serial >> (8 * i)));
    // Bytes 18..21 (sequence) and 22..25 (CRC) start at zero, so the checksum below is taken over
    // the page with its CRC field still zero.
    p.insert(p.end(), {0, 0, 0, 0, 0, 0, 0, 0});
    p.push_back(uint8_t(lacing.size()));
    p.insert(p.end(), lacing.begin(), lacing.end());
    p.insert(p.end(), body.begin(), body.end());
    uint32_t crc = ogg_page_crc(p);
    // The CRC is stored little-endian at offset 22 as the last step. Any byte a test changes
    // afterwards makes the page fail its check, which is how the CrcMismatch cases are built.
    for (int i = 0; i < 4; ++i) p[22 + i] = uint8_t(crc >> (8 * i));
    return p;
}

// A page holding whole packets.
Bytes packets_page(uint8_t type, uint64_t granule, const std::vector<Bytes>& packets,
                   uint32_t serial = kSerial) {
    // Each packet is laced as len / 255 values of 255 followed by len % 255, so it always ends on
    // this page. For example, 40 bytes give {40}, 510 give {255, 255, 0}, and an empty packet
    // gives a single 0.
    Bytes lacing, body;
    for (const auto& pk : packets) {
        // The loop tests n < 255 before subtracting again, so the unsigned n never wraps.
        for (size_t n = pk.size(); ; n -= 255) {
            lacing.push_back(uint8_t(n >= 255 ? 255 : n));
            if (n < 255) break;
        }
        body.insert(body.end(), pk.begin(), pk.end());
    }
    return page(type, granule, lacing, body, 0, serial);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Byte i is seed + 7i mod 256; 7 is odd, so the pattern only repeats every 256 bytes and a shifted
// or misplaced byte shows up in comparisons.
Bytes filled(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// What one drain of a reader yields: its packets in order and, if reading stopped on one, the
// error.
struct ReadAll {
    std::vector<OggPacket> packets;
    std::optional<OggError> error;
};

// Calls ogg_read_packet until it returns something other than a packet. An error is recorded; any
// other result ends the drain without one, so the caller can push more bytes and drain again.
ReadAll read_all(OggPageReader& r) {
    ReadAll out;
    for (;;) {
        OggRead read = ogg_read_packet(r);
        if (auto* p = std::get_if<OggPacket>(&read)) {
            out.packets.push_back(std::move(*p));
            continue;
        }
        if (auto* e = std::get_if<OggError>(&read)) out.error = *e;
        return out;
    }
}

// Copies the shared payload into a plain vector so EXPECT_EQ can compare it.
Bytes payload(const OggPacket& p) { return Bytes(p.payload.span().begin(), p.payload.span().end()); }

// Each case writes one packet on its own page with granule 77 and reads it back. The segment count
// is len / 255 + 1: 256 bytes need 255 then 1, and 65024 = 254 × 255 + 254 needs 255 segments, the
// most the count byte allows.
TEST(OggPageWriter, LacingAndPageSizes) {
    struct Case {
        size_t len;
        size_t segments;
        uint8_t last_lacing;
    } cases[] = {{0, 1, 0},       {1, 1, 1},         {254, 1, 254},       {255, 2, 0},
                 {256, 2, 1},     {510, 3, 0},       {65024, 255, 254}};
    for (auto c : cases) {
        OggPageWriter w;
        OutputBuffer out;
        Bytes data = filled(c.len, 3);
        ASSERT_FALSE(ogg_write_page(w, out, data, 77, false)) << c.len;
        auto b = out.unread();
        // A page is the 27-byte header, one lacing byte per segment, then the body.
        ASSERT_EQ(b.size(), kOggPageHeader + c.segments + c.len) << c.len;
        // Byte 26 is the one-byte segment count.
        EXPECT_EQ(b[26], c.segments % 256) << c.len;
        EXPECT_EQ(b[kOggPageHeader + c.segments - 1], c.last_lacing) << c.len;
        OggPageReader r;
        ogg_reader_push(r, b);
        auto all = read_all(r);
        ASSERT_EQ(all.packets.size(), 1u) << c.len;
        EXPECT_FALSE(all.error) << c.len;
        EXPECT_EQ(payload(all.packets[0]), data) << c.len;
        EXPECT_EQ(all.packets[0].granule, 77u);
    }
}

// 65025 = 255 × 255 would need 255 segments of 255 plus a closing 0, one more than a page can
// hold. The refusal reports the length and leaves the writer untouched, so it uses up no sequence
// number and no beginning-of-stream flag.
TEST(OggPageWriter, RefusesWhatOnePageCannotHoldAndChangesNothing) {
    OggPageWriter w;
    w.sequence = 5;
    OutputBuffer out;
    auto e = ogg_write_page(w, out, filled(65025, 1), 0, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, OggErrorKind::PacketTooLarge);
    EXPECT_EQ(e->value, 65025u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(w.sequence, 5u);
    EXPECT_FALSE(w.first_page_written);
}

// A writer's first page carries 0x02 and an end-of-stream page 0x04. A first page that also ends
// the stream carries both (0x06), and a page written after an end-of-stream page is plain again.
TEST(OggPageWriter, HeaderTypeSerialSequenceAndGranule) {
    struct Step {
        bool eos;
        uint8_t type;
    } steps[] = {{false, 0x02}, {false, 0x00}, {true, 0x04}, {false, 0x00}};
    OggPageWriter first_eos;
    OutputBuffer o;
    ogg_write_page(first_eos, o, {}, 0, true);
    EXPECT_EQ(o.unread()[5], 0x06);

    OggPageWriter w;
    w.serial = 0xA1B2C3D4;
    // Set near the top to show the 32-bit counter wraps instead of failing.
    w.sequence = 0xFFFFFFFE;  // wraps to 0 after two pages
    const uint32_t sequences[] = {0xFFFFFFFE, 0xFFFFFFFF, 0, 1};
    for (size_t i = 0; i < 4; ++i) {
        OutputBuffer out;
        ASSERT_FALSE(ogg_write_page(w, out, Bytes{1, 2}, 0x0102030405060708ull + i, steps[i].eos));
        auto b = out.unread();
        EXPECT_EQ(vt::hex(b.data(), 5), "4f67675300");
        EXPECT_EQ(b[5], steps[i].type) << i;
        // Byte 6 is the granule's low byte and byte 13 its high one, so these two checks pin the
        // little-endian order. Granule 0x0102030405060708 + i puts 0x08 + i at byte 6 and 0x01 at
        // byte 13.
        EXPECT_EQ(b[6], 0x08 + i);
        EXPECT_EQ(b[13], 0x01);
        // The serial, and below it the sequence and the CRC, are little-endian as well.
        EXPECT_EQ(vt::hex(b.data() + 14, 4), "d4c3b2a1");
        uint32_t seq = uint32_t(b[18]) | uint32_t(b[19]) << 8 | uint32_t(b[20]) << 16 |
                       uint32_t(b[21]) << 24;
        EXPECT_EQ(seq, sequences[i]) << i;
        uint32_t crc = uint32_t(b[22]) | uint32_t(b[23]) << 8 | uint32_t(b[24]) << 16 |
                       uint32_t(b[25]) << 24;
        // The stored CRC matches a recomputation over the finished page, which ogg_page_crc makes
        // as if its CRC field were zero, as the next test shows.
        EXPECT_EQ(crc, ogg_page_crc(b));
    }
}

TEST(OggPageCrc, IsTheUnreflectedChecksumStartingAtZero) {
    // The CRC of a page equals the checksum of its bytes with the field
    // zeroed; "123456789" under this CRC (init 0, no reflection, no final
    // XOR) is the published check value 0x89A1897F.
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The two checks call the same MSB-first routine and differ only in the start value passed in.
    EXPECT_EQ(crc32_msb(check, kCrc32OggInit), 0x89A1897Fu);
    EXPECT_EQ(crc32_msb(check, kCrc32MpegInit), 0x0376E6E7u);  // CRC-32/MPEG-2
    // Continuing over pieces of any length gives the checksum of the whole.
    Bytes long_input = filled(1000, 11);
    uint32_t whole = crc32_msb(long_input, kCrc32OggInit);
    // A running checksum passed as the start value of the next call continues it, so input may be
    // checksummed in pieces. Cuts of 1 and 999 cover the ends; the others fall in between.
    for (size_t cut : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(500), size_t(999)}) {
        uint32_t c = crc32_msb(std::span<const uint8_t>(long_input).first(cut), kCrc32OggInit);
        EXPECT_EQ(crc32_msb(std::span<const uint8_t>(long_input).subspan(cut), c), whole) << cut;
    }
    Bytes p = packets_page(0x02, 0, {filled(40, 9)});
    Bytes zeroed = p;
    for (int i = 22; i < 26; ++i) zeroed[i] = 0;
    // ogg_page_crc ignores whatever the CRC field holds: it equals the checksum of a copy with
    // that field zeroed.
    EXPECT_EQ(ogg_page_crc(p), crc32_msb(zeroed, kCrc32OggInit));
}

// Each case uses a fresh reader. A failing page is mostly followed by a good one, to show that
// reading stops at the first error and nothing after it comes out.
TEST(OggPageReader, ChecksTheirOrderAndStickiness) {
    Bytes good = packets_page(0x02, 10, {filled(30, 1)});
    Bytes bad_capture = good;
    bad_capture[0] = 'o';
    Bytes bad_version = page(0x02, 10, {30}, filled(30, 1), 1);
    Bytes continued_first = page(kContinued, 10, {30}, filled(30, 1));
    Bytes bad_crc = good;
    // Byte 40 is the 13th body byte, since 27 header bytes and one lacing byte come before the
    // body.
    bad_crc[40] ^= 0x10;
    Bytes crc_field = good;
    // Only the stored CRC changes, so the content is intact but no longer matches it.
    crc_field[23] ^= 1;
    Bytes version_and_crc = bad_version;
    version_and_crc[40] ^= 1;
    Bytes continued_and_crc = continued_first;
    continued_and_crc[40] ^= 1;
    // A lacing value of 255 leaves the packet open, so the next page on this serial owes the
    // continuation flag.
    Bytes open_packet = page(0x02, 0, {255}, filled(255, 2));
    Bytes not_continued = page(0x00, 5, {3}, filled(3, 2));
    // kSerial's page comes first, so pages on 0x99 are not the followed stream. Their continuation
    // flag is compared with nothing, yet their CRC is still checked, as other_bad_crc shows.
    Bytes other_continued = page(kContinued, 10, {30}, filled(30, 1), 0, 0x99);
    Bytes other_bad_crc = page(0x00, 10, {30}, filled(30, 1), 0, 0x99);
    other_bad_crc[40] ^= 0x10;

    struct Case {
        const char* name;
        Bytes input;
        size_t packets;
        std::optional<OggErrorKind> error;
        uint64_t value;
    } cases[] = {
        {"good", good, 1, std::nullopt, 0},
        {"bad capture", cat({bad_capture, good}), 0, OggErrorKind::BadCapturePattern, 0},
        {"version 1", cat({bad_version, good}), 0, OggErrorKind::UnsupportedVersion, 1},
        {"continued first page", continued_first, 0, OggErrorKind::ContinuationMismatch, 1},
        {"continuation owed but not flagged", cat({open_packet, not_continued}), 0,
         OggErrorKind::ContinuationMismatch, 0},
        {"body byte flipped", cat({bad_crc, good}), 0, OggErrorKind::CrcMismatch, 0},
        {"crc field changed", crc_field, 0, OggErrorKind::CrcMismatch, 0},
        {"version checked before crc", version_and_crc, 0, OggErrorKind::UnsupportedVersion, 1},
        {"continuation checked before crc", continued_and_crc, 0,
         OggErrorKind::ContinuationMismatch, 1},
        {"packets before the bad page still come", cat({good, good, bad_crc, good}), 2,
         OggErrorKind::CrcMismatch, 0},
        {"another stream's continuation is not checked", cat({good, other_continued, good}), 2,
         std::nullopt, 0},
        {"another stream's page is checked", cat({good, other_bad_crc, good}), 1,
         OggErrorKind::CrcMismatch, 0},
        {"another stream's page between an open packet and its end",
         cat({open_packet, other_continued, page(kContinued, 5, {3}, filled(3, 2))}), 1, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        OggPageReader r;
        ogg_reader_push(r, c.input);
        auto all = read_all(r);
        EXPECT_EQ(all.packets.size(), c.packets) << c.name;
        ASSERT_EQ(all.error.has_value(), c.error.has_value()) << c.name;
        if (!c.error) continue;
        EXPECT_EQ(all.error->kind, *c.error) << c.name;
        // Outside CRC errors `value` is compared too. It is the version for UnsupportedVersion and
        // the page's continuation bit for ContinuationMismatch: 1 when flagged with nothing open,
        // 0 when an open packet is owed. A CRC error only has to carry two values that differ.
        if (*c.error != OggErrorKind::CrcMismatch) {
            EXPECT_EQ(all.error->value, c.value) << c.name;
        } else {
            EXPECT_NE(all.error->value, all.error->other) << c.name;
        }
        // Sticky: more good pages change nothing, and are not kept.
        ogg_reader_push(r, cat({good, good}));
        auto again = read_all(r);
        EXPECT_TRUE(again.packets.empty()) << c.name;
        ASSERT_TRUE(again.error) << c.name;
        EXPECT_EQ(*again.error, *all.error) << c.name;
        // After an error the reader also drops what it was given, keeping neither unread input nor
        // a half-built packet.
        EXPECT_EQ(r.input.size(), 0u) << c.name;
        EXPECT_TRUE(r.partial.empty()) << c.name;
    }
}

// Page a ends packets of 100 and 20 bytes at granule 1, the middle page has no segments at all,
// and page b ends one 7-byte packet at granule 3.
TEST(OggPageReader, IncompletePagesWaitAndEmptyPagesAreConsumed) {
    Bytes a = packets_page(0x02, 1, {filled(100, 1), filled(20, 2)});
    Bytes empty = page(0x00, 2, {}, {});
    Bytes b = packets_page(0x00, 3, {filled(7, 3)});
    Bytes all = cat({a, empty, b});
    OggPageReader r;
    size_t packets = 0;
    // One byte at a time: a packet appears exactly when its page is whole.
    for (size_t i = 0; i < all.size(); ++i) {
        ogg_reader_push(r, {all.data() + i, 1});
        auto got = read_all(r);
        ASSERT_FALSE(got.error) << i;
        if (i + 1 == a.size()) {
            ASSERT_EQ(got.packets.size(), 2u);
            // `completed` is 2 here, the number of packets ending on page a; the next test gets 2
            // again for a page that finishes two packets.
            EXPECT_EQ(got.packets[0].completed, 2u);
            EXPECT_EQ(payload(got.packets[1]), filled(20, 2));
        } else if (i + 1 == all.size()) {
            ASSERT_EQ(got.packets.size(), 1u);
            EXPECT_EQ(got.packets[0].granule, 3u);
        } else {
            EXPECT_TRUE(got.packets.empty()) << i;
        }
        packets += got.packets.size();
    }
    EXPECT_EQ(packets, 3u);
    // The segmentless page yields nothing, yet it is consumed, since no input is left over.
    EXPECT_EQ(r.input.size(), 0u);
}

// whole is 805 bytes: 510 on the first page, 255 on the second, and the last 40 on the third,
// which then holds a 9-byte packet of its own. The first two pages carry granule all ones, since
// no packet ends on them. The finished packet takes 960 from the page where it ends.
TEST(OggPageReader, PacketSpanningThreePagesComesOnceWithTheLastGranule) {
    Bytes whole = filled(255 * 2 + 255 + 40, 5);
    Bytes first = page(0x02, ~uint64_t(0), {255, 255}, Bytes(whole.begin(), whole.begin() + 510));
    Bytes second = page(kContinued, ~uint64_t(0), {255}, Bytes(whole.begin() + 510, whole.begin() + 765));
    Bytes tail(whole.begin() + 765, whole.end());
    Bytes third_body = tail;
    Bytes next = filled(9, 8);
    third_body.insert(third_body.end(), next.begin(), next.end());
    Bytes third = page(kContinued, 960, {40, 9}, third_body);
    OggPageReader r;
    ogg_reader_push(r, cat({first, second}));
    // Two pages holding only parts of one packet release nothing and raise no error.
    auto partial = read_all(r);
    EXPECT_TRUE(partial.packets.empty());
    EXPECT_FALSE(partial.error);
    ogg_reader_push(r, third);
    auto got = read_all(r);
    ASSERT_EQ(got.packets.size(), 2u);
    EXPECT_EQ(payload(got.packets[0]), whole);
    EXPECT_EQ(got.packets[0].granule, 960u);
    EXPECT_EQ(got.packets[0].completed, 2u);
    EXPECT_EQ(payload(got.packets[1]), next);
    // Once the long packet ends, no continuation is owed any more.
    EXPECT_FALSE(r.continuation);
}

// The reader follows the first page's serial: other streams' pages are
// passed over, but for their first pages, whose whole packets come marked
// with their serial; once told to follow another serial, that one's pages
// are read and a packet the old one left open is dropped.
TEST(OggPageReader, FollowsOneSerialAndHandsOutOtherFirstPages) {
    // kOther's first page ends a 20-byte packet and opens a 255-byte one; ours_open ends a 4-byte
    // packet and opens another.
    constexpr uint32_t kOther = 0x99;
    Bytes ours_first = packets_page(0x02, 0, {filled(10, 1)});
    Bytes other_body = filled(20 + 255, 2);
    Bytes other_first = page(0x02, 0, {20, 255}, other_body, 0, kOther);  // one whole, one open
    Bytes other_next = packets_page(0x00, 7, {filled(5, 3)}, kOther);
    Bytes ours_open = page(0x00, 0, {4, 255}, filled(4 + 255, 4));
    Bytes other_last = packets_page(0x04, 9, {filled(6, 5)}, kOther);
    OggPageReader r;
    ogg_reader_push(r, cat({ours_first, other_first, other_next, ours_open}));
    auto got = read_all(r);
    EXPECT_FALSE(got.error);
    // The three packets are our first-page packet, the whole packet from kOther's first page, and
    // our 4-byte packet. kOther's second page and its open packet are passed over.
    ASSERT_EQ(got.packets.size(), 3u);
    EXPECT_EQ(got.packets[0].serial, kSerial);
    EXPECT_TRUE(got.packets[0].first_page);
    EXPECT_EQ(got.packets[1].serial, kOther);
    EXPECT_TRUE(got.packets[1].first_page);
    EXPECT_EQ(payload(got.packets[1]), Bytes(other_body.begin(), other_body.begin() + 20));
    EXPECT_EQ(payload(got.packets[2]), filled(4, 4));
    EXPECT_FALSE(got.packets[2].first_page);
    ASSERT_EQ(r.serial, kSerial);
    // Our 255-byte packet is still open, so the next page on our serial owes a continuation.
    EXPECT_TRUE(r.continuation);

    // Switching serial drops the open packet and the owed continuation, so kOther's next page,
    // flagged only as last, reads without a continuation mismatch.
    ogg_reader_follow(r, kOther);
    EXPECT_FALSE(r.continuation);
    EXPECT_TRUE(r.partial.empty());
    // The second page is on the old serial and is not a first page, so it is now passed over.
    ogg_reader_push(r, cat({other_last, packets_page(0x00, 3, {filled(8, 6)})}));
    got = read_all(r);
    EXPECT_FALSE(got.error);
    ASSERT_EQ(got.packets.size(), 1u);
    EXPECT_EQ(payload(got.packets[0]), filled(6, 5));
    EXPECT_TRUE(got.packets[0].last_page);
    EXPECT_EQ(got.packets[0].granule, 9u);
}

// The TOC byte's top five bits pick the configuration and frame length; its low two bits pick the
// frame-count code: one frame, two equal, two sized, or a count byte whose low six bits give M. An
// empty packet has no TOC and yields 0.
TEST(OpusPacketDuration, TocConfigurationsAndFrameCounts) {
    struct Case {
        Bytes packet;
        uint64_t samples;
    } cases[] = {
        {{}, 0},
        {{0 << 3 | 0}, 480},            // SILK 10 ms
        {{1 << 3 | 0}, 960},            // SILK 20 ms
        {{2 << 3 | 0}, 1920},           // SILK 40 ms
        {{11 << 3 | 0}, 2880},          // SILK 60 ms
        {{12 << 3 | 0}, 480},           // hybrid 10 ms
        {{13 << 3 | 0}, 960},           // hybrid 20 ms
        {{16 << 3 | 0}, 120},           // CELT 2.5 ms
        {{31 << 3 | 0}, 960},           // CELT 20 ms
        {{31 << 3 | 1, 0}, 1920},       // two equal frames
        {{1 << 3 | 2, 0}, 1920},        // two frames, first of length 0
        {{1 << 3 | 2}, 0},              // code 2 needs a length byte
        {{1 << 3 | 3, 0x83}, 2880},     // VBR, M = 3
        {{1 << 3 | 3, 0x00}, 960},      // M = 0 counts as one
        {{16 << 3 | 3, 0x3F}, 120 * 63},
        {{1 << 3 | 3}, 0},              // code 3 needs its count byte
        {{'O', 'p'}, 46080},            // OpusTags read as a TOC byte
    };
    // The last case traced: 'O' is 0x4F, configuration 9 (a 20 ms SILK frame, 960 samples) with
    // code 3; 'p' is 0x70, so M = 0x70 & 0x3F = 48, and 48 × 960 = 46080. Likewise 0x3F with 2.5
    // ms CELT frames gives 63 × 120.
    for (const auto& c : cases)
        EXPECT_EQ(opus_packet_duration(c.packet), c.samples) << vt::hex(c.packet);
}

// Identification needs the whole fixed header: 19 bytes for OpusHead and 30 for the Vorbis
// identification header, and one byte less is refused. A Vorbis rate of 0 and the other header
// types are refused too.
TEST(OggCodecs, IdentificationHeaders) {
    Bytes opus = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 6, 0x38, 1, 0x44, 0xAC, 0, 0, 0, 0, 0};
    Bytes vorbis = {1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 2, 0x22, 0x56, 0, 0};
    vorbis.resize(30, 0);
    Bytes vorbis_rate0 = vorbis;
    vorbis_rate0[12] = vorbis_rate0[13] = 0;
    struct Case {
        const char* name;
        Bytes header;
        std::optional<CodecId> codec;
        uint32_t rate;
        uint16_t channels;
    } cases[] = {
        {"OpusHead", opus, CodecId::Opus, 48000, 6},
        {"OpusHead with mapping table", cat({opus, {0, 1, 2, 3, 4, 5, 6, 7}}), CodecId::Opus, 48000, 6},
        {"OpusHead 18 bytes", Bytes(opus.begin(), opus.end() - 1), std::nullopt, 0, 0},
        {"Vorbis 22050 Hz", vorbis, CodecId::Vorbis, 22050, 2},
        {"Vorbis 29 bytes", Bytes(vorbis.begin(), vorbis.end() - 1), std::nullopt, 0, 0},
        {"Vorbis rate 0", vorbis_rate0, std::nullopt, 0, 0},
        {"Vorbis comment header", cat({{3, 'v', 'o', 'r', 'b', 'i', 's'}, Bytes(30)}), std::nullopt, 0, 0},
        {"OpusTags", cat({{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'}, Bytes(20)}), std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        auto info = ogg_identify(c.header);
        ASSERT_EQ(info.has_value(), c.codec.has_value()) << c.name;
        if (!info) continue;
        EXPECT_EQ(info->codec, *c.codec) << c.name;
        EXPECT_EQ(info->kind, MediaKind::Audio);
        // A freshly identified stream has track id 0, and its codec config is the entire header,
        // mapping table included.
        EXPECT_EQ(info->track_id, 0u);
        EXPECT_EQ(info->sample_rate, c.rate) << c.name;
        // The time base is 1 / sample rate. Both Opus cases expect 48000.
        EXPECT_EQ(info->time_base, (TimeBase{1, c.rate})) << c.name;
        EXPECT_EQ(info->channels, c.channels) << c.name;
        EXPECT_EQ(Bytes(info->codec_config.span().begin(), info->codec_config.span().end()), c.header);
    }
    // Each codec appears once in the table, each magic names one codec.
    for (const auto& row : kOggCodecs) {
        // The 40 zero bytes only pad past the magic. Unlike ogg_identify, which refuses a Vorbis
        // header with rate 0, this lookup must still name the row's codec.
        Bytes header = cat({Bytes(row.magic.begin(), row.magic.end()), Bytes(40)});
        EXPECT_EQ(ogg_codec_for_header(header)->codec, row.codec);
    }
}

// The parts of a demuxed packet that the demuxer tests compare.
struct Polled {
    Bytes payload;
    int64_t pts;
    uint64_t duration;
};

// Drains every ready packet and checks what holds for all Ogg packets: pts equals dts, each is a
// keyframe, and none is marked discard.
std::vector<Polled> poll_all(OggDemuxer& d) {
    std::vector<Polled> out;
    while (auto p = ogg_demuxer_poll_packet(d)) {
        EXPECT_EQ(p->pts, p->dts);
        EXPECT_TRUE(p->keyframe);
        EXPECT_FALSE(p->discard);
        out.push_back({Bytes(p->payload.span().begin(), p->payload.span().end()), p->pts, p->duration});
    }
    return out;
}

// The 19-byte OpusHead shared by the demuxer tests. OggDemuxerStreams derives variants by setting
// byte 9, byte 12, or byte 18 with a mapping table appended.
const Bytes kOpusHead = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0};

// Each packet's pts is its page's granule minus the durations of the packets after it on that
// page. So the first 20 ms frame gets 48000 − 2 × 960 = 46080, and the lone 60 ms packet gets
// 53760. OpusTags and the repeated OpusHead are timed like audio, their first two bytes giving
// 46080.
TEST(OggDemuxerOpus, PagesAreTimedBackFromTheirGranule) {
    Bytes tags = cat({{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'}, Bytes(16)});
    Bytes f20 = {1 << 3, 0xAA, 0xBB};      // SILK 20 ms
    Bytes f60 = {3 << 3 | 1, 0xCC};        // two 60 ms SILK frames
    OggDemuxer d;
    Bytes junk = filled(12, 1);            // dropped: not an identification header
    // The leading page is flagged first, but its packet is no identification header, so it is
    // dropped; the OpusHead after it starts the stream.
    ogg_demuxer_push_bytes(d, cat({packets_page(0x02, 0, {junk}), packets_page(0, 0, {kOpusHead}),
                                   packets_page(0, 0, {tags}),
                                   packets_page(0, 48000, {f20, f20, f20}),
                                   packets_page(0, 48000 + 5760, {f60}), packets_page(0, 1, {kOpusHead})}));
    auto got = poll_all(d);
    ASSERT_EQ(d.streams.size(), 1u);
    EXPECT_EQ(d.streams[0].codec, CodecId::Opus);
    ASSERT_EQ(got.size(), 6u);
    struct Want {
        int64_t pts;
        uint64_t duration;
    } want[] = {{0, 46080}, {46080, 960}, {47040, 960}, {48000, 960}, {53760, 5760}, {1, 46080}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i].pts, want[i].pts) << i;
        EXPECT_EQ(got[i].duration, want[i].duration) << i;
    }
    EXPECT_EQ(got[0].payload, tags);
    EXPECT_EQ(got[5].payload, kOpusHead);  // a second header is an ordinary packet
    // Nothing is left waiting once every page is whole.
    EXPECT_TRUE(d.pending.empty());
}

// p1 has granule 1920 and ends two 20 ms packets, which count back to 960 and 1920. Its third
// segment opens the 301-byte packet, which p2 finishes with 46 bytes and its own granule 2880.
TEST(OggDemuxerOpus, PacketsBeforeTheirPageIsWholeWait) {
    // A page whose last packet continues on the next page: the packets that
    // end on the first page are released as soon as it is read, the long
    // one with the next page.
    Bytes f20 = {1 << 3, 1};
    Bytes big = cat({{1 << 3}, filled(300, 4)});
    Bytes p1 = page(0, 960 * 2, {2, 2, 255}, cat({f20, f20, Bytes(big.begin(), big.begin() + 255)}));
    Bytes p2 = page(kContinued, 960 * 3, {46}, Bytes(big.begin() + 255, big.end()));
    OggDemuxer d;
    ogg_demuxer_push_bytes(d, cat({packets_page(0x02, 0, {kOpusHead}), p1}));
    auto first = poll_all(d);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].pts, 960);
    EXPECT_EQ(first[1].pts, 1920);
    ogg_demuxer_push_bytes(d, p2);
    auto second = poll_all(d);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].payload, big);
    EXPECT_EQ(second[0].pts, 2880);
}

// A Vorbis packet takes the granule of the page it ends on, with duration 0. The comment and setup
// headers come out as packets on granule 0; the identification header does not.
TEST(OggDemuxerVorbis, PacketsEndingOnOnePageShareItsGranule) {
    Bytes id = {1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 1, 0x44, 0xAC, 0, 0};
    id.resize(30, 0);
    Bytes rate0 = id;
    rate0[12] = rate0[13] = 0;
    Bytes comment = cat({{3, 'v', 'o', 'r', 'b', 'i', 's'}, Bytes(10)});
    Bytes setup = cat({{5, 'v', 'o', 'r', 'b', 'i', 's'}, filled(600, 3)});
    OggDemuxer d;
    // An identification header with rate 0 is refused, so no stream starts and its page yields
    // nothing.
    ogg_demuxer_push_bytes(d, packets_page(0x02, 0, {rate0}));
    EXPECT_TRUE(poll_all(d).empty());
    EXPECT_TRUE(d.streams.empty());
    ogg_demuxer_push_bytes(d, cat({packets_page(0, 0, {id}), packets_page(0, 0, {comment, setup}),
                                   packets_page(0, 4410, {{0}, {2}, {4}})}));
    auto got = poll_all(d);
    ASSERT_EQ(d.streams.size(), 1u);
    EXPECT_EQ(d.streams[0].codec, CodecId::Vorbis);
    EXPECT_EQ(d.streams[0].sample_rate, 44100u);
    EXPECT_EQ(d.streams[0].time_base, (TimeBase{1, 44100}));
    ASSERT_EQ(got.size(), 5u);
    const int64_t pts[] = {0, 0, 4410, 4410, 4410};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].pts, pts[i]) << i;
        EXPECT_EQ(got[i].duration, 0u) << i;
    }
    EXPECT_EQ(got[1].payload, setup);
}

// Each push writes one page at once: 27 header bytes, one lacing byte and the payload, giving the
// 19 + 2 payload sizes checked below. The pts goes into the 64-bit granule field, so −1 becomes
// all ones, and discard marks the page end-of-stream (0x04).
TEST(OggMuxer, PtsIsTheGranuleAndDiscardTheLastPageFlag) {
    OggMuxer m = ogg_muxer_create(9);
    Packet a;
    a.payload = SharedBytes::copy(kOpusHead);
    Packet b;
    b.payload = SharedBytes::copy(Bytes{8, 1});
    b.pts = -1;
    b.discard = true;
    b.track_id = 4;
    ASSERT_FALSE(ogg_muxer_push_packet(m, a));
    ASSERT_FALSE(ogg_muxer_push_packet(m, b));
    auto out = m.output.unread();
    ASSERT_EQ(out.size(), 27 + 1 + 19 + 27 + 1 + 2u);
    EXPECT_EQ(out[5], 0x02);
    const uint8_t* second = out.data() + 27 + 1 + 19;
    EXPECT_EQ(second[5], 0x04);
    EXPECT_EQ(vt::hex(second + 6, 8), "ffffffffffffffff");
    // Byte 18 is the sequence number's low byte: the second page is number 1.
    EXPECT_EQ(second[18], 1);
}

}  // namespace

namespace {

// The last page may end the stream before its packets end (end trimming):
// those packets are counted forward from the previous page, none past the
// page's granule. Counted back from the granule instead, every packet of a
// real file's last page came out early, and a re-mux wrote granules behind
// the sample count that decoders trim differently.
TEST(OggDemuxerOpus, TrimmedLastPageCountsForward) {
    using namespace vorla;
    // A 20 ms SILK packet: 960 samples.
    Bytes f20 = {1 << 3, 7};
    Bytes tags = cat({{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'}, Bytes(8)});
    struct Case {
        const char* name;
        std::vector<Bytes> pages;  // after OpusHead and OpusTags
        std::vector<int64_t> pts;
    } cases[] = {
        {"trimmed into the last packet",
         {packets_page(0, 960, {f20}), packets_page(0x04, 960 + 2000, {f20, f20, f20})},
         {960, 1920, 2880, 2960}},
        {"trimmed over two packets",
         {packets_page(0, 960, {f20}), packets_page(0x04, 960 + 1000, {f20, f20, f20})},
         {960, 1920, 1960, 1960}},
        {"one page, first and last", {packets_page(0x04, 2000, {f20, f20, f20})}, {960, 1920, 2000}},
        {"last page not trimmed counts back",
         {packets_page(0, 960, {f20}), packets_page(0x04, 5000, {f20, f20, f20})},
         {960, 3080, 4040, 5000}},
        {"trim on a page not flagged last is not guessed",
         {packets_page(0, 960, {f20}), packets_page(0, 960 + 2000, {f20, f20, f20})},
         {960, 1040, 2000, 2960}},
    };
    // Each case pushes OpusHead and OpusTags first, then its pages one at a time. got[0] is
    // therefore the tags packet, and the comparisons below are offset by one.
    for (const auto& c : cases) {
        OggDemuxer d;
        ogg_demuxer_push_bytes(d, cat({packets_page(0x02, 0, {kOpusHead}), packets_page(0, 0, {tags})}));
        // Traced for the first case: the previous page ends at 960, so counting forward gives
        // 1920, 2880 and 3840, the last capped at the granule 2960. Without the last flag the same
        // page counts back instead: 2960 − 2 × 960 = 1040.
        for (const auto& p : c.pages) ogg_demuxer_push_bytes(d, p);
        auto got = poll_all(d);
        ASSERT_EQ(got.size(), c.pts.size() + 1) << c.name;
        for (size_t i = 0; i < c.pts.size(); ++i) {
            EXPECT_EQ(got[i + 1].pts, c.pts[i]) << c.name << " " << i;
            // A packet cut by the trim still keeps its full 960-sample duration.
            EXPECT_EQ(got[i + 1].duration, 960u) << c.name << " " << i;
        }
    }
}

}  // namespace

namespace {

using namespace vorla;

// The same as cat, but for a vector of parts built at run time.
Bytes join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One logical stream among others, and links of a chain: only the first
// Opus or Vorbis stream's packets come out; a later link that decodes alike
// goes on (its headers passed over, its times from where the stream ended),
// one that differs ends the stream and what follows is dropped.
TEST(OggDemuxerStreams, OtherSerialsAndChains) {
    // kVideo's pages start with a Theora header, so that stream is never the one followed. kOther
    // serves as a second audio serial or as the next link of a chain.
    constexpr uint32_t kVideo = 0x7EEE, kOther = 0x2222;
    constexpr uint8_t kFirst = 0x02, kLast = 0x04;
    const Bytes theora = cat({{0x80, 't', 'h', 'e', 'o', 'r', 'a'}, filled(35, 1)});
    const Bytes theora_comment = cat({{0x81, 't', 'h', 'e', 'o', 'r', 'a'}, filled(20, 2)});
    const Bytes tags = cat({{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'}, Bytes(16)});
    Bytes mono = kOpusHead;
    // A channel count of one: a link with it decodes differently and ends the stream.
    mono[9] = 1;
    Bytes family1 = cat({kOpusHead, {1, 0, 1}});  // two channels, two streams, mapped 0 1
    family1[18] = 1;
    Bytes other_input_rate = kOpusHead;
    other_input_rate[12] = 0x44;  // 44100 Hz input: Opus still decodes at 48 kHz
    auto f = [](uint8_t id) { return Bytes{1 << 3, id}; };  // 960 samples

    // A link: identification page, header page, two audio pages, the last
    // one flagged; positions from `start`.
    auto opus_link = [&](uint32_t serial, const Bytes& head, uint8_t id, uint64_t start = 0,
                         bool last_flag = true) {
        // The two-packet page ends at start + 1920 and the last page at start + 2880, so a link
        // from 0 holds 2880 samples. last_flag false leaves the end-of-stream flag off.
        return join({packets_page(kFirst, 0, {head}, serial), packets_page(0, 0, {tags}, serial),
                     packets_page(0, start + 1920, {f(id), f(id + 1)}, serial),
                     packets_page(last_flag ? kLast : 0, start + 2880, {f(id + 2)}, serial)});
    };
    Bytes vorbis_id = {1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 2, 0x44, 0xAC, 0, 0};
    vorbis_id.resize(30, 0);
    vorbis_id[28] = 0xB8;  // block sizes 256 and 2048
    Bytes vorbis_22k = vorbis_id;
    vorbis_22k[12] = 0x22, vorbis_22k[13] = 0x56;
    Bytes vorbis_blocks = vorbis_id;
    vorbis_blocks[28] = 0xA8;
    const Bytes comment = cat({{3, 'v', 'o', 'r', 'b', 'i', 's'}, Bytes(10)});
    const Bytes setup = cat({{5, 'v', 'o', 'r', 'b', 'i', 's'}, filled(300, 3)});
    const Bytes other_setup = cat({{5, 'v', 'o', 'r', 'b', 'i', 's'}, filled(300, 4)});
    // Doubling keeps the low bit of the one-byte packet clear, which in Vorbis marks an audio
    // packet rather than a header.
    auto v = [](uint8_t id) { return Bytes{uint8_t(id * 2)}; };
    auto vorbis_link = [&](uint32_t serial, const Bytes& id_header, const Bytes& setup_header,
                           uint8_t id) {
        // The identification page and a page with comment and setup are followed by three one-byte
        // audio packets on pages with granules 4410 and 8820.
        return join({packets_page(kFirst, 0, {id_header}, serial),
                     packets_page(0, 0, {comment, setup_header}, serial),
                     packets_page(0, 4410, {v(id), v(id + 1)}, serial),
                     packets_page(kLast, 8820, {v(id + 2)}, serial)});
    };

    struct Want {
        Bytes payload;
        int64_t pts;
    };
    // Only the first link's OpusTags comes out, since a later link's headers are passed over.
    // link2 therefore starts with audio at 2880 + 960 = 3840, one frame past where the first link
    // ended.
    const std::vector<Want> link1 = {{tags, 0}, {f(1), 960}, {f(2), 1920}, {f(3), 2880}};
    auto then = [](std::vector<Want> a, const std::vector<Want>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Want> link2 = {{f(4), 3840}, {f(5), 4800}, {f(6), 5760}};
    const std::vector<Want> vorbis1 = {{comment, 0}, {setup, 0}, {v(1), 4410}, {v(2), 4410}, {v(3), 8820}};
    // The second Vorbis link continues from 8820, its own granules 4410 and 8820 added to it:
    // 13230 and 17640.
    const std::vector<Want> vorbis2 = {{v(4), 13230}, {v(5), 13230}, {v(6), 17640}};

    struct Case {
        const char* name;
        Bytes input;
        std::vector<Want> want;
        bool ends;  // the stream ended at a link that differs
    } cases[] = {
        {"video and its open packets passed over",
         join({packets_page(kFirst, 0, {theora}, kVideo), packets_page(kFirst, 0, {kOpusHead}),
               packets_page(0, 0, {theora_comment}, kVideo), packets_page(0, 0, {tags}),
               page(0, 5, {255}, filled(255, 9), 0, kVideo), packets_page(0, 1920, {f(1), f(2)}),
               page(kContinued, 6, {3}, filled(3, 9), 0, kVideo), packets_page(kLast, 2880, {f(3)})}),
         link1, false},
        {"second audio stream of the link passed over",
         join({packets_page(kFirst, 0, {kOpusHead}), packets_page(kFirst, 0, {kOpusHead}, kOther),
               packets_page(0, 0, {tags}), packets_page(0, 0, {tags}, kOther),
               packets_page(0, 960, {f(9)}, kOther), packets_page(0, 1920, {f(1), f(2)}),
               packets_page(kLast, 2880, {f(3)})}),
         link1, false},
        {"another stream's first page after our headers passed over",
         join({packets_page(kFirst, 0, {kOpusHead}), packets_page(0, 0, {tags}),
               packets_page(kFirst, 0, {mono}, kOther), packets_page(0, 0, {tags}, kOther),
               packets_page(0, 1920, {f(1), f(2)}), packets_page(0, 960, {f(9)}, kOther),
               packets_page(kLast, 2880, {f(3)})}),
         link1, false},
        {"chain on the same serial", cat({opus_link(kSerial, kOpusHead, 1), opus_link(kSerial, kOpusHead, 4)}),
         then(link1, link2), false},
        {"chain starting mid-stream is placed at the end",
         cat({opus_link(kSerial, kOpusHead, 1), opus_link(kOther, kOpusHead, 4, 48000)}),
         then(link1, link2), false},
        {"chain without a last-page flag",
         cat({opus_link(kSerial, kOpusHead, 1, 0, false), opus_link(kOther, kOpusHead, 4)}),
         then(link1, link2), false},
        {"chain after a trimmed end",
         join({packets_page(kFirst, 0, {kOpusHead}), packets_page(0, 0, {tags}),
               packets_page(kLast, 2000, {f(1), f(2), f(3)}), opus_link(kOther, kOpusHead, 4)}),
         {{tags, 0}, {f(1), 960}, {f(2), 1920}, {f(3), 2000}, {f(4), 2960}, {f(5), 3920}, {f(6), 4880}},
         false},
        {"chain whose link begins with video",
         join({opus_link(kSerial, kOpusHead, 1), packets_page(kFirst, 0, {theora}, kVideo),
               opus_link(kOther, kOpusHead, 4)}),
         then(link1, link2), false},
        {"chain with another input rate goes on",
         cat({opus_link(kSerial, kOpusHead, 1), opus_link(kOther, other_input_rate, 4)}),
         then(link1, link2), false},
        {"chain with other channels ends",
         join({opus_link(kSerial, kOpusHead, 1), opus_link(kOther, mono, 4), opus_link(kOther, kOpusHead, 7)}),
         link1, true},
        {"chain with another channel mapping ends",
         cat({opus_link(kSerial, kOpusHead, 1), opus_link(kOther, family1, 4)}), link1, true},
        {"chain with another codec ends",
         cat({opus_link(kSerial, kOpusHead, 1), vorbis_link(kOther, vorbis_id, setup, 4)}), link1, true},
        {"our serial turning into video ends",
         cat({opus_link(kSerial, kOpusHead, 1), packets_page(kFirst, 0, {theora})}), link1, true},
        {"vorbis chain with the same setup",
         cat({vorbis_link(kSerial, vorbis_id, setup, 1), vorbis_link(kOther, vorbis_id, setup, 4)}),
         then(vorbis1, vorbis2), false},
        {"vorbis chain with another setup ends",
         cat({vorbis_link(kSerial, vorbis_id, setup, 1), vorbis_link(kOther, vorbis_id, other_setup, 4)}),
         vorbis1, true},
        {"vorbis chain with another rate ends",
         cat({vorbis_link(kSerial, vorbis_id, setup, 1), vorbis_link(kOther, vorbis_22k, setup, 4)}),
         vorbis1, true},
        {"vorbis chain with other block sizes ends",
         cat({vorbis_link(kSerial, vorbis_id, setup, 1), vorbis_link(kOther, vorbis_blocks, setup, 4)}),
         vorbis1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case also runs under each of vt::chunkings()'s ways of splitting the input,
        // polling after each piece, so results must not depend on where pushes cut pages.
        for (const auto& chunking : vt::chunkings()) {
            OggDemuxer d;
            std::vector<Polled> got;
            size_t off = 0;
            for (size_t n : chunking.sizes(c.input.size())) {
                ogg_demuxer_push_bytes(d, {c.input.data() + off, n});
                off += n;
                for (auto& p : poll_all(d)) got.push_back(std::move(p));
            }
            // Even when a later link differs, no second stream is created.
            ASSERT_EQ(d.streams.size(), 1u) << chunking.name;
            ASSERT_EQ(got.size(), c.want.size()) << chunking.name;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].payload, c.want[i].payload) << chunking.name << " " << i;
                EXPECT_EQ(got[i].pts, c.want[i].pts) << chunking.name << " " << i;
            }
            EXPECT_EQ(d.ended, c.ends) << chunking.name;
            if (c.ends) {
                // After the stream has ended, pushing the whole input again yields no packets and
                // keeps no bytes.
                ogg_demuxer_push_bytes(d, c.input);
                EXPECT_TRUE(poll_all(d).empty());
                EXPECT_EQ(d.reader.input.size(), 0u);
            }
        }
    }
}

}  // namespace
