// Driving a stream reader through the C interface the way a host does: push
// the input in some chunking, poll to exhaustion after every push, then take
// what a finish hands out and the stream list. Every packet and stream is
// copied out and freed with the library's own free functions; the calls'
// statuses come back for the test to assert on.
//
//   vt::DemuxResult r = vt::drain(vt::ts_reader(), input, vt::fixed_chunks(input.size(), 188));
//   EXPECT_TRUE(r.status.ok()) << r.status;
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/tools.h"
#include "vorla/vorla.h"

namespace vt {

// One stream reader's C entry points over an untyped handle, and a small
// input it reads to its stream list (for the tables that need a reader past
// its start). Made with VT_STREAM_READER.
struct StreamReader {
    const char* name;  // "adts_demuxer"
    void* (*create)();
    uint32_t (*push)(void* h, const uint8_t* data, size_t len);
    uint32_t (*poll)(void* h, vorla_packet* out, uint8_t* has);
    size_t (*stream_count)(void* h);
    uint32_t (*stream_at)(void* h, size_t position, vorla_stream_info* out);
    void (*close)(void* h);
    // Readers that hold their last packets until told the input ended;
    // NULL for the others.
    uint32_t (*finish)(void* h, vorla_packet** packets, size_t* count) = nullptr;
    void (*finish_free)(vorla_packet* packets, size_t count) = nullptr;
    // A small valid input, made by the library's own writer, and the number
    // of streams it gives; NULL for a reader without one.
    Bytes (*sample)() = nullptr;
    size_t sample_streams = 0;
};

// The stream readers of the interface, one descriptor each. The generic
// demuxer's create sniffs the format; it has no sample (its own table runs
// it over every format).
const StreamReader& adts_reader();
const StreamReader& mp3_reader();
const StreamReader& flv_reader();
const StreamReader& ts_reader();
const StreamReader& ogg_reader();
const StreamReader& demuxer_reader();
// The readers with a sample, for the tables every one of them joins.
std::vector<const StreamReader*> stream_readers();

struct DemuxPacket {
    uint32_t track_id = 0;
    int64_t pts = 0, dts = 0, duration = 0;
    bool keyframe = false, discard = false;
    Bytes data;
    bool operator==(const DemuxPacket&) const = default;
};

struct DemuxStream {
    uint32_t track_id = 0, codec = 0;
    uint64_t tb_num = 0;
    uint32_t tb_den = 0;
    bool is_video = false;
    uint32_t width = 0, height = 0, sample_rate = 0;
    uint16_t channels = 0;
    Bytes config;
    bool operator==(const DemuxStream&) const = default;
};

// The first status other than VORLA_OK each call gave (0 when none did).
struct ReaderStatuses {
    uint32_t push = 0, poll = 0, stream_at = 0, finish = 0;
    bool ok() const { return push == 0 && poll == 0 && stream_at == 0 && finish == 0; }
    bool operator==(const ReaderStatuses&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ReaderStatuses& s);

struct DemuxResult {
    std::vector<DemuxStream> streams;
    std::vector<DemuxPacket> packets;   // polled, in order
    std::vector<DemuxPacket> finished;  // handed out by the finish
    ReaderStatuses status;
    bool operator==(const DemuxResult&) const = default;
};

DemuxPacket copy_packet(const vorla_packet& p);
DemuxStream copy_stream(const vorla_stream_info& s);

// The packets of a reader of one audio stream (ADTS, MP3, Ogg): track 0,
// every one a keyframe, none discarded, dts = pts.
void expect_one_audio_track(const DemuxResult& r);

// Polls `h` until it has nothing more (or a poll fails), adding to `out`.
void poll_all(const StreamReader& r, void* h, DemuxResult& out);
// Pushes `input` into `h` in chunks of `sizes` (whole when empty; see the
// chunk patterns of support/tools.h), polling
// to exhaustion after every push.
void feed(const StreamReader& r, void* h, const Bytes& input, DemuxResult& out,
          const std::vector<size_t>& sizes = {});
// Finishes `h` when the reader has a finish and copies its stream list.
void finish(const StreamReader& r, void* h, DemuxResult& out);
// A fresh reader fed `input`, finished and closed.
DemuxResult drain(const StreamReader& r, const Bytes& input, const std::vector<size_t>& sizes = {});
// The same for the frame readers (ADTS, MP3), checking what they share:
// every call succeeds, the packets are those of one audio track, and the
// stream appears with the first frame.
DemuxResult drain_frames(const StreamReader& r, const Bytes& input, const std::vector<size_t>& sizes = {});

}  // namespace vt

// A descriptor over the vorla_<prefix>_* functions of one reader.
#define VT_STREAM_READER(prefix)                                                                    \
    ::vt::StreamReader {                                                                            \
        #prefix, []() -> void* { return vorla_##prefix##_create(); },                               \
            [](void* h, const uint8_t* d, size_t n) {                                               \
                return vorla_##prefix##_push_bytes(static_cast<vorla_##prefix*>(h), d, n);          \
            },                                                                                      \
            [](void* h, vorla_packet* p, uint8_t* has) {                                            \
                return vorla_##prefix##_poll_packet(static_cast<vorla_##prefix*>(h), p, has);       \
            },                                                                                      \
            [](void* h) { return vorla_##prefix##_stream_count(static_cast<vorla_##prefix*>(h)); }, \
            [](void* h, size_t i, vorla_stream_info* s) {                                           \
                return vorla_##prefix##_stream_at(static_cast<vorla_##prefix*>(h), i, s);           \
            },                                                                                      \
            [](void* h) { vorla_##prefix##_close(static_cast<vorla_##prefix*>(h)); },               \
    }
