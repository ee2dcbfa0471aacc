// The handle bases several formats' exports share. Every C handle is a
// struct vorla_* defined beside its exports (the format's .cpp here, or a
// header when more than one file takes it: capture.h, device.h,
// encode_session.h, pipeline.h) and holds its state and, through
// Poisonable (guard.h), the poisoned flag; the auto encoder and the audio
// encode session carry no flag (pipeline.h), and the hotplug handle keeps
// its flag in a block it shares with its bridge thread (device/hotplug.h).
// The stream readers (generic, ADTS, MP3, FLV, Ogg and MPEG-TS demuxers)
// derive from StreamReaderHandle, so one count/at body (stream_reader.*)
// serves them; the writers whose pending output is an OutputBuffer and whose
// poll, flush and close bodies are one (ADTS and Ogg muxers) derive from
// PendingOutputHandle.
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
