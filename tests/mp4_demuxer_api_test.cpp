// The generic demuxer's exports: variant choice, stream queries around the
// movie box; and the handle's rows of the shared call x state table for both
// of its formats (argument checks in their order, the key exports, poisoning).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "support/ebml_build.h"
#include "support/fault_hook.h"
#include "support/handle_contract.h"
#include "support/generic_demux.h"
#include "support/mp4_boxes.h"
#include "vorla/vorla.h"
#include "webm/ebml_ids.h"

namespace {

using vt::be32;
using vt::box;
using vt::Bytes;
using vt::cat;
using vt::full_box;

// A movie box with one H.264 track of one 3-byte sample at file offset 0.
Bytes small_movie() {
    // The two-byte avcC payload comes back as the stream's codec configuration, and the timescale
    // of 90000 becomes its time base.
    Bytes stbl = vt::simple_stbl(vt::visual_entry("avc1", 16, 8, box("avcC", {1, 2})), {3}, 10, 0);
    return box("moov", vt::trak(1, 90000, "vide", stbl));
}

// Selector 1 gives the WebM variant, which finds no stream in a movie box and refuses both key
// calls with status 2. Selectors 0, 2 and 0xFFFFFFFF all give the MP4 variant.
TEST(Mp4DemuxerApi, VariantChoice) {
    const Bytes movie = small_movie();
    struct Case {
        uint32_t format;
        bool mp4;
    } cases[] = {{0, true}, {1, false}, {2, true}, {0xFFFFFFFF, true}};
    const uint8_t key[16] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        vorla_demuxer* d = vorla_demuxer_create_for_format(c.format);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(vorla_demuxer_push_bytes(d, movie.data(), movie.size()), 0u);
        EXPECT_EQ(vorla_demuxer_stream_count(d), c.mp4 ? 1u : 0u);
        EXPECT_EQ(vorla_demuxer_set_decryption_key(d, key, 16), c.mp4 ? 0u : 2u);
        EXPECT_EQ(vorla_demuxer_clear_decryption_key(d), c.mp4 ? 0u : 2u);
        vorla_demuxer_close(d);
    }
    // vorla_demuxer_create with no selector behaves as the MP4 variant here.
    vorla_demuxer* d = vorla_demuxer_create();
    EXPECT_EQ(vorla_demuxer_push_bytes(d, movie.data(), movie.size()), 0u);
    EXPECT_EQ(vorla_demuxer_stream_count(d), 1u);
    vorla_demuxer_close(d);
}

TEST(Mp4DemuxerApi, StreamsAppearWithTheMovieBox) {
    const Bytes movie = small_movie();
    vorla_demuxer* d = vorla_demuxer_create();
    vorla_stream_info s{};
    // With the last byte missing the movie box is incomplete, so no stream exists yet and asking
    // for position 0 is refused with 1.
    EXPECT_EQ(vorla_demuxer_push_bytes(d, movie.data(), movie.size() - 1), 0u);
    EXPECT_EQ(vorla_demuxer_stream_count(d), 0u);
    EXPECT_EQ(vorla_demuxer_stream_at(d, 0, &s), 1u);
    EXPECT_EQ(vorla_demuxer_push_bytes(d, movie.data() + movie.size() - 1, 1), 0u);
    ASSERT_EQ(vorla_demuxer_stream_count(d), 1u);
    EXPECT_EQ(vorla_demuxer_stream_at(d, 1, &s), 1u) << "position equal to the count";
    EXPECT_EQ(vorla_demuxer_stream_at(d, 0, nullptr), 1u);
    ASSERT_EQ(vorla_demuxer_stream_at(d, 0, &s), 0u);
    EXPECT_EQ(s.codec, 0u);
    EXPECT_EQ(s.is_video, 1);
    EXPECT_EQ(s.width, 16u);
    EXPECT_EQ(s.height, 8u);
    EXPECT_EQ(s.time_base.time_base_num, 1u);
    // The time base is one over the track's timescale of 90000.
    EXPECT_EQ(s.time_base.time_base_den, 90000u);
    ASSERT_EQ(s.codec_config_len, 2u);
    EXPECT_EQ(s.codec_config[1], 2);
    vorla_stream_info_free(&s);

    // The sample at file offset 0 lies in bytes already pushed.
    vorla_packet p{};
    uint8_t has = 0;
    // The packet's three bytes are the first three bytes of the pushed stream, which belong to the
    // movie box itself. Its duration of 10 comes from the sample table.
    ASSERT_EQ(vorla_demuxer_poll_packet(d, &p, &has), 0u);
    ASSERT_EQ(has, 1);
    EXPECT_EQ(p.len, 3u);
    EXPECT_EQ(p.duration, 10);
    EXPECT_EQ(p.keyframe, 1);
    vorla_packet_free(&p);
    // A second poll succeeds with has 0: an empty queue is not an error.
    EXPECT_EQ(vorla_demuxer_poll_packet(d, &p, &has), 0u);
    EXPECT_EQ(has, 0);
    vorla_demuxer_close(d);
}

