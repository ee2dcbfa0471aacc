// How the readers hold bytes and packets: inputs whose declared counts ask
// for far more packets or copies than their bytes carry must cost memory in
// proportion to the bytes pushed (16 x + 1 MiB), measured here in the test
// process while the packets are still queued; and the packets still come
// out as before. Payloads are views of retained input, so one range shared
// by many samples is held once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "adts/adts.h"
#include "mp4/demuxer.h"
#include "support/ebml_build.h"
#include "support/mp4_boxes.h"
#include "webm/demuxer.h"
#include "webm/ebml_ids.h"

namespace {

using vt::be32;
using vt::box;
using vt::Bytes;
using vt::cat;
using vt::full_box;

using vt::heap_in_use;

size_t bound_for(size_t pushed) { return 16 * pushed + (size_t(1) << 20); }

// --- MP4 --------------------------------------------------------------------

Bytes stbl_of(const Bytes& tables) {
    Bytes entry = full_box("stsd", 0, 0, cat({be32(1), vt::visual_entry("avc1", 16, 16, {})}));
    return box("stbl", cat({entry, tables}));
}

// A track of fixed-size samples, one per chunk, at `offsets`.
Bytes fixed_size_trak(uint32_t id, uint32_t size, const std::vector<uint32_t>& offsets) {
    const auto count = uint32_t(offsets.size());
    Bytes stco = be32(count);
    for (uint32_t o : offsets) stco = cat({stco, be32(o)});
    Bytes tables = cat({full_box("stts", 0, 0, cat({be32(1), be32(count), be32(1)})),
                        full_box("stsc", 0, 0, cat({be32(1), be32(1), be32(1), be32(1)})),
                        full_box("stsz", 0, 0, cat({be32(size), be32(count)})),
                        full_box("stco", 0, 0, stco)});
    return vt::trak(id, 1000, "vide", stbl_of(tables));
}

// A movie of one track of `count` samples, all chunks at `offset`.
Bytes shared_range_movie(uint32_t count, uint32_t size, uint32_t offset) {
    return box("moov", fixed_size_trak(1, size, std::vector<uint32_t>(count, offset)));
}

struct Held {
    size_t bytes = 0;     // heap growth while everything is queued
    size_t packets = 0;   // what the polls then gave
    size_t payload = 0;   // their payload bytes
};

Held push_then_poll_mp4(const Bytes& file) {
    Held h;
    vorla::Mp4Demuxer d;
    const size_t before = heap_in_use();
    vorla::mp4_demuxer_push_bytes(d, file);
    const size_t after = heap_in_use();
    h.bytes = after > before ? after - before : 0;
    while (auto r = vorla::mp4_demuxer_next(d)) {
        ++h.packets;
        h.payload += r->bytes.size();
    }
    return h;
}

TEST(BytePath, SamplesSharingOneRangeHoldItOnce) {
    // 2,000 samples of 256 KiB, every chunk at the same offset: a copy per
    // sample would queue 512 MiB.
    constexpr uint32_t kSize = 256 << 10;
    Bytes ftyp = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
    Bytes probe = shared_range_movie(2000, kSize, 0);
    const uint32_t offset = uint32_t(ftyp.size() + probe.size() + 8);
    Bytes file = cat({ftyp, shared_range_movie(2000, kSize, offset), box("mdat", Bytes(kSize, 7))});
    Held h = push_then_poll_mp4(file);
    EXPECT_LE(h.bytes, bound_for(file.size()));
    EXPECT_EQ(h.packets, 2000u);
    EXPECT_EQ(h.payload, size_t(2000) * kSize);
}

// A fixed-size `stsz` declaring 2^32 - 1 samples of one byte, with and
// without a two-entry edit list, before 64 KiB of `mdat`: the tables are
// walked, never expanded, so only the samples whose bytes arrived cost
// anything, and they come out as one packet per byte.
TEST(BytePath, FixedSizeTableOfBillionsOfSamplesIsWalked) {
    const Bytes ftyp = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
    constexpr uint32_t kMdat = 64 << 10;
    auto movie = [](uint32_t offset, const Bytes& edts) {
        Bytes tables = cat({full_box("stts", 0, 0, cat({be32(1), be32(0xFFFFFFFF), be32(1)})),
                            full_box("stsc", 0, 0, cat({be32(1), be32(1), be32(0xFFFFFFFF), be32(1)})),
                            full_box("stsz", 0, 0, cat({be32(1), be32(0xFFFFFFFF)})),
                            full_box("stco", 0, 0, cat({be32(1), be32(offset)}))});
        return box("moov", vt::trak(1, 1000, "vide", stbl_of(tables), edts));
    };
    // An empty edit of 5 ticks, then the media from tick 10 on: its first
    // sample is the eleventh, at dts 5.
    const Bytes two_edits = box("edts", full_box("elst", 0, 0, cat({be32(2), be32(5), be32(0xFFFFFFFF), be32(0x10000),
                                                                    be32(0xFFFFFFF0), be32(10), be32(0x10000)})));
    struct Case {
        const char* name;
        Bytes edts;
        size_t packets;
        int64_t first_dts;
    } cases[] = {{"no edit list", {}, kMdat, 0}, {"two edits", two_edits, kMdat - 10, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t offset = uint32_t(ftyp.size() + movie(0, c.edts).size() + 8);
        Bytes file = cat({ftyp, movie(offset, c.edts), box("mdat", Bytes(kMdat, 1))});
        Held h = push_then_poll_mp4(file);
        EXPECT_LE(h.bytes, bound_for(file.size()));
        EXPECT_EQ(h.packets, c.packets);
        EXPECT_EQ(h.payload, c.packets);  // one byte each
        vorla::Mp4Demuxer d;
        vorla::mp4_demuxer_push_bytes(d, file);
        auto first = vorla::mp4_demuxer_next(d);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->packet.dts, c.first_dts);
    }
}

// A progressive file comes out in file order: 64 KiB pushes of 200
// interleaved pairs of a 64 KiB and a 100-byte sample, polled until the
// first small one of each push, hold little more than the small samples.
TEST(BytePath, ProgressiveInputIsHeldOnlyForSamplesStillOwed) {
    constexpr uint32_t kBig = 64 << 10, kSmall = 100, kPairs = 200;
    Bytes ftyp = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
    auto movie = [&](uint32_t base) {
        std::vector<uint32_t> big, small;
        for (uint32_t i = 0; i < kPairs; ++i) {
            big.push_back(base + i * (kBig + kSmall));
            small.push_back(base + i * (kBig + kSmall) + kBig);
        }
        return box("moov", cat({fixed_size_trak(1, kBig, big), fixed_size_trak(2, kSmall, small)}));
    };
    const uint32_t base = uint32_t(ftyp.size() + movie(0).size() + 8);
    Bytes file = cat({ftyp, movie(base), box("mdat", Bytes(size_t(kPairs) * (kBig + kSmall), 3))});
    vorla::Mp4Demuxer d;
    size_t most = 0, packets = 0;
    const size_t before = heap_in_use();
    for (size_t off = 0; off < file.size(); off += 64 << 10) {
        const size_t n = std::min<size_t>(64 << 10, file.size() - off);
        vorla::mp4_demuxer_push_bytes(d, {file.data() + off, n});
        while (auto r = vorla::mp4_demuxer_next(d)) {
            ++packets;
            if (r->packet.track_id == 1) break;  // the small ones are polled at the end
        }
        const size_t now = heap_in_use();
        most = std::max(most, now > before ? now - before : 0);
    }
    while (vorla::mp4_demuxer_next(d)) ++packets;
    EXPECT_EQ(packets, 2 * kPairs);
    EXPECT_LE(most, size_t(kPairs) * kSmall + (size_t(1) << 20));  // 12.8 MB pushed
}

Bytes fieldless_fragments(int fragments);

// Pushes `file` in chunks of `chunk` bytes, polling everything after each
// push: the largest heap growth seen, and the packets.
Held push_and_poll_mp4(const Bytes& file, size_t chunk) {
    Held h;
    vorla::Mp4Demuxer d;
    const size_t before = heap_in_use();
    for (size_t off = 0; off < file.size(); off += chunk) {
        vorla::mp4_demuxer_push_bytes(d, {file.data() + off, std::min(chunk, file.size() - off)});
        const size_t now = heap_in_use();
        h.bytes = std::max(h.bytes, now > before ? now - before : 0);
        while (auto p = vorla::mp4_demuxer_poll_packet(d)) {
            ++h.packets;
            h.payload += p->payload.size();
        }
    }
    return h;
}

// Two tracks interleaved chunk by chunk through 24 MB: a long second track
// (4 MB in 40-sample chunks of 1000 bytes) is read as it arrives beside the
// first, not held until the first track ends.
TEST(BytePath, InterleavedTracksAreReadInFileOrder) {
    constexpr uint32_t kBig = 20000, kSmall = 1000, kChunks = 100, kPerChunk = 10, kSmallPerChunk = 40;
    const Bytes ftyp = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
    constexpr uint32_t kStride = kPerChunk * kBig + kSmallPerChunk * kSmall;
    auto movie = [&](uint32_t base) {
        auto chunked = [&](uint32_t id, uint32_t size, uint32_t per, uint32_t at) {
            Bytes stco = be32(kChunks);
            for (uint32_t i = 0; i < kChunks; ++i) stco = cat({stco, be32(base + i * kStride + at)});
            const uint32_t count = kChunks * per;
            Bytes tables = cat({full_box("stts", 0, 0, cat({be32(1), be32(count), be32(1)})),
                                full_box("stsc", 0, 0, cat({be32(1), be32(1), be32(per), be32(1)})),
                                full_box("stsz", 0, 0, cat({be32(size), be32(count)})),
                                full_box("stco", 0, 0, stco)});
            return vt::trak(id, 1000, "vide", stbl_of(tables));
        };
        return box("moov", cat({chunked(1, kBig, kPerChunk, 0), chunked(2, kSmall, kSmallPerChunk, kPerChunk * kBig)}));
    };
    const uint32_t base = uint32_t(ftyp.size() + movie(0).size() + 8);
    const Bytes file = cat({ftyp, movie(base), box("mdat", Bytes(size_t(kChunks) * kStride, 3))});
    const Held h = push_and_poll_mp4(file, 64 << 10);
    EXPECT_EQ(h.packets, size_t(kChunks) * (kPerChunk + kSmallPerChunk));
    EXPECT_LE(h.bytes, size_t(1) << 20);  // the second track alone is 4 MB
}

// Two fragments of 8 MiB in 64 KiB pushes: each sample comes out at the
// push that completes its bytes, never later (the `moof` before the `mdat`
// says where every one lies), so a low-latency stream loses nothing to a
// fragment's length; the input held stays within a sample, a push and one
// segment, never near an `mdat`, in the first fragment as in the second,
// and the second fragment is read into the segments the first one used.
TEST(BytePath, FragmentSamplesComeOutAsTheirBytesArrive) {
    constexpr uint32_t kSample = 64 << 10, kCount = 128;
    Bytes records;
    for (uint32_t i = 0; i < kCount; ++i) records = cat({records, be32(kSample)});
    Bytes trun = full_box("trun", 0, 0x200, cat({be32(kCount), records}));
    Bytes moof = box("moof", cat({full_box("mfhd", 0, 0, be32(1)), box("traf", cat({full_box("tfhd", 0, 0, be32(1)), trun}))}));
    Bytes media(size_t(kSample) * kCount);
    for (size_t i = 0; i < media.size(); ++i) media[i] = uint8_t(i / kSample);
    const Bytes fragment = cat({moof, box("mdat", media)});
    const Bytes init = fieldless_fragments(0);
    const Bytes file = cat({init, fragment, fragment});
    // Where each sample's bytes end in the file.
    std::vector<size_t> ends;
    for (size_t f = 0; f < 2; ++f)
        for (uint32_t i = 0; i < kCount; ++i)
            ends.push_back(init.size() + f * fragment.size() + moof.size() + 8 + size_t(i + 1) * kSample);
    constexpr size_t kPush = 64 << 10;
    vorla::Mp4Demuxer d;
    size_t most = 0, most_held = 0, most_input = 0, packets = 0;
    uint64_t made_in_first = 0;
    const size_t before = heap_in_use();
    for (size_t off = 0; off < file.size(); off += kPush) {
        const size_t n = std::min(kPush, file.size() - off);
        vorla::mp4_demuxer_push_bytes(d, {file.data() + off, n});
        const size_t now = heap_in_use();
        most = std::max(most, now > before ? now - before : 0);
        most_input = std::max(most_input, d.input.held());
        most_held = std::max(most_held, d.input.held() + d.input.spare_bytes());
        if (off < init.size() + fragment.size()) made_in_first = d.input.segments_made();
        while (auto p = vorla::mp4_demuxer_poll_packet(d)) {
            ASSERT_EQ(p->payload.size(), kSample);
            EXPECT_EQ(p->payload.data()[0], uint8_t(packets % kCount));
            EXPECT_EQ(p->payload.data()[kSample - 1], uint8_t(packets % kCount));
            ++packets;
        }
        const size_t complete = size_t(std::upper_bound(ends.begin(), ends.end(), off + n) - ends.begin());
        EXPECT_EQ(packets, complete) << "at " << off + n;
    }
    EXPECT_EQ(packets, 2 * size_t(kCount));
    EXPECT_LE(most, size_t(1) << 20);  // an mdat is 8 MiB
    EXPECT_LE(most_input, kSample + kPush + vorla::ByteQueue::kSegment);
    EXPECT_LE(most_held, 2 * (kSample + kPush + vorla::ByteQueue::kSegment));
    EXPECT_EQ(d.input.segments_made(), made_in_first) << "fresh input segments in the second fragment";
}

// A movie of 100,000 `trak` boxes holding nothing but an Opus sample entry
// (8 MiB) and ten fragments of its first track: each track costs its
// description and little more, whether the input comes whole or in 4 KiB
// pushes.
TEST(BytePath, ManyEmptyTracksStayCheap) {
    constexpr uint32_t kTracks = 100000, kFragments = 10, kSamples = 8;
    const Bytes stsd = full_box("stsd", 0, 0, cat({be32(1), vt::audio_entry("Opus", {})}));
    const Bytes bare = box("trak", box("mdia", box("minf", box("stbl", stsd))));
    Bytes traks;
    traks.reserve(size_t(kTracks) * bare.size());
    for (uint32_t i = 0; i < kTracks; ++i) traks.insert(traks.end(), bare.begin(), bare.end());
    Bytes mvex = box("mvex", full_box("trex", 0, 0, cat({be32(1), be32(1), be32(10), be32(100), be32(0)})));
    Bytes file = cat({box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0}), box("moov", cat({traks, mvex}))});
    Bytes trun = full_box("trun", 0, 0, be32(kSamples));
    Bytes frag = cat({box("moof", cat({full_box("mfhd", 0, 0, be32(1)),
                                        box("traf", cat({full_box("tfhd", 0, 0, be32(1)), trun}))})),
                      box("mdat", Bytes(kSamples * 100, 4))});
    for (uint32_t i = 0; i < kFragments; ++i) file = cat({file, frag});
    for (size_t chunk : {file.size(), size_t(4) << 10}) {
        SCOPED_TRACE(chunk);
        vorla::Mp4Demuxer d;
        const size_t before = heap_in_use();
        for (size_t off = 0; off < file.size(); off += chunk)
            vorla::mp4_demuxer_push_bytes(d, {file.data() + off, std::min(chunk, file.size() - off)});
        const size_t after = heap_in_use();
        EXPECT_LE(after > before ? after - before : 0, bound_for(file.size()));
        EXPECT_EQ(d.streams.size(), kTracks);
        size_t packets = 0;
        while (auto p = vorla::mp4_demuxer_poll_packet(d)) {
            EXPECT_EQ(p->payload.size(), 100u);
            ++packets;
        }
        EXPECT_EQ(packets, size_t(kFragments) * kSamples);
    }
}

