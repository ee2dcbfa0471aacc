// The FLV writer facade: at most one H.264 video track (id 0) and one AAC or
// MP3 audio track (id 1). Each call writes only into the buffer it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/container_error.h"
#include "base/media.h"
#include "base/output_buffer.h"
#include "flv/flv.h"

namespace vorla {

constexpr uint32_t kFlvVideoTrack = 0;
constexpr uint32_t kFlvAudioTrack = 1;

struct FlvTrackSlot {
    SharedBytes codec_config;
    CodecId codec = CodecId::H264;
    bool sequence_header_sent = false;
};

struct FlvMuxer {
    std::optional<FlvTrackSlot> video;
    std::optional<FlvTrackSlot> audio;
    FlvWriter writer;
    std::vector<uint8_t> scratch;  // a call's tag headers, kept for the next call
};

// The fields of a packet the writer uses; the payload is read during the
// call only.
struct FlvFrame {
    uint32_t track_id = 0;
    int64_t pts = 0;
    int64_t dts = 0;  // milliseconds: the tag timestamp
    bool keyframe = false;
    std::span<const uint8_t> payload;
};

// Adds or replaces the track of the stream's kind; UnsupportedCodec for
// anything but H.264 video, AAC or MP3 audio (the muxer is then unchanged).
std::optional<ContainerError> flv_muxer_add_track(FlvMuxer& m, const StreamInfo& info);
void flv_muxer_write_header(FlvMuxer& m, bool has_audio, bool has_video,
                            std::vector<uint8_t>& out);
// The frame's tag, preceded by the track's sequence header tag the first
// time, written into `out`: one block of exactly their length, the payload
// copied once. On an error `out` is left as it was and the sequence header
// stays due. CompositionTime (pts - dts) is clamped to signed 24 bits; a
// dts outside 0..0xFFFFFFFF is written as timestamp 0.
std::optional<ContainerError> flv_muxer_push_packet(FlvMuxer& m, const FlvFrame& frame, OutputBlock& out);

// CompositionTime for pts and dts, clamped to [-8388608, 8388607].
int32_t flv_composition_time(int64_t pts, int64_t dts);

}  // namespace vorla
