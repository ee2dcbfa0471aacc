// The encode session: one video encoder joined with a fragmented-MP4 writer
// holding one track. Frames go into the encoder; every packet it has ready
// moves into the writer (after the encoder's codec configuration, which the
// writer takes only before its initialisation segment); the whole file stays
// in the writer until the session is finished.
//
// The writer's timescale is the time base's denominator, so packet times
// (pts, dts, duration) are multiplied by the numerator, saturating, on their
// way in; with a numerator of 1 they pass unchanged. The encoder's own
// packets keep the timestamps they were given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "codec/backends.h"
#include "mp4/mux_payload.h"

namespace vorla {

struct EncodeSession {
    Mp4MuxerPayload muxer;                 // destroyed after the encoder
    std::unique_ptr<VideoEncoder> encoder;
    uint32_t track_id = 0;
    uint64_t time_base_num = 1;
};

// Encoder(e): an encoder operation failed; Mux(n): the writer refused a
// packet with Mp4MuxError code n.
struct EncodeSessionError {
    enum class Kind : uint8_t { Encoder, Mux } kind = Kind::Encoder;
    CodecError codec = CodecError::Backend;
    uint8_t mux = 0;

    static EncodeSessionError encoder(CodecError e) { return {Kind::Encoder, e, 0}; }
    static EncodeSessionError muxer(Mp4MuxError e) { return {Kind::Mux, CodecError::Backend, uint8_t(e)}; }
};
using EncodeSessionResult = std::optional<EncodeSessionError>;

// A session around `encoder`, or the writer's refusal of its track. The
// encoder is dropped when the track is refused.
std::variant<std::unique_ptr<EncodeSession>, Mp4MuxError> open_encode_session(
    std::unique_ptr<VideoEncoder> encoder);

// One frame into the encoder, then every ready packet into the writer.
EncodeSessionResult encode_and_mux(EncodeSession& s, const VideoFrame& frame);
// Every packet the encoder has ready into the writer.
EncodeSessionResult drain_encoder_into_muxer(EncodeSession& s);
// Flushes the encoder, drains it, and writes every pending fragment; the
// file is then encode_session_output().
EncodeSessionResult finish_encode_session(EncodeSession& s);
// The whole file written so far.
std::span<const uint8_t> encode_session_output(EncodeSession& s);

}  // namespace vorla
