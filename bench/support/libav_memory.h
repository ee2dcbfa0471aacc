// libavformat reading from memory, for side-by-side measurements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/mux_drive.h"

namespace vb {

// Demuxes `bytes` as `format` (e.g. "aac", "mp4", "webm") through a custom
// AVIOContext and an av_read_frame loop; returns the number of packets.
// `options` are demuxer options (e.g. {"decryption_key", hex}).
size_t libav_demux_all(const std::vector<uint8_t>& bytes, const char* format,
                       const std::vector<std::pair<std::string, std::string>>& options = {});

// One stream of a libavformat muxer: `codec_id` is an AVCodecID.
struct LibavTrack {
    bool video = true;
    int codec_id = 0;
    int time_base_den = 1000;
    int width = 0, height = 0;                         // video
    int sample_rate = 0, channels = 0, frame_size = 0;  // audio
    const uint8_t* extradata = nullptr;
    size_t extradata_size = 0;
};

// Muxes the packets as `format` (e.g. "mp4", "webm") through av_write_frame
// into memory behind a non-seekable custom AVIOContext, as a live writer
// would; `options` are muxer options. Returns the number of bytes written.
size_t libav_mux_all(const char* format, const std::vector<LibavTrack>& tracks,
                     const std::vector<MuxPacket>& packets,
                     const std::vector<std::pair<std::string, std::string>>& options = {});

}  // namespace vb