// Format 1 reads WebM through the same handle: packets as ffprobe sees them.
TEST(Mp4DemuxerApi, WebmVariantReadsWebm) {
    vt::TempDir dir;
    std::string path = dir.path("v.webm");
    vt::ffmpeg_make("-f lavfi -i testsrc=size=64x64:rate=25 -f lavfi -i sine=sample_rate=48000",
                    "-t 0.3 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 50k -c:a libopus -b:a 24k", path);
    vt::Bytes file = vt::read_file(path);
    // Format 1 selects WebM. Hashes are sorted on both sides, so the interleaving of audio and
    // video does not matter.
    vt::DemuxResult ours = vt::demux(file, {}, 1);
    auto probe = vt::ffprobe_packets(path);
    ASSERT_EQ(ours.streams.size(), 2u);
    ASSERT_EQ(ours.packets.size(), probe.size());
    std::vector<std::string> ours_hashes, probe_hashes;
    for (const auto& p : ours.packets) ours_hashes.push_back(vt::md5_hex(p.data));
    for (const auto& p : probe) probe_hashes.push_back(p.hash);
    std::sort(ours_hashes.begin(), ours_hashes.end());
    std::sort(probe_hashes.begin(), probe_hashes.end());
    EXPECT_EQ(ours_hashes, probe_hashes);

    vorla_demuxer* d = vorla_demuxer_create_for_format(1);
    const uint8_t key[16] = {};
    EXPECT_EQ(vorla_demuxer_push_bytes(d, file.data(), file.size()), 0u);
    EXPECT_EQ(vorla_demuxer_stream_count(d), 2u);
    // Even a key of valid length gets status 2 from the WebM variant.
    EXPECT_EQ(vorla_demuxer_set_decryption_key(d, key, 16), 2u);
    EXPECT_EQ(vorla_demuxer_clear_decryption_key(d), 2u);
    vorla_demuxer_close(d);
}

}  // namespace