// A movie box after its `mdat`: the `mdat` is kept once, in blocks, as it
// arrives in 64 KiB pushes (never buffered whole and copied again), and
// samples across the blocks' boundaries still come out whole.
TEST(BytePath, MdatBeforeTheMovieIsKeptOnce) {
    constexpr uint32_t kSample = 10007, kCount = 600;  // about 6 MB
    const Bytes ftyp = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
    Bytes media;
    media.reserve(size_t(kSample) * kCount);
    for (uint32_t i = 0; i < kSample * kCount; ++i) media.push_back(uint8_t(i * 7 + i / 4096));
    const uint32_t base = uint32_t(ftyp.size() + 8);
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < kCount; ++i) offsets.push_back(base + i * kSample);
    const Bytes file = cat({ftyp, box("mdat", media), box("moov", fixed_size_trak(1, kSample, offsets))});
    vorla::Mp4Demuxer d;
    size_t most = 0;
    const size_t before = heap_in_use();
    for (size_t off = 0; off < file.size(); off += 64 << 10) {
        vorla::mp4_demuxer_push_bytes(d, {file.data() + off, std::min<size_t>(64 << 10, file.size() - off)});
        const size_t now = heap_in_use();
        most = std::max(most, now > before ? now - before : 0);
    }
    EXPECT_LE(most, file.size() + file.size() / 5);
    size_t packets = 0;
    while (auto p = vorla::mp4_demuxer_poll_packet(d)) {
        ASSERT_EQ(p->payload.size(), kSample);
        EXPECT_TRUE(std::equal(p->payload.data(), p->payload.data() + kSample,
                               media.begin() + std::ptrdiff_t(packets) * kSample));
        ++packets;
    }
    EXPECT_EQ(packets, kCount);
}

