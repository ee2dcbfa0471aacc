// Shared base helpers and the C record conversions.
#include "base/crc32.h"
#include "base/output_buffer.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/bit_reader.h"
#include "base/byte_queue.h"
#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "base/saturating.h"
#include "ffi/guard.h"
#include "ffi/records.h"

using namespace vorla;

TEST(ByteReader, ReadsBothOrdersAndFaultsPastTheEnd) {
    const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    ByteReader r(b, sizeof b);
    EXPECT_EQ(r.u16be(), 0x0102);
    EXPECT_EQ(r.u16le(), 0x0403);
    EXPECT_EQ(r.u32be(), 0x05060708u);
    EXPECT_FALSE(r.has(2));
    EXPECT_THROW(r.u16be(), Fault);
    EXPECT_EQ(r.pos(), 8u);  // a failed read moves nothing
    EXPECT_EQ(r.u8(), 0x09);
    EXPECT_THROW(r.skip(1), Fault);
}

TEST(ByteReader, VariableWidthBigEndian) {
    const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    struct Case {
        size_t n;
        uint64_t value;
    } cases[] = {{0, 0}, {1, 0x01}, {3, 0x010203}, {5, 0x0102030405}, {8, 0x0102030405060708}};
    for (const Case& c : cases) {
        ByteReader r(b, sizeof b);
        EXPECT_EQ(r.uNbe(c.n), c.value) << c.n;
        EXPECT_EQ(r.pos(), c.n);
    }
    ByteReader wide(b, sizeof b);
    EXPECT_THROW(wide.uNbe(9), Fault);  // wider than 64 bits, though the bytes are there
    EXPECT_EQ(wide.pos(), 0u);
    ByteReader short_input(b, 2);
    EXPECT_THROW(short_input.uNbe(3), Fault);
    EXPECT_EQ(short_input.pos(), 0u);
}

TEST(ByteWriter, WritesAndPatches) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.u32be(0);
    w.fourcc("moov");
    w.u16le(0x0102);
    w.u24be(0x0A0B0C);
    w.patch_u32be(0, uint32_t(out.size()));
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 13, 'm', 'o', 'o', 'v', 2, 1, 0x0A, 0x0B, 0x0C}));
    EXPECT_THROW(w.patch_u32be(11, 1), Fault);
}

TEST(ByteQueue, ConsumesThroughAnOffsetAndKeepsPositions) {
    ByteQueue q;
    std::vector<uint8_t> chunk(100);
    for (int i = 0; i < 100; ++i) chunk[i] = uint8_t(i);
    q.append(chunk);
    q.consume(30);
    EXPECT_EQ(q.size(), 70u);
    EXPECT_EQ(q.read(0, 1)[0], 30);
    q.append(chunk);
    EXPECT_EQ(q.size(), 170u);
    EXPECT_EQ(q.read(0, 1)[0], 30);
    EXPECT_EQ(q.read(70, 1)[0], 0);
    EXPECT_EQ(q.consumed_total(), 30u);
    q.consume(170);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.consumed_total(), 200u);
    EXPECT_THROW(q.consume(1), Fault);
    EXPECT_THROW(q.read(0, 1), Fault);
}

// Input of a known pattern, so that every byte names its stream position.
uint8_t pattern(uint64_t at) { return uint8_t(at * 7 + at / 251); }

std::vector<uint8_t> pattern_bytes(uint64_t from, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = pattern(from + i);
    return out;
}

