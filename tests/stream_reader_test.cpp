// What every stream reader owes its host, from one descriptor per reader:
// its sample reads alike however it is split, its rows of the call x state
// table, and a reader blocked at input it cannot parse holds nothing pushed
// after it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fault_hook.h"
#include "support/handle_contract.h"
#include "support/stream_reader.h"
#include "support/tools.h"
#include "vorla/vorla.h"

namespace {

using vt::Bytes;
using vt::StreamReader;

// Each instantiation is named after the reader's own name field, so a failure points at a reader
// rather than an index.
std::string reader_name(const ::testing::TestParamInfo<const StreamReader*>& info) { return info.param->name; }

class StreamReaders : public ::testing::TestWithParam<const StreamReader*> {};

// The sample is drained in one push to make the reference result, and each of three chunkings
// built by the tools helpers must then compare equal to it under DemuxResult's ==.
TEST_P(StreamReaders, SampleReadsAlikeHoweverSplit) {
    const StreamReader& r = *GetParam();
    const Bytes sample = r.sample();
    vt::DemuxResult whole = vt::drain(r, sample);
    // The reference must succeed, report exactly sample_streams streams, and yield at least one
    // polled or finished packet. An empty reference would let every split match it without proving
    // anything.
    EXPECT_TRUE(whole.status.ok()) << whole.status;
    EXPECT_EQ(whole.streams.size(), r.sample_streams);
    EXPECT_FALSE(whole.packets.empty() && whole.finished.empty());
    for (const auto& sizes : {vt::byte_chunks(sample.size()), vt::fixed_chunks(sample.size(), 7),
                              vt::random_chunks(sample.size(), 99, 64)}) {
        // The chunk count goes to the failure message, so the three splits can be told apart.
        EXPECT_EQ(vt::drain(r, sample, sizes), whole) << sizes.size() << " chunks";
    }
}

// There is one instantiation per reader that stream_readers lists.
INSTANTIATE_TEST_SUITE_P(Readers, StreamReaders, ::testing::ValuesIn(vt::stream_readers()), reader_name);

// ---- the call x state table ----

// A fresh reader; "read" has taken its sample and been polled dry;
// "poisoned" hit a fault in a push.
void* make(const StreamReader& r, const std::string& state) {
    // Any state other than "read" or "poisoned" leaves the handle as created, which is how "fresh"
    // is made. The caller owns the returned handle and must close it.
    void* h = r.create();
    EXPECT_NE(h, nullptr) << r.name;
    if (state == "read") {
        vt::DemuxResult out;
        vt::feed(r, h, r.sample(), out);
        EXPECT_TRUE(out.status.ok()) << out.status;
    } else if (state == "poisoned") {
        // The fault is armed just before a one-byte push, and that push must answer 7. Every later
        // call on this handle then meets the poisoned reader.
        vt::inject_fault();
        const uint8_t b[1] = {0};
        EXPECT_EQ(r.push(h, b, 1), 7u);
    }
    return h;
}

// Out-records seeded with a pattern, to see that a call wrote nothing.
struct Outs {
    // The packet and info records are filled with 0xAB, and has, packets and count start at 9, 8
    // and 3. These are the sentinels the helpers compare against after each call.
    vorla_packet packet;
    vorla_stream_info info;
    uint8_t has = 9;
    vorla_packet* packets = reinterpret_cast<vorla_packet*>(8);
    size_t count = 3;
    Outs() {
        memset(&packet, 0xAB, sizeof packet);
        memset(&info, 0xAB, sizeof info);
    }
    // The seed pattern is rebuilt and compared byte for byte with memcmp, so a write to any byte
    // of the record counts as touching it.
    bool packet_untouched() const {
        vorla_packet seed;
        memset(&seed, 0xAB, sizeof seed);
        return memcmp(&seed, &packet, sizeof packet) == 0;
    }
    bool info_untouched() const {
        vorla_stream_info seed;
        memset(&seed, 0xAB, sizeof seed);
        return memcmp(&seed, &info, sizeof info) == 0;
    }
};

// Either out-pointer may be passed as NULL. On failure, has must still hold 9. Whenever no packet
// came back (failure, or has set to 0), the packet record must still hold its seed.
uint32_t poll(const StreamReader& r, void* h, bool null_out, bool null_has) {
    Outs o;
    uint32_t s = r.poll(h, null_out ? nullptr : &o.packet, null_has ? nullptr : &o.has);
    if (s != 0) {
        EXPECT_EQ(o.has, 9) << "has written on failure";
    }
    if (s != 0 || o.has == 0) {
        EXPECT_TRUE(o.packet_untouched()) << "packet written without one";
    }
    // Only a successful poll that set has to 1 hands over a packet to free. A NULL has pointer
    // leaves has at 9, so nothing is freed then.
    if (s == 0 && o.has == 1) vorla_packet_free(&o.packet);
    return s;
}

// A failed call must leave the info record as seeded. A successful one hands over info that is
// freed here. The rows pass null_out only where they expect the call to fail.
uint32_t stream_at(const StreamReader& r, void* h, size_t position, bool null_out = false) {
    Outs o;
    uint32_t s = r.stream_at(h, position, null_out ? nullptr : &o.info);
    if (s != 0) {
        EXPECT_TRUE(o.info_untouched()) << "stream info written on failure";
    } else {
        vorla_stream_info_free(&o.info);
    }
    return s;
}

// On failure, packets must still hold the sentinel pointer 8 and count must still be 3. On
// success, the returned array goes back through finish_free with its count.
uint32_t finish(const StreamReader& r, void* h, bool null_packets, bool null_count) {
    Outs o;
    uint32_t s = r.finish(h, null_packets ? nullptr : &o.packets, null_count ? nullptr : &o.count);
    if (s != 0) {
        EXPECT_EQ(o.packets, reinterpret_cast<vorla_packet*>(8));
        EXPECT_EQ(o.count, 3u);
    } else {
        r.finish_free(o.packets, o.count);
    }
    return s;
}

// One row: the reader in `state`, the call, the reader closed.
vorla::test::ContractRow row(const StreamReader* r, const char* state, const char* call,
                             std::function<uint32_t(const StreamReader&, void*)> run, uint32_t expected) {
    // Each run creates its own handle, calls run on it, then closes it. Rows therefore share no
    // reader state and can run in any order. The state is copied so the stored lambda owns it.
    std::string st = state;
    return {r->name, st, call,
            [r, st, run] {
                void* h = make(*r, st);
                uint32_t s = run(*r, h);
                r->close(h);
                return s;
            },
            expected};
}

// The same on a NULL handle.
vorla::test::ContractRow null_row(const StreamReader* r, const char* call,
                                  std::function<uint32_t(const StreamReader&)> run, uint32_t expected) {
    // No handle is created here. The runner receives only the reader and passes NULL itself.
    return {r->name, "null", call, [r, run] { return run(*r); }, expected};
}

// Each row pairs a reader, a state and a call with the status that call must return. The table
// expects 1 where an argument is NULL or out of range, 0 for success, 7 from the call that hits
// the fault, and 8 from later calls on a poisoned reader.
std::vector<vorla::test::ContractRow> reader_rows(const StreamReader* r) {
    using R = const StreamReader&;
    // n is the sample's stream count. It serves both as the expected stream_count after reading
    // and as the first position past the last stream.
    const size_t n = r->sample_streams;
    // In the poisoned rows, NULL-output calls still answer 1, so argument checks come before the
    // poisoned status. stream_count reads 0 once the reader is poisoned. The poisoned close row
    // returns 0 and leaves the actual close to row itself.
    std::vector<vorla::test::ContractRow> rows = {
        null_row(r, "push", [](R r) { return r.push(nullptr, nullptr, 0); }, 1),
        null_row(r, "push_null_nonzero", [](R r) { return r.push(nullptr, nullptr, 5); }, 1),
        null_row(r, "poll", [](R r) { return poll(r, nullptr, false, false); }, 1),
        null_row(r, "stream_at", [](R r) { return stream_at(r, nullptr, 0); }, 1),
        null_row(r, "stream_count", [](R r) { return uint32_t(r.stream_count(nullptr)); }, 0),
        null_row(r, "close", [](R r) { r.close(nullptr); return 0u; }, 0),

        row(r, "fresh", "push_null_nonzero", [](R r, void* h) { return r.push(h, nullptr, 5); }, 1),
        row(r, "fresh", "push_null_empty", [](R r, void* h) { return r.push(h, nullptr, 0); }, 0),
        row(r, "fresh", "poll_null_out", [](R r, void* h) { return poll(r, h, true, false); }, 1),
        row(r, "fresh", "poll_null_has", [](R r, void* h) { return poll(r, h, false, true); }, 1),
        row(r, "fresh", "poll_nothing", [](R r, void* h) { return poll(r, h, false, false); }, 0),
        row(r, "fresh", "stream_at_past_count", [](R r, void* h) { return stream_at(r, h, 0); }, 1),
        row(r, "fresh", "stream_at_null_out", [](R r, void* h) { return stream_at(r, h, 0, true); }, 1),
        row(r, "fresh", "stream_count", [](R r, void* h) { return uint32_t(r.stream_count(h)); }, 0),

        row(r, "read", "poll_nothing", [](R r, void* h) { return poll(r, h, false, false); }, 0),
        row(r, "read", "stream_count", [](R r, void* h) { return uint32_t(r.stream_count(h)); }, uint32_t(n)),
        row(r, "read", "stream_at_0", [](R r, void* h) { return stream_at(r, h, 0); }, 0),
        row(r, "read", "stream_at_past_count", [n](R r, void* h) { return stream_at(r, h, n); }, 1),
        row(r, "read", "stream_at_null_out", [](R r, void* h) { return stream_at(r, h, 0, true); }, 1),

        row(r, "poisoned", "push", [](R r, void* h) { return r.push(h, nullptr, 0); }, 8),
        row(r, "poisoned", "push_null_nonzero", [](R r, void* h) { return r.push(h, nullptr, 5); }, 8),
        row(r, "poisoned", "poll", [](R r, void* h) { return poll(r, h, false, false); }, 8),
        row(r, "poisoned", "poll_null_has", [](R r, void* h) { return poll(r, h, false, true); }, 1),
        row(r, "poisoned", "stream_at", [](R r, void* h) { return stream_at(r, h, 0); }, 8),
        row(r, "poisoned", "stream_at_99", [](R r, void* h) { return stream_at(r, h, 99); }, 8),
        row(r, "poisoned", "stream_at_null_out", [](R r, void* h) { return stream_at(r, h, 0, true); }, 1),
        row(r, "poisoned", "stream_count", [](R r, void* h) { return uint32_t(r.stream_count(h)); }, 0),
        row(r, "poisoned", "close", [](R, void*) { return 0u; }, 0),

        // A fault in the call answers the fault status; the reader is
        // poisoned from then on.
        row(r, "fault", "poll",
            [](R r, void* h) {
                // The fault is armed right before poll, so the poll itself must answer 7. An empty
                // push after it must then answer 8, which shows the poison persists past the
                // faulting call.
                vt::inject_fault();
                uint32_t s = poll(r, h, false, false);
                EXPECT_EQ(r.push(h, nullptr, 0), 8u);
                return s;
            },
            7),
    };
    // The finish rows are added only for readers whose finish member is set.
    if (r->finish) {
        std::vector<vorla::test::ContractRow> more = {
            null_row(r, "finish", [](R r) { return finish(r, nullptr, false, false); }, 1),
            null_row(r, "finish_free", [](R r) { r.finish_free(nullptr, 5); return 0u; }, 0),
            row(r, "fresh", "finish_null_packets", [](R r, void* h) { return finish(r, h, true, false); }, 1),
            row(r, "fresh", "finish_null_count", [](R r, void* h) { return finish(r, h, false, true); }, 1),
            row(r, "fresh", "finish_nothing",
                [](R r, void* h) {
                    // Unlike the finish helper, which checks that the sentinels survive a failure,
                    // this row requires finish on a fresh reader to overwrite them with a NULL
                    // array and a zero count.
                    vorla_packet* packets = reinterpret_cast<vorla_packet*>(8);
                    size_t count = 3;
                    uint32_t s = r.finish(h, &packets, &count);
                    EXPECT_EQ(packets, nullptr);
                    EXPECT_EQ(count, 0u);
                    return s;
                },
                0),
            row(r, "poisoned", "finish", [](R r, void* h) { return finish(r, h, false, false); }, 8),
            row(r, "fault", "finish",
                [](R r, void* h) {
                    vt::inject_fault();
                    return finish(r, h, false, false);
                },
                7),
        };
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

}  // namespace

// The rows of every reader in stream_readers are concatenated into one table for the contract
// macro.
VORLA_HANDLE_CONTRACT(stream_readers) {
    std::vector<vorla::test::ContractRow> rows;
    for (const StreamReader* r : vt::stream_readers()) {
        auto part = reader_rows(r);
        rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
}

// ---- blocked readers ----

namespace {

using vt::heap_in_use;

// The parts are appended in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each blocked case names a reader and three generators: input it parses first, input that stops
// it, and input pushed repeatedly after the stop.
struct BlockedCase {
    const char* name;
    const StreamReader& (*reader)();
    // Read before the bad part (may be empty), and how many packets it gives.
    Bytes (*good)();
    // This is the number of packets feed must have collected after the good input alone.
    size_t good_packets;
    Bytes (*bad)();    // where the reader stops
    Bytes (*later)();  // pushed again and again after it: valid input, or garbage
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

// The Ogg sample cut before its last page, and that page with a body byte
// flipped (its CRC no longer matches).
size_t ogg_last_page() {
    // The function returns the offset of the last "OggS" in the sample, where the final page
    // begins. If none is found, std::find_end returns end and the offset equals the sample size.
    const Bytes b = vt::ogg_reader().sample();
    const std::string sync = "OggS";
    auto at = std::find_end(b.begin(), b.end(), sync.begin(), sync.end());
    return size_t(at - b.begin());
}
Bytes ogg_but_last_page() {
    Bytes b = vt::ogg_reader().sample();
    b.resize(ogg_last_page());
    return b;
}
// The bytes from that offset onward are kept, and bit 0x40 of the last byte is flipped. For
// example, if the last page starts at 4000 in a 4500-byte sample, the result is a 500-byte page
// with its final byte changed.
Bytes ogg_bad_last_page() {
    Bytes b = vt::ogg_reader().sample();
    b.erase(b.begin(), b.begin() + ogg_last_page());
    b[b.size() - 1] ^= 0x40;
    return b;
}

// The result is thirteen bytes: the FLV signature and header fields, then four zero bytes ahead of
// the first tag.
Bytes flv_header_only() {
    Bytes h = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    return h;
}

// Each later input is either the reader's own valid sample or 64 KiB (64 << 10) of one repeated
// byte. Cases whose good input is empty expect no packets before the stop.
const BlockedCase kBlocked[] = {
    // A header with sampling index 15.
    {"adts_bad_sampling_index", vt::adts_reader, [] { return Bytes{}; }, 0,
     [] { return Bytes{0xFF, 0xF1, 0x3C, 0x80, 0x01, 0x1F, 0xFC}; }, [] { return Bytes(64 << 10, 0xA5); }},
    {"adts_after_frames", vt::adts_reader, [] { return vt::adts_reader().sample(); }, 2,
     [] { return Bytes{0xFF, 0xF1, 0x3C, 0x80, 0x01, 0x1F, 0xFC}; }, [] { return vt::adts_reader().sample(); }},
    {"mp3_no_sync", vt::mp3_reader, [] { return Bytes{}; }, 0, [] { return Bytes(64, 0x00); },
     [] { return Bytes(64 << 10, 0xFF); }},
    {"mp3_after_frames", vt::mp3_reader, [] { return vt::mp3_reader().sample(); }, 2, [] { return Bytes(64, 0x00); },
     [] { return vt::mp3_reader().sample(); }},
    {"flv_no_signature", vt::flv_reader, [] { return Bytes{}; }, 0, [] { return Bytes(64, 0x00); },
     [] { return Bytes(64 << 10, 0x08); }},
    // A tag of type 0x28 (encrypted) right after the header.
    {"flv_encrypted_tag", vt::flv_reader, [] { return Bytes{}; }, 0,
     [] { return cat({flv_header_only(), {0x28, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 14}}); },
     [] { return Bytes(64 << 10, 0x08); }},
    // A lost sync byte.
    {"ts_lost_sync", vt::ts_reader, [] { return vt::ts_reader().sample(); }, 1, [] { return Bytes(188, 0x00); },
     [] { return vt::ts_reader().sample(); }},
    {"ogg_bad_crc", vt::ogg_reader, ogg_but_last_page, 1, ogg_bad_last_page, [] { return vt::ogg_reader().sample(); }},
};

class BlockedReader : public ::testing::TestWithParam<BlockedCase> {};

// Once stopped, no packet comes out and nothing pushed is held, whether the
// host polls between pushes or not: 256 MiB pushed in chunks leave the heap
// within 1 MiB of where it was; the stream list stays as it was.
TEST_P(BlockedReader, HoldsNothingPushedAfterTheStop) {
    // The test runs twice, each time on a new handle: once with bare pushes and once feeding with
    // polls in between.
    const BlockedCase& c = GetParam();
    const StreamReader& r = c.reader();
    const Bytes later = c.later();
    // An empty later input would add 0 to pushed on each pass, and the loop below would never end.
    ASSERT_FALSE(later.empty());
    for (bool poll : {false, true}) {
        SCOPED_TRACE(poll ? "polled" : "unpolled");
        void* h = r.create();
        vt::DemuxResult got;
        vt::feed(r, h, c.good(), got);
        EXPECT_EQ(got.packets.size(), c.good_packets);
        vt::feed(r, h, c.bad(), got);
        const size_t packets = got.packets.size();
        const size_t streams = r.stream_count(h);
        // The baseline is taken after the stop, so only growth caused by later pushes is counted.
        const size_t before = heap_in_use();
        size_t most = 0;
        // Pushing continues until 256 MiB have gone in. With a 64 KiB later input that is 4096
        // pushes, and the heap is read at i = 0, 256, …, 3840: sixteen readings, each clamped at 0
        // below the baseline.
        for (size_t pushed = 0, i = 0; pushed < (size_t(256) << 20); pushed += later.size(), ++i) {
            if (poll) {
                vt::feed(r, h, later, got);
            } else {
                // Without polling, each push must still answer 0, so a blocked reader accepts
                // input rather than refusing it.
                EXPECT_EQ(r.push(h, later.data(), later.size()), 0u);
            }
            if (i % 256 == 0) {
                const size_t now = heap_in_use();
                most = std::max(most, now > before ? now - before : 0);
            }
        }
        // A final poll_all drains anything still queued. The packet count must then equal the
        // count at the stop.
        vt::poll_all(r, h, got);
        EXPECT_TRUE(got.status.ok()) << got.status;
        EXPECT_EQ(got.packets.size(), packets) << "packets after the stop";
        EXPECT_EQ(r.stream_count(h), streams);
        EXPECT_LE(most, size_t(1) << 20) << "heap held after the stop";
        // The finished packets are compared with those from draining only the good input on a
        // fresh reader, so nothing after the stop may reach them.
        if (r.finish) {
            // What was still being assembled before the stop, and nothing
            // pushed after it.
            vt::finish(r, h, got);
            EXPECT_EQ(got.finished, vt::drain(r, c.good()).finished);
        }
        r.close(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, BlockedReader, ::testing::ValuesIn(kBlocked),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