// Fragments whose `trun`s carry no fields: each gives 65,536 empty packets
// from a few hundred bytes.
Bytes fieldless_fragments(int fragments) {
    Bytes traks = vt::trak(1, 90000, "vide", stbl_of(cat({full_box("stts", 0, 0, be32(0)),
                                                           full_box("stsc", 0, 0, be32(0)),
                                                           full_box("stsz", 0, 0, cat({be32(0), be32(0)})),
                                                           full_box("stco", 0, 0, be32(0))})));
    Bytes mvex = box("mvex", full_box("trex", 0, 0, cat({be32(1), be32(1), be32(0), be32(0), be32(0)})));
    Bytes file = cat({box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0}), box("moov", cat({traks, mvex}))});
    Bytes truns;
    for (int i = 0; i < 16; ++i) truns = cat({truns, full_box("trun", 0, 0, be32(0xFFFFFFFF))});
    Bytes traf = box("traf", cat({full_box("tfhd", 0, 0, be32(1)), truns}));
    Bytes frag = cat({box("moof", cat({full_box("mfhd", 0, 0, be32(1)), traf})), box("mdat", {})});
    for (int i = 0; i < fragments; ++i) file = cat({file, frag});
    return file;
}

TEST(BytePath, FieldlessTrunRecordsCostNoMemoryPerPacket) {
    constexpr int kFragments = 24;
    Bytes file = fieldless_fragments(kFragments);
    Held h = push_then_poll_mp4(file);
    EXPECT_LE(h.bytes, bound_for(file.size()));
    EXPECT_EQ(h.packets, size_t(kFragments) * vorla::kMaxEmptyTrunRecords);
    EXPECT_EQ(h.payload, 0u);
}