// Ranges that lie in one segment and ranges that cross one or several
// segment ends read, share, slice and copy out the same bytes; only a
// range inside one segment is one piece.
TEST(ByteQueue, RangesAcrossSegmentsReadAsTheyWerePushed) {
    constexpr size_t kSeg = ByteQueue::kSegment;
    ByteQueue q;
    for (size_t pushed = 0; pushed < 1000 + 3 * kSeg + 77; pushed += 4099)
        q.append(pattern_bytes(pushed, std::min<size_t>(4099, 1000 + 3 * kSeg + 77 - pushed)));
    q.consume(1000);  // positions no longer start at a segment's start
    struct Range {
        const char* name;
        size_t offset, len;
        size_t pieces;
    };
    const size_t to_end = kSeg - 1000;  // bytes left in the first segment
    const Range ranges[] = {
        {"inside the first segment", 10, 100, 1},
        {"up to a segment's end", 0, to_end, 1},
        {"from a segment's start", to_end, 300, 1},
        {"across one end", to_end - 5, 10, 2},
        {"across two ends", to_end - 5, kSeg + 10, 3},
        {"everything", 0, 3 * kSeg + 77, 4},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> want = pattern_bytes(1000 + r.offset, r.len);
        std::span<const uint8_t> got = q.read(r.offset, r.len);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
        std::vector<uint8_t> copied(r.len);
        q.copy_to(r.offset, r.len, copied.data());
        EXPECT_EQ(copied, want);
        QueuedBytes shared = q.share(r.offset, r.len);
        EXPECT_EQ(shared.size(), r.len);
        EXPECT_EQ(shared.pieces(), r.pieces);
        EXPECT_EQ(shared.contiguous(), r.pieces == 1);
        SharedBytes one = shared.to_shared();
        EXPECT_TRUE(std::equal(one.span().begin(), one.span().end(), want.begin(), want.end()));
        // A copy holds none of the queue's segments; a gathered block is
        // the caller's to take as it stands.
        EXPECT_TRUE(shared.copy() == one);
        uint8_t* taken = shared.to_shared().release_malloc();
        EXPECT_EQ(taken != nullptr, r.pieces > 1) << "gathered once";
        std::free(taken);
        for (size_t at : {size_t(0), r.len / 2, r.len - 1}) EXPECT_EQ(shared[at], want[at]) << at;
        // Slices of the view, inside one piece and across pieces.
        for (auto [from, n] : {std::pair<size_t, size_t>{0, r.len}, {1, r.len - 2}, {r.len / 2, r.len - r.len / 2}}) {
            QueuedBytes part = shared.slice(from, n);
            std::vector<uint8_t> out(n);
            part.copy_to(out.data());
            EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin() + std::ptrdiff_t(from))) << from;
        }
    }
    EXPECT_THROW(q.read(0, 3 * kSeg + 78), Fault);
    EXPECT_THROW(q.share(1, 3 * kSeg + 77), Fault);
}

// Bytes a view holds never move while more input arrives and what is
// consumed before them goes: holding more input never copies what is held,
// and the queue holds the segments of its input and no more.
TEST(ByteQueue, HeldBytesNeverMoveAndGrowthIsOneSegmentAtATime) {
    constexpr size_t kChunk = 64 << 10, kElement = 2235013;
    ByteQueue q;
    std::vector<std::pair<const uint8_t*, uint8_t>> marks;  // first byte of each chunk's view
    std::vector<QueuedBytes> views;
    for (size_t pushed = 0; pushed < kElement; pushed += kChunk) {
        const size_t n = std::min(kChunk, kElement - pushed);
        q.append(pattern_bytes(pushed, n));
        ASSERT_LE(q.held(), q.size() + ByteQueue::kSegment) << pushed;
        views.push_back(q.share(pushed, 1));
        marks.emplace_back(views.back().to_shared().data(), pattern(pushed));
    }
    for (size_t i = 0; i < views.size(); ++i) {
        EXPECT_EQ(views[i].to_shared().data(), marks[i].first) << i;
        EXPECT_EQ(*marks[i].first, marks[i].second) << i;
    }
    // The whole element, read once whole: gathered into the window, which
    // is let go at the next change.
    std::span<const uint8_t> all = q.read(0, kElement);
    EXPECT_EQ(all[kElement - 1], pattern(kElement - 1));
    q.consume(kElement);
    EXPECT_LE(q.held(), ByteQueue::kSegment);
    // Consumed segments views still hold stay theirs until they go.
    for (size_t i = 0; i < views.size(); ++i) EXPECT_EQ(*marks[i].first, marks[i].second) << i;
}

