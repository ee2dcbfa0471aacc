// Test support: runs the WebM demuxer over one input under every chunking.
#pragma once

#include <string>
#include <vector>

#include "support/generic_demux.h"
#include "support/tools.h"
#include "webm/demuxer.h"

namespace vt {

// A packet as plain values, comparable and printable.
struct FlatPacket {
    uint32_t track_id = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    uint64_t duration = 0;
    bool keyframe = false;
    bool discard = false;
    Bytes payload;
    bool operator==(const FlatPacket&) const = default;
};
std::string describe(const FlatPacket& p);

struct WebmDemuxed {
    std::vector<FlatPacket> packets;
    std::vector<vorla::StreamInfo> streams;
    bool failed = false;
};

// Pushes `input` in the given chunk sizes, polling after every push.
WebmDemuxed demux_webm(const Bytes& input, const std::vector<size_t>& chunks);
// The result of one whole push, after checking (EXPECT) that byte-by-byte
// and seeded random pushes give exactly the same packets and streams.
WebmDemuxed demux_webm_all_chunkings(const Bytes& input);

// The same result in the records the generic handle's tests use, for
// comparing the handle with the demuxer below it.
DemuxResult as_generic(const WebmDemuxed& d);

}  // namespace vt