// A `moof` of 131,072 empty `traf`s (1 MiB) whose `mdat` has not come yet:
// each costs a run of a few dozen bytes, held once for the fragment.
TEST(BytePath, ManyEmptyTrafsStayCheap) {
    Bytes trafs;
    const Bytes empty = box("traf", {});
    for (int i = 0; i < (1 << 17); ++i) trafs.insert(trafs.end(), empty.begin(), empty.end());
    Bytes file = cat({fieldless_fragments(0), box("moof", cat({full_box("mfhd", 0, 0, be32(1)), trafs})),
                      box("mdat", Bytes(64, 1))});
    file.erase(file.end() - 64 - 4, file.end());  // the first half of the `mdat` header
    Held h = push_then_poll_mp4(file);
    EXPECT_LE(h.bytes, bound_for(file.size()));
    EXPECT_EQ(h.packets, 0u);
}

// A box nobody reads is passed over as its bytes arrive: 64 MiB of `free`
// pushed in 64 KiB chunks are never buffered, and what follows still reads.
TEST(BytePath, SteppedOverBoxesAreNeverBuffered) {
    constexpr uint64_t kFree = uint64_t(64) << 20;
    const Bytes chunk(64 << 10, 0);
    vorla::Mp4Demuxer d;
    vorla::mp4_demuxer_push_bytes(d, fieldless_fragments(0));
    vorla::mp4_demuxer_push_bytes(d, cat({be32(uint32_t(kFree + 8)), {'f', 'r', 'e', 'e'}}));
    size_t most = 0;
    for (uint64_t sent = 0; sent < kFree; sent += chunk.size()) {
        vorla::mp4_demuxer_push_bytes(d, chunk);
        most = std::max(most, d.input.held());
    }
    EXPECT_LE(most, size_t(1) << 20);
    // One fragment after it: its packets come out.
    Bytes frag = fieldless_fragments(1);
    Bytes init = fieldless_fragments(0);
    vorla::mp4_demuxer_push_bytes(d, Bytes(frag.begin() + std::ptrdiff_t(init.size()), frag.end()));
    size_t packets = 0;
    while (vorla::mp4_demuxer_next(d)) ++packets;
    EXPECT_EQ(packets, vorla::kMaxEmptyTrunRecords);
}

