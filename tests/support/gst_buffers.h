// GStreamer as a second reader: the buffers an element chain hands on, each
// with its bytes (multifilesink, one file per buffer) and its times
// (identity's messages), for comparing packets with ours.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/tools.h"

namespace vt {

struct GstPacket {
    Bytes data;
    int64_t pts_ns = -1;  // -1 when GStreamer gives none
    int64_t duration_ns = -1;
};

// Runs `gst-launch-1.0 <chain> ! identity ! multifilesink` with the files in
// `dir`; `chain` ends with the element whose output is wanted, e.g.
// "filesrc location=a.mp3 ! id3demux ! mpegaudioparse". Fails the test when
// the tool is missing or the run fails.
std::vector<GstPacket> gst_buffers(const std::string& chain, const TempDir& dir);

// The caps GStreamer gives the pads of `chain` (run as `gst-launch-1.0 -v
// <chain>` through the fixture cache, reading `input`): every line
// "<element>.GstPad:<pad>: caps = ..." whose element and pad contain
// `pad` ("wavparse0.GstPad:src", "GstFakeSink:"), joined by newlines. Fails
// the test when the run fails. gst-launch may leave out a line for caps set
// while another streaming thread sets others (a chain with a queue, or two
// branches): give it a chain that one thread runs, one branch a call.
std::string gst_caps(const std::string& chain, const std::string& input, const std::string& pad);

}  // namespace vt