// Units of 1 MB pushed in 64 KiB chunks, polled as soon as they are whole
// or one unit late (views held until the next unit is in): after the first
// units the queue writes every unit into segments it made before, keeps no
// more idle than it needed at once, and clear() releases everything.
TEST(ByteQueue, SegmentsAreRecycledOnceTheirViewsAreGone) {
    constexpr size_t kUnit = 1 << 20, kChunk = 64 << 10, kPerUnit = kUnit / ByteQueue::kSegment;
    const std::vector<uint8_t> chunk(kChunk, 3);
    for (int late : {0, 1}) {
        SCOPED_TRACE(late ? "polled one unit late" : "polled at once");
        ByteQueue q;
        QueuedBytes held;
        size_t most = 0;
        uint64_t made_after_warmup = 0;
        for (int unit = 0; unit < 40; ++unit) {
            for (size_t n = 0; n < kUnit; n += kChunk) q.append(chunk);
            QueuedBytes view = q.share(0, kUnit);
            q.consume(kUnit);
            if (late)
                held = std::move(view);  // the previous unit's view goes
            else
                view = {};
            most = std::max(most, q.held() + q.spare_bytes());
            if (unit == 2) made_after_warmup = q.segments_made();
        }
        EXPECT_EQ(q.segments_made(), made_after_warmup) << "fresh segments in the steady state";
        EXPECT_LE(q.segments_made(), (late ? 3 : 1) * kPerUnit + 1);
        EXPECT_LE(most, ((late ? 2 : 1) * kPerUnit + 1) * ByteQueue::kSegment);
        held = {};
        q.clear();
        EXPECT_EQ(q.held() + q.spare_bytes(), 0u);
    }
    // A drained segment nobody shares stays the one appends go to.
    ByteQueue q;
    q.append(chunk);
    const uint8_t* at = q.read(0, 1).data();
    q.consume(kChunk);
    q.append(chunk);
    EXPECT_EQ(q.read(0, 1).data(), at);
}

TEST(BitReader, ExpGolombAndBounds) {
    // 1 | 010 | 011 | 00100 | 00101 -> ue 0, 1, 2, 3; se of 4 is -2
    const uint8_t b[] = {0b10100110, 0b01000010, 0b10000000};
    BitReader r(b);
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.ue(), 1u);
    EXPECT_EQ(r.ue(), 2u);
    EXPECT_EQ(r.ue(), 3u);
    EXPECT_EQ(r.se(), -2);
    EXPECT_THROW(r.bits(20), Fault);
    BitWriter w;
    w.bits(0b101, 3);
    w.bits(0x1F, 5);
    w.bits(1, 1);
    EXPECT_EQ(std::vector<uint8_t>(w.bytes().begin(), w.bytes().end()),
              (std::vector<uint8_t>{0b10111111, 0x80}));
}

TEST(Saturating, ClampsAndRescalesAtTheEdges) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(clamp_to_i64(uint64_t(kMax)), kMax);
    EXPECT_EQ(clamp_to_i64(uint64_t(kMax) + 1), kMax);
    EXPECT_EQ(clamp_to_i64(~uint64_t(0)), kMax);
    // Toward zero on both sides, 0 for a zero divisor, clamped past 64 bits.
    EXPECT_EQ(div_toward_zero_i64(7, 2), 3);
    EXPECT_EQ(div_toward_zero_i64(-7, 2), -3);
    EXPECT_EQ(div_toward_zero_i64(7, 0), 0);
    EXPECT_EQ(div_toward_zero_i64(__int128(kMax) * 3, 2), kMax);
    EXPECT_EQ(div_toward_zero_i64(__int128(kMin) * 3, 2), kMin);
    // 1001 ticks of 1/30000 in 1/90000, 1/3 of a 44.1 kHz frame, halves up.
    EXPECT_EQ(mul_div_nearest_u64(1001, 90000, 30000), 3003);
    EXPECT_EQ(mul_div_nearest_u64(1, 1, 3), 0);
    EXPECT_EQ(mul_div_nearest_u64(1, 1, 2), 1);
    EXPECT_EQ(mul_div_nearest_u64(~uint64_t(0), ~uint64_t(0), 1), kMax);
    EXPECT_EQ(mul_div_nearest_u64(5, 5, 0), 0);
}