// A host that joins a fragmented stream without its movie box: the `mdat`s
// that fragments read are not kept for a movie box that may follow.
TEST(BytePath, FragmentDataBeforeAnyMovieIsNotKept) {
    const Bytes payload(64 << 10, 5);
    Bytes trun = full_box("trun", 0, 0x200, cat({be32(1), be32(uint32_t(payload.size()))}));
    Bytes traf = box("traf", cat({full_box("tfhd", 0, 0, be32(1)), trun}));
    Bytes frag = cat({box("moof", cat({full_box("mfhd", 0, 0, be32(1)), traf})), box("mdat", payload)});
    vorla::Mp4Demuxer d;
    size_t packets = 0;
    const size_t before = heap_in_use();
    for (int i = 0; i < 256; ++i) {
        vorla::mp4_demuxer_push_bytes(d, frag);
        while (auto r = vorla::mp4_demuxer_next(d)) {
            EXPECT_EQ(r->bytes.size(), payload.size());
            ++packets;
        }
    }
    const size_t after = heap_in_use();
    EXPECT_EQ(packets, 256u);
    EXPECT_TRUE(d.kept.empty());
    EXPECT_LE(after > before ? after - before : 0, size_t(1) << 20);  // 16 MiB pushed
}

// --- WebM -------------------------------------------------------------------