namespace {

// The enumerator order matters: int(s) indexes the three-entry status arrays of each call.
enum class DemuxState { Fresh, Streams, Poisoned };
const char* state_name(DemuxState s) {
    return s == DemuxState::Fresh ? "fresh" : s == DemuxState::Streams ? "streams" : "poisoned";
}

struct DemuxFormat {
    const char* name;
    uint32_t selector;  // for vorla_demuxer_create_for_format
    Bytes (*input)();   // a stream whose track list is complete
};

Bytes webm_one_track() {
    using namespace vt::ebml;
    return stream_head({track(1, 1, "V_VP9")});
}

const DemuxFormat kDemuxFormats[] = {{"mp4", 0, small_movie}, {"webm", 1, webm_one_track}};

// Builds a handle in the given state. Fresh returns right after creation; streams pushes a
// complete track list and expects one stream. Poisoned then injects a fault so the next poll fails
// with 7, after which the table expects 8 from most calls.
vorla_demuxer* demuxer_in_state(const DemuxFormat& f, DemuxState s) {
    vorla_demuxer* d = vorla_demuxer_create_for_format(f.selector);
    if (s == DemuxState::Fresh) return d;
    Bytes input = f.input();
    EXPECT_EQ(vorla_demuxer_push_bytes(d, input.data(), input.size()), 0u);
    EXPECT_EQ(vorla_demuxer_stream_count(d), 1u);
    if (s == DemuxState::Poisoned) {
        vt::inject_fault();
        vorla_packet p{};
        uint8_t has = 0;
        EXPECT_EQ(vorla_demuxer_poll_packet(d, &p, &has), 7u);
    }
    return d;
}

// Out-pointers a call may write, seeded so that a refused call can be seen
// to leave them alone.
struct DemuxOuts {
    vorla_packet packet;
    vorla_stream_info info;
    uint8_t has = 9;
    // Filling both structs with 0xAB lets untouched() spot writes through their track_id fields.
    // has starts at 9, outside the 0 and 1 these tests expect from a poll.
    DemuxOuts() {
        memset(&packet, 0xAB, sizeof packet);
        memset(&info, 0xAB, sizeof info);
    }
    bool untouched() const { return has == 9 && packet.track_id == 0xABABABABu && info.track_id == 0xABABABABu; }
};

struct DemuxContractCall {
    const char* name;
    std::function<uint32_t(vorla_demuxer*, DemuxOuts&)> run;
    // Statuses (or the count) in the fresh, streams and poisoned states, per format.
    uint32_t mp4[3];
    uint32_t webm[3];
};

// Seventeen bytes, so set_key_17 reads within the array; only the first three are nonzero.
const uint8_t kKey[17] = {1, 2, 3};

// Frees the packet only when the poll succeeded and reported one, so the seeded bytes are never
// passed to vorla_packet_free.
uint32_t poll(vorla_demuxer* d, DemuxOuts& o, bool null_packet, bool null_has) {
    uint32_t st = vorla_demuxer_poll_packet(d, null_packet ? nullptr : &o.packet, null_has ? nullptr : &o.has);
    if (st == 0 && o.has) vorla_packet_free(&o.packet);
    return st;
}

// Frees the info only on status 0; a refused call leaves the seeded bytes, which must not be
// freed.
uint32_t stream_at(vorla_demuxer* d, DemuxOuts& o, size_t position, bool null_out) {
    uint32_t st = vorla_demuxer_stream_at(d, position, null_out ? nullptr : &o.info);
    if (st == 0) vorla_stream_info_free(&o.info);
    return st;
}

// A null out-pointer gives 1 even when poisoned. Poisoning beats argument contents and the
// variant, so every key call gives 8. Bad key lengths give 1 before the WebM variant's 2. A null
// buffer with length 0 is accepted. stream_count reports a count, 0 when poisoned.
const DemuxContractCall kDemuxCalls[] = {
    {"push", [](vorla_demuxer* d, DemuxOuts&) {
         const uint8_t b[1] = {0};
         return vorla_demuxer_push_bytes(d, b, 1);
     }, {0, 0, 8}, {0, 0, 8}},
    {"push_null_nonzero", [](vorla_demuxer* d, DemuxOuts&) { return vorla_demuxer_push_bytes(d, nullptr, 5); },
     {1, 1, 8}, {1, 1, 8}},
    {"push_null_zero", [](vorla_demuxer* d, DemuxOuts&) { return vorla_demuxer_push_bytes(d, nullptr, 0); },
     {0, 0, 8}, {0, 0, 8}},
    {"poll", [](vorla_demuxer* d, DemuxOuts& o) { return poll(d, o, false, false); }, {0, 0, 8}, {0, 0, 8}},
    {"poll_null_packet", [](vorla_demuxer* d, DemuxOuts& o) { return poll(d, o, true, false); }, {1, 1, 1},
     {1, 1, 1}},
    {"poll_null_has", [](vorla_demuxer* d, DemuxOuts& o) { return poll(d, o, false, true); }, {1, 1, 1},
     {1, 1, 1}},
    {"stream_count", [](vorla_demuxer* d, DemuxOuts&) { return uint32_t(vorla_demuxer_stream_count(d)); },
     {0, 1, 0}, {0, 1, 0}},
    {"stream_at_0", [](vorla_demuxer* d, DemuxOuts& o) { return stream_at(d, o, 0, false); }, {1, 0, 8},
     {1, 0, 8}},
    {"stream_at_count", [](vorla_demuxer* d, DemuxOuts& o) { return stream_at(d, o, 1, false); }, {1, 1, 8},
     {1, 1, 8}},
    {"stream_at_99", [](vorla_demuxer* d, DemuxOuts& o) { return stream_at(d, o, 99, false); }, {1, 1, 8},
     {1, 1, 8}},
    {"stream_at_null_out", [](vorla_demuxer* d, DemuxOuts& o) { return stream_at(d, o, 0, true); }, {1, 1, 1},
     {1, 1, 1}},
    // Only the MP4 variant decrypts; the key's arguments are checked first.
    {"set_key_16", [](vorla_demuxer* d, DemuxOuts&) { return vorla_demuxer_set_decryption_key(d, kKey, 16); },
     {0, 0, 8}, {2, 2, 8}},
    {"set_key_15", [](vorla_demuxer* d, DemuxOuts&) { return vorla_demuxer_set_decryption_key(d, kKey, 15); },
     {1, 1, 8}, {1, 1, 8}},
    {"set_key_17", [](vorla_demuxer* d, DemuxOuts&) { return vorla_demuxer_set_decryption_key(d, kKey, 17); },
     {1, 1, 8}, {1, 1, 8}},
    {"set_key_3", [](vorla_demuxer* d, DemuxOuts&) { return vorla_demuxer_set_decryption_key(d, kKey, 3); },
     {1, 1, 8}, {1, 1, 8}},
    {"set_key_null", [](vorla_demuxer* d, DemuxOuts&) { return vorla_demuxer_set_decryption_key(d, nullptr, 16); },
     {1, 1, 8}, {1, 1, 8}},
    {"set_key_twice", [](vorla_demuxer* d, DemuxOuts&) {
         // The first call's status is ignored; the second must still give 0 on MP4 rather than
         // being refused.
         vorla_demuxer_set_decryption_key(d, kKey, 16);
         return vorla_demuxer_set_decryption_key(d, kKey, 16);  // replaces
     }, {0, 0, 8}, {2, 2, 8}},
    {"clear_key", [](vorla_demuxer* d, DemuxOuts&) { return vorla_demuxer_clear_decryption_key(d); }, {0, 0, 8},
     {2, 2, 8}},
    {"clear_key_after_set", [](vorla_demuxer* d, DemuxOuts&) {
         // Clearing right after setting must give the same status as clearing with no key.
         vorla_demuxer_set_decryption_key(d, kKey, 16);
         return vorla_demuxer_clear_decryption_key(d);
     }, {0, 0, 8}, {2, 2, 8}},
};

}  // namespace