TEST(SharedBytes, SharesAndCompares) {
    std::vector<uint8_t> v = {1, 2, 3};
    const uint8_t* raw = v.data();
    SharedBytes a = SharedBytes::adopt(std::move(v));
    EXPECT_EQ(a.data(), raw);  // adopted, not copied
    SharedBytes b = a;
    EXPECT_EQ(b.data(), a.data());
    SharedBytes c = SharedBytes::copy(raw, 3);
    EXPECT_NE(c.data(), a.data());
    EXPECT_EQ(c, a);
    EXPECT_EQ(SharedBytes().data(), nullptr);
    EXPECT_TRUE(SharedBytes::copy(nullptr, 0).empty());
}

TEST(SharedBytes, MallocBlockGrowsAndIsHandedBackByItsOnlyHolder) {
    MallocBytes m;
    std::vector<uint8_t> expect;
    for (int i = 0; i < 300; ++i) {
        const uint8_t part[3] = {uint8_t(i), uint8_t(i >> 8), 0xAB};
        m.append(part);
        expect.insert(expect.end(), part, part + 3);
    }
    ASSERT_EQ(std::vector<uint8_t>(m.data(), m.data() + m.size()), expect);
    const uint8_t* block = m.data();
    SharedBytes a = SharedBytes::adopt(std::move(m));
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(a.data(), block);  // adopted, not copied
    {
        SharedBytes other = a;
        EXPECT_EQ(other.release_malloc(), nullptr);  // shared: stays
        EXPECT_EQ(a.slice(1, 5).release_malloc(), nullptr);
    }
    EXPECT_EQ(SharedBytes::copy(expect).release_malloc(), nullptr);  // not malloc'd
    uint8_t* mine = a.release_malloc();
    EXPECT_EQ(mine, block);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(std::vector<uint8_t>(mine, mine + expect.size()), expect);
    std::free(mine);
}

// The poll hands a payload's malloc'd block over as it stands when the
// packet alone holds it, and copies it otherwise.
TEST(Records, PacketToCHandsOverOnlyABlockNobodyElseHolds) {
    struct Case {
        const char* name;
        bool keep_another;  // a second holder of the block
        size_t offset;      // the payload is a slice from here
        bool handed_over;
    } cases[] = {{"only holder", false, 0, true},
                 {"shared with another holder", true, 0, false},
                 {"slice past the block's start", false, 1, false}};
    for (const auto& c : cases) {
        MallocBytes m;
        const uint8_t bytes[] = {1, 2, 3, 4};
        m.append(bytes);
        const uint8_t* block = m.data();
        SharedBytes whole = SharedBytes::adopt(std::move(m));
        Packet p;
        p.payload = whole.slice(c.offset, sizeof bytes - c.offset);
        SharedBytes other = c.keep_another ? whole : SharedBytes();
        whole = SharedBytes();
        vorla_packet out{};
        packet_to_c(std::move(p), &out);
        EXPECT_EQ(out.data == block, c.handed_over) << c.name;
        ASSERT_EQ(out.len, sizeof bytes - c.offset) << c.name;
        EXPECT_EQ(std::memcmp(out.data, bytes + c.offset, out.len), 0) << c.name;
        vorla_packet_free(&out);
        if (c.keep_another) {
            EXPECT_EQ(other.data()[0], 1) << c.name;  // still held, still whole
        }
    }
}

TEST(Records, PacketRoundTripKeepsDurationBitsAndNormalisesFlags) {
    uint8_t payload[3] = {9, 8, 7};
    vorla_packet in{};
    in.track_id = 5;
    in.pts = -3;
    in.dts = -4;
    in.duration = -1;
    in.keyframe = 2;
    in.discard = 255;
    in.data = payload;
    in.len = 3;
    Packet p = packet_from_c(in);
    EXPECT_EQ(p.duration, UINT64_MAX);
    EXPECT_TRUE(p.keyframe);
    EXPECT_TRUE(p.discard);
    payload[0] = 0;  // the input was copied
    vorla_packet out{};
    packet_to_c(std::move(p), &out);
    EXPECT_EQ(out.duration, -1);
    EXPECT_EQ(out.keyframe, 1);
    EXPECT_EQ(out.discard, 1);
    EXPECT_EQ(out.pts, -3);
    ASSERT_EQ(out.len, 3u);
    EXPECT_EQ(out.data[0], 9);
    vorla_packet_free(&out);
}

