// The push-driven transport stream reader: 188-byte packets, the PAT, the
// PMT of the first program, and PES packets assembled into access units of
// the four kinds. It reads no PCR, checks no continuity counter and never
// resynchronises: the first packet it cannot read stops it for good.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_queue.h"
#include "base/media.h"
#include "ts/pes.h"
#include "ts/pid_map.h"
#include "ts/psi.h"
#include "ts/stream_types.h"

namespace vorla {

struct TsDemuxer {
    ByteQueue input;                       // pushed, not yet consumed
    std::optional<PesUnit> unit;           // completed, not yet handed out
    TsStreamTable streams;                 // from the last PMT read
    PidMap assembly = make_pid_map();      // PES packets being assembled
    PesAssembly* last_assembly = nullptr;  // the entry of last_pid, if any
    uint16_t last_pid = 0;
    std::optional<uint16_t> pmt_pid;       // from the last PAT read
    std::vector<StreamInfo> stream_infos;  // follows `streams` (see refresh)
    // The error that stopped the reader. From then on nothing more is read
    // and pushed bytes are dropped, as they can never be read.
    std::optional<TsDemuxError> stopped;
};

inline TsDemuxer ts_demuxer_create() { return {}; }

// Appends the bytes; parses nothing. Dropped once the reader has stopped.
void ts_demuxer_push_bytes(TsDemuxer& d, std::span<const uint8_t> bytes);

// The next completed unit, nothing (more input needed) or the error that
// stops the reader (the same one on every later call).
struct TsNext {
    std::optional<PesUnit> unit;
    std::optional<TsDemuxError> error;
};
TsNext ts_demuxer_next_unit(TsDemuxer& d);

// Takes every entry out of the assembly map; those that parse become
// units, in PID order.
std::vector<PesUnit> ts_demuxer_flush_units(TsDemuxer& d);

// Adapter to the shared model (time base 1/90000, track id = PID).
std::optional<Packet> ts_demuxer_poll_packet(TsDemuxer& d);
// Rebuilds the stream list from the stream table when their counts differ.
void ts_demuxer_update_streams(TsDemuxer& d);
// The units still being assembled, as packets sorted by PID; the reader
// can be fed and polled afterwards.
std::vector<Packet> ts_demuxer_finish(TsDemuxer& d);

inline constexpr TimeBase kTsTimeBase{1, 90000};

}  // namespace vorla
