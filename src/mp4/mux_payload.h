// The MP4 payload of the generic muxer: a builder slot that takes tracks, a
// writer slot that takes packets, and the streams accepted so far. The
// vorla_muxer_* handle and the encode session both drive the MP4 writer
// through these functions; the writer's bytes wait in its OutputBuffer
// (muxer_mp4_output).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/media.h"
#include "mp4/mux.h"

namespace vorla {

struct Mp4MuxerPayload {
    std::optional<Mp4Muxer> builder;
    std::optional<Mp4Muxer> writer;
    std::vector<StreamInfo> streams;  // one per accepted track, in order
};


Mp4MuxerPayload muxer_mp4_builder_new();
Mp4MuxerPayload muxer_mp4_builder_new_with_fragment_batch(uint64_t n);
// Takes the stream; refused tracks are released and change nothing.
std::optional<Mp4MuxError> muxer_mp4_add_track(Mp4MuxerPayload& p, StreamInfo info);
// Moves the builder into the writer slot (a fresh muxer when it is empty).
// Writes nothing: the init segment comes with the first packet.
Mp4MuxerPayload muxer_mp4_begin(Mp4MuxerPayload&& p);
std::optional<Mp4MuxError> muxer_mp4_push_packet(Mp4MuxerPayload& p, const Packet& packet);
// The same for a payload the caller still owns, read during the call only
// (the packet's own payload is not used): the C interface's push, which so
// copies each byte once into the muxer.
std::optional<Mp4MuxError> muxer_mp4_push_borrowed(Mp4MuxerPayload& p, const Packet& head,
                                                   std::span<const uint8_t> payload);
// The writer's pending output; none before begin.
OutputBuffer* muxer_mp4_output(Mp4MuxerPayload& p);
void muxer_mp4_flush(Mp4MuxerPayload& p);
void muxer_mp4_set_codec_config(Mp4MuxerPayload& p, uint32_t track_id, SharedBytes config);

}  // namespace vorla
