// Handle layouts. Every handle is one heap block holding one state and the
// poisoned flag. Stream readers whose exports share bodies (ADTS and MP3
// demuxers) derive from StreamReaderHandle; byte-accumulating writers whose
// exports share bodies (ADTS and Ogg muxers) derive from PendingOutputHandle.
#pragma once

#include <vector>

#include "base/media.h"
#include "base/output_buffer.h"
#include "ffi/guard.h"

namespace vorla {

struct StreamReaderHandle : Poisonable {
    virtual ~StreamReaderHandle() = default;
    virtual const std::vector<StreamInfo>& streams() const = 0;
};

struct PendingOutputHandle : Poisonable {
    virtual ~PendingOutputHandle() = default;
    virtual OutputBuffer& output() = 0;
};

}  // namespace vorla