TEST(Records, TrackConfigurationsRefuseCodecsOutsideTheTable) {
    struct Case {
        uint32_t codec;
        bool accepted;
    } cases[] = {{0, true}, {9, true}, {10, false}, {11, true}, {18, true},
                 {19, false}, {256, false}, {0xFFFFFFFF, false}};
    for (auto c : cases) {
        vorla_audio_track_config a{};
        a.codec = c.codec;
        vorla_video_track_config v{};
        v.codec = c.codec;
        EXPECT_EQ(audio_track_from_c(a).has_value(), c.accepted) << c.codec;
        EXPECT_EQ(video_track_from_c(v).has_value(), c.accepted) << c.codec;
    }
    vorla_audio_track_config a{};
    a.codec = 4;
    a.codec_config_len = 2;
    EXPECT_FALSE(audio_track_from_c(a).has_value());
    uint8_t asc[2] = {0x12, 0x10};
    a.codec_config = asc;
    a.sample_rate = 44100;
    a.channels = 2;
    a.time_base = {1, 44100};
    auto s = audio_track_from_c(a);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, MediaKind::Audio);
    EXPECT_EQ(s->codec_config.size(), 2u);
    EXPECT_EQ(s->time_base, (TimeBase{1, 44100}));
}

TEST(Records, StreamInfoOutZeroesTheOtherKindsFields) {
    StreamInfo v = StreamInfo::video(CodecId::Vp9, 3, {1, 1000}, 640, 480, SharedBytes::copy((const uint8_t*)"ab", 2));
    v.sample_rate = 5;  // never leaks into a video record
    vorla_stream_info out;
    stream_info_to_c(v, &out);
    EXPECT_EQ(out.is_video, 1);
    EXPECT_EQ(out.codec, 3u);
    EXPECT_EQ(out.sample_rate, 0u);
    EXPECT_EQ(out.width, 640u);
    ASSERT_EQ(out.codec_config_len, 2u);
    EXPECT_EQ(memcmp(out.codec_config, "ab", 2), 0);
    vorla_stream_info_free(&out);
    EXPECT_EQ(out.codec_config, nullptr);
}

TEST(Crc32, CheckValuesOfBothInitialValues) {
    const std::string s = "123456789";
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    EXPECT_EQ(vorla::crc32_msb(b, vorla::kCrc32MpegInit), 0x0376E6E7u);  // CRC-32/MPEG-2
    EXPECT_EQ(vorla::crc32_msb(b, vorla::kCrc32OggInit), 0x89A1897Fu);   // Ogg's CRC
    // Continuing over a split gives the same value.
    EXPECT_EQ(vorla::crc32_msb(b.subspan(4), vorla::crc32_msb(b.first(4), 0)), 0x89A1897Fu);
}

TEST(OutputBuffer, UnreadMarkReadAndKeptStorage) {
    vorla::OutputBuffer out;
    out.writer().u32be(0x01020304);
    EXPECT_EQ(out.unread_size(), 4u);
    out.mark_read();
    EXPECT_TRUE(out.empty());
    // A large unit's storage is kept for the next one instead of being
    // freed and mapped again, and doubling growth keeps it below twice the
    // largest unit; the buffer's end releases it.
    constexpr size_t kLarge = size_t(16) << 20;
    out.writer().zeros(kLarge);
    EXPECT_EQ(out.position(), 4u + kLarge);
    const uint8_t* storage = out.bytes().data();
    out.mark_read();
    EXPECT_TRUE(out.empty());
    EXPECT_GE(out.bytes().capacity(), kLarge);
    EXPECT_LE(out.bytes().capacity(), 2 * kLarge);
    out.writer().zeros(kLarge / 2);
    EXPECT_EQ(out.bytes().data(), storage);
    EXPECT_LE(out.bytes().capacity(), 2 * kLarge);
}

