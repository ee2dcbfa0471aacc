// Drives a vorla_muxer through the C interface for tests: tracks, packets,
// and everything it wrote collected into one buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/tools.h"
#include "vorla/vorla.h"

namespace vt {

struct MuxTrack {
    bool video = true;
    uint32_t track_id = 0;
    uint32_t codec = VORLA_CODEC_H264;
    uint32_t time_base_den = 90000;
    uint32_t width = 0, height = 0;         // video
    uint32_t sample_rate = 0, channels = 0;  // audio
    Bytes config;
};

struct MuxPacket {
    uint32_t track_id = 0;
    int64_t pts = 0, dts = 0, duration = 0;
    bool keyframe = false;
    Bytes data;
};

// Adds the track; returns the status.
uint32_t mux_add(vorla_muxer* m, const MuxTrack& t);
uint32_t mux_push(vorla_muxer* m, const MuxPacket& p);
// Polls once and appends what came out to `out`; returns the status.
uint32_t mux_poll(vorla_muxer* m, Bytes& out);

// Everything our MPEG-TS demuxer hands out for `ts`, as the muxer takes it:
// the streams as described (track id = PID) and every packet in the order
// it came, those of the finish included.
struct MuxInput {
    std::vector<MuxTrack> tracks;
    std::vector<MuxPacket> packets;
};
MuxInput ts_demux_for_mux(const Bytes& ts);

// Creates a muxer (MP4 with the fragment batch; `format` 1: WebM, the batch
// unused), adds the tracks, begins, pushes every packet polling after each,
// flushes and returns the whole output. Any failing status fails the test.
Bytes mux_file(const std::vector<MuxTrack>& tracks, const std::vector<MuxPacket>& packets,
               uint64_t batch = 30, uint32_t format = 0);

}  // namespace vt