// Every call in every state of both formats: pointers first, then the
// poisoned flag, then argument contents, then the variant. A refused call
// writes no out-pointer. Every call refuses a NULL handle (the count is 0).
VORLA_HANDLE_CONTRACT(demuxer) {
    using vorla::test::ContractRow;
    // Builds one row per format, state and call, plus rows for a null handle. Each run builds its
    // own handle, so rows share no state.
    std::vector<ContractRow> rows;
    for (const DemuxFormat& f : kDemuxFormats) {
        for (DemuxState s : {DemuxState::Fresh, DemuxState::Streams, DemuxState::Poisoned}) {
            for (const DemuxContractCall& c : kDemuxCalls) {
                // WebM rows read the webm column and MP4 rows the mp4 column, indexed by state.
                uint32_t want = (f.selector == 1 ? c.webm : c.mp4)[int(s)];
                // f and c refer to entries of static arrays, so capturing them by reference stays
                // valid after this function returns; s is a loop copy and is captured by value.
                auto run = [&f, s, &c] {
                    vorla_demuxer* d = demuxer_in_state(f, s);
                    DemuxOuts outs;
                    uint32_t got = c.run(d, outs);
                    // stream_count returns a count rather than a status, so its nonzero results
                    // are not refusals and skip the out-pointer check.
                    if (got != 0 && std::string(c.name) != "stream_count") {
                        EXPECT_TRUE(outs.untouched());
                    }
                    vorla_demuxer_close(d);
                    return got;
                };
                rows.push_back({"demuxer", state_name(s), c.name, run, want, f.name});
            }
        }
    }
    for (const DemuxContractCall& c : kDemuxCalls) {
        // Every call on a null handle expects 1, except stream_count, which reports a count of 0;
        // each must leave its out-pointers untouched.
        rows.push_back({"demuxer", "null", c.name, [&c] {
                            DemuxOuts outs;
                            uint32_t got = c.run(nullptr, outs);
                            EXPECT_TRUE(outs.untouched());
                            return got;
                        },
                        std::string(c.name) == "stream_count" ? 0u : 1u});
    }
    // close has no status, so the row returns 0 and passes as long as closing a null handle
    // returns at all.
    rows.push_back({"demuxer", "null", "close", [] {
                        vorla_demuxer_close(nullptr);
                        return 0u;
                    },
                    0});
    return rows;
}