// take(): everything unread as one block of exactly its length, in order. A
// finished block with nothing before or behind it is handed over as it
// stands; anything else is copied once.
TEST(OutputBuffer, TakeHandsOverALoneBlockAndCopiesEverythingElse) {
    auto block_of = [](std::vector<uint8_t> bytes) {
        vorla::OutputBlock b(bytes.size());
        b.append(bytes);
        return b;
    };
    struct Case {
        const char* name;
        bool before, block, behind;  // bytes written before the block, the block, bytes behind it
    };
    for (Case c : {Case{"block_alone", false, true, false}, Case{"bytes_alone", true, false, false},
                   Case{"block_then_bytes", false, true, true}, Case{"bytes_then_block", true, true, false},
                   Case{"all_three", true, true, true}, Case{"nothing", false, false, false}}) {
        vorla::OutputBuffer out;
        std::vector<uint8_t> want;
        const uint8_t* block_data = nullptr;
        if (c.before) out.writer().u16be(0x0102), want.insert(want.end(), {1, 2});
        if (c.block) {
            vorla::OutputBlock b = block_of({3, 4, 5});
            block_data = b.bytes().data();
            out.append_block(std::move(b));
            want.insert(want.end(), {3, 4, 5});
        }
        if (c.behind) out.writer().u8(6), want.push_back(6);
        EXPECT_EQ(out.unread_size(), want.size()) << c.name;
        EXPECT_EQ(out.position(), want.size()) << c.name;
        vorla::OutputBlock taken = out.take();
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_EQ(out.position(), want.size()) << c.name;
        EXPECT_EQ(taken.size(), want.size()) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(taken.bytes().begin(), taken.bytes().end()), want) << c.name;
        if (c.block && !c.before && !c.behind) {
            EXPECT_EQ(taken.bytes().data(), block_data) << c.name << ": handed over without a copy";
        }
        // unread() answers the same bytes as one span.
        if (c.before) out.writer().u16be(0x0102);
        if (c.block) out.append_block(block_of({3, 4, 5}));
        if (c.behind) out.writer().u8(6);
        std::span<const uint8_t> all = out.unread();
        EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.end()), want) << c.name;
        out.reset();
        EXPECT_TRUE(out.empty()) << c.name;
        uint8_t* released = taken.release();
        EXPECT_EQ(released == nullptr, want.empty()) << c.name;
        std::free(released);
    }
}

// Held bytes stay invisible until released. Released with nothing unread
// they become a block of their own that take() hands over as it stands;
// otherwise they are appended behind the unread bytes. Either way the held
// tail keeps its storage for the next unit.
TEST(OutputBuffer, HeldTailReleasedBehindVisibleBytes) {
    struct Case {
        const char* name;
        bool read_first;  // the visible bytes are handed out before the release
    };
    for (Case c : {Case{"unread_before", false}, Case{"all_read_before", true}}) {
        vorla::OutputBuffer out;
        out.writer().u16be(0xAABB);
        out.held_writer().u32be(0x00000102);  // two skipped bytes, then 01 02
        EXPECT_EQ(out.unread_size(), 2u) << c.name;
        out.held()[1] = 0x77;  // patching held bytes is invisible
        std::vector<uint8_t> seen;
        if (c.read_first) {
            seen.assign(out.unread().begin(), out.unread().end());
            out.mark_read();
        }
        const uint8_t* held_data = out.held().data();
        out.release_held(2);
        EXPECT_EQ(out.held_size(), 0u) << c.name;
        EXPECT_EQ(out.position(), 4u) << c.name;
        const uint8_t* visible = out.unread().data();
        vorla::OutputBlock taken = out.take();
        seen.insert(seen.end(), taken.bytes().begin(), taken.bytes().end());
        EXPECT_EQ(seen, (std::vector<uint8_t>{0xAA, 0xBB, 0x01, 0x02})) << c.name;
        if (c.read_first) {
            EXPECT_EQ(taken.bytes().data(), visible) << c.name << ": handed over without a copy";
        }
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_EQ(out.position(), 4u) << c.name;
        out.held_writer().u8(9);
        EXPECT_EQ(out.held().data(), held_data) << c.name << ": the held storage is kept";
    }
}

