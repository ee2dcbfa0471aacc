// Test support: runs the WebM demuxer itself (below the C interface) over
// one input under every chunking, with results in the generic demuxer's
// test records so the two levels compare directly.
#pragma once

#include <string>
#include <vector>

#include "support/generic_demux.h"
#include "support/tools.h"

namespace vt {

std::string describe(const DemuxedPacket& p);

// Pushes `input` in the given chunk sizes, polling after every push.
// `failed` receives the demuxer's failed state at the end.
Demuxed demux_webm(const Bytes& input, const std::vector<size_t>& chunks, bool* failed = nullptr);
// The result of one whole push, after checking (EXPECT) that byte-by-byte
// and seeded random pushes give exactly the same packets and streams.
Demuxed demux_webm_all_chunkings(const Bytes& input, bool* failed = nullptr);

}  // namespace vt