// Masters nested deeper than 64 levels fail the walk instead of growing the
// stack of open elements with every header.
TEST(BytePath, EbmlNestingHasADepthLimit) {
    namespace e = vt::ebml;
    Bytes nested;
    for (int i = 0; i < 10000; ++i) nested = e::cat({nested, e::id_bytes(0xA0), e::unknown_size(8)});
    vorla::WebmDemuxer d = vorla::webm_demuxer_create();
    vorla::webm_demuxer_push_bytes(d, e::cat({e::stream_head({e::track(1, 2, "A_OPUS")}),
                                              e::id_bytes(vorla::ebml_id::kCluster), e::unknown_size(8),
                                              nested}));
    EXPECT_TRUE(d.failed);
    EXPECT_LE(d.open.size(), 64u);
}


// SimpleBlocks of 7 bytes, each fixed-laced into 256 empty frames.
Bytes empty_lace_stream(size_t blocks) {
    namespace e = vt::ebml;
    using namespace vorla::ebml_id;
    Bytes block = e::el(kSimpleBlock, e::block_data(1, 0, 0x80 | 0x04, {0xFF}));
    Bytes cluster = e::el_uint(kTimecode, 0);
    Bytes body;
    body.reserve(blocks * block.size());
    for (size_t i = 0; i < blocks; ++i) body.insert(body.end(), block.begin(), block.end());
    return e::cat({e::stream_head({e::track(1, 2, "A_OPUS")}),
                   e::el_unknown(kCluster, e::cat({cluster, body}))});
}

TEST(BytePath, LacedEmptyFramesCostNoMemoryPerFrame) {
    constexpr size_t kBlocks = 20000;
    Bytes stream = empty_lace_stream(kBlocks);
    ASSERT_EQ(vorla::ebml_id::kSimpleBlock, 0xA3u);
    vorla::WebmDemuxer d = vorla::webm_demuxer_create();
    const size_t before = heap_in_use();
    vorla::webm_demuxer_push_bytes(d, stream);
    const size_t after = heap_in_use();
    EXPECT_LE(after > before ? after - before : 0, bound_for(stream.size()));
    size_t frames = 0, bytes = 0;
    while (auto p = vorla::webm_demuxer_poll_packet(d)) {
        ++frames;
        bytes += p->payload.size();
    }
    EXPECT_EQ(frames, kBlocks * 256);
    EXPECT_EQ(bytes, 0u);
}

}  // namespace
