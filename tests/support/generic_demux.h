// Drives the generic demuxer through the C interface and compares what it
// yields with ffprobe's view of the same file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/stream_reader.h"
#include "support/tools.h"

namespace vt {

// Pushes `bytes` in chunks of `sizes` (whole when empty) into a fresh
// generic demuxer (`format` as for create_for_format), polling after every
// push; `key` is set before the first push. Every call must succeed.
DemuxResult demux(const Bytes& bytes, const std::vector<size_t>& sizes = {}, uint32_t format = 0,
              const std::optional<Bytes>& key = std::nullopt);

// ffprobe's streams with the fields the comparisons use.
struct ProbeStream {
    std::string codec_name, codec_type;
    uint32_t width = 0, height = 0;
    uint32_t sample_rate = 0, channels = 0;  // audio
    std::string time_base;  // "1/12800"
    Bytes extradata;
};
std::vector<ProbeStream> ffprobe_stream_list(const std::string& path);

// Our packets of `track_id` equal `probe`, ffprobe's packets of that stream
// (pts, dts, size, payload hash). Where an edit list starts the track later,
// ffprobe also lists the leading samples it marks discarded, which we may
// not deliver.
void expect_track_matches(const std::vector<ProbePacket>& probe, const DemuxResult& ours, uint32_t track_id);

// Generates a file with ffmpeg through the fixture cache: `args` go between
// the inputs and the output; `files` are the files `inputs` names.
void ffmpeg_make(const std::string& inputs, const std::string& args, const std::string& out,
                 const std::vector<std::string>& files = {});

}  // namespace vt
