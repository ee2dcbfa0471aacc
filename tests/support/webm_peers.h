// Test support: a Matroska/WebM file written by another program, read by
// our demuxer and checked against independent readers.
#pragma once

#include <cstdint>
#include <string>

#include "support/webm_demux.h"

namespace vt {

// The file through our demuxer under every chunking (and through the
// generic handle), checked frame by frame against mkvinfo (track,
// timestamp, key flag, duration, size) and ffprobe (payload hashes and key
// flags per stream, stream kind, codec, geometry, rate, channels, codec
// configuration), with `scale` the file's TimecodeScale. Every track of the
// file must give a stream. `ffprobe_keys` false leaves out ffprobe's key
// flags, for files whose blocks mark delta frames as key (BlockGroups with no
// ReferenceBlock): ffmpeg finds the truth in the frame headers, while the
// file's own flags, which we hand out, are compared with mkvinfo's.
// Returns our result.
WebmDemuxed check_webm_against_peers(const std::string& file, uint64_t scale, bool ffprobe_keys = true);

}  // namespace vt