// Out of memory ends the process with a one-line report naming the size that
// failed (2^62 bytes, which no allocator grants), through the large
// allocation points; a failure inside a small standard allocation names no
// size rather than a wrong one. Under AddressSanitizer its allocator reports
// the impossible request first, naming the same size.
TEST(OutOfMemoryDeathTest, ReportNamesTheSizeThatFailed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr size_t kHuge = size_t(1) << 62;
#if defined(__SANITIZE_ADDRESS__)
    const std::string sized = "allocation size 0x4000000000000000|allocating 4611686018427387904 bytes";
#else
    const std::string sized = "^vorla: out of memory allocating 4611686018427387904 bytes\n$";
#endif
    struct Case {
        const char* name;
        void (*body)();
        std::string report;
    } cases[] = {
        {"written output", [] {
             std::vector<uint8_t> out;
             ByteWriter(out).zeros(kHuge);
         }, sized},
        {"wide elements", [] {
             std::vector<uint32_t> v;
             reserve_or_abort(v, kHuge / 4);
         }, sized},
        {"unsized, under the guard", [] { run_guarded([] { throw std::bad_alloc(); }); },
         "^vorla: out of memory\n$"},
    };
    for (const auto& c : cases) EXPECT_DEATH(c.body(), c.report) << c.name;
}

// A capacity above 2^63 - 1 bytes is no shortage of memory but an impossible
// request: every allocation point raises a fault where it was asked for,
// which the guard answers like any other (real shortages still end the
// process, above).
TEST(Fault, CapacityAboveTheLargestSignedSizeIsAFault) {
    constexpr size_t kOver = (size_t(1) << 63) + 8;
    struct Case {
        const char* name;
        void (*body)();
    } cases[] = {
        {"reserve", [] {
             std::vector<uint8_t> v;
             reserve_or_abort(v, kOver);
         }},
        {"reserve of wide elements", [] {
             std::vector<uint32_t> v;
             reserve_or_abort(v, (size_t(1) << 61) + 2);
         }},
        {"growth past the end of the address space", [] {
             std::vector<uint8_t> v(4);
             grow_or_abort(v, SIZE_MAX - 2);
         }},
        {"written output", [] {
             std::vector<uint8_t> out;
             ByteWriter(out).zeros(kOver);
         }},
        {"malloc", [] { std::free(checked_malloc(kOver)); }},
        {"malloc block", [] {
             MallocBytes b;
             b.reserve(kOver);
         }},
        {"malloc block growth", [] {
             static const uint8_t bytes[8] = {};
             MallocBytes b;
             b.append(bytes);
             b.append({bytes, SIZE_MAX - 2});
         }},
        {"copy of an input", [] {
             static const uint8_t bytes[8] = {};
             SharedBytes::copy(input_span(bytes, kOver));
         }},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(guarded(kContainer, nullptr, [&] {
                      c.body();
                      return kOk;
                  }),
                  kContainer.fault)
            << c.name;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(": capacity above 2^63 - 1 bytes"), std::string::npos) << c.name << ": " << err;
    }
}

// Every fault report names a source position: a fault its own, an
// exception of the standard library (which carries none) the guard's call
// site.
TEST(Fault, EveryReportNamesASourcePosition) {
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    } cases[] = {
        {"fault", [] { raise_fault("a check failed"); }, "a check failed"},
        {"standard exception", [] { std::vector<uint8_t>().reserve(size_t(-1)); }, "vector::reserve"},
        {"anything else", [] { throw 42; }, "unknown exception"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(run_guarded(c.body)) << c.name;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("faulted at ") + __FILE__ + ":"), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find(std::string(": ") + c.message + "\n"), std::string::npos) << c.name << ": " << err;
    }
}
