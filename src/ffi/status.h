// The status codes of the three export families and the one place where
// internal errors become them. The pipeline and device families reuse
// numbers with other meanings, so each family has its own enum; the public
// header's VORLA_* constants are the same values under their C names.
#pragma once

#include <cstdint>
#include <optional>

#include "adts/adts.h"
#include "base/container_error.h"
#include "mp3/mp3.h"
#include "codec/codec_error.h"
#include "device/device_error.h"
#include "session/encode_session.h"
#include "mp4/mux.h"
#include "ogg/page.h"
#include "wav/wav.h"
#include "ts/muxer.h"

namespace vorla {

enum class ContainerStatus : uint32_t {
    Ok = 0,
    InvalidArgument = 1,
    WrongState = 2,       // wrong state or wrong variant
    DuplicateTrack = 3,   // MP4 track id taken
    UnknownMp4Track = 4,  // no MP4 track for the packet; ADTS/MP3 frame length refused
    Container = 5,        // any other container error
    Fault = 7,
    Poisoned = 8,
    UnsupportedCodec = 9,  // WebM / FLV muxer
    UnknownTrack = 10,     // WebM / FLV track, MPEG-TS PID
};

enum class PipelineStatus : uint32_t {
    Ok = 0,
    InvalidArgument = 1,
    Poisoned = 2,
    NoBackend = 3,
    Unsupported = 4,
    InvalidInput = 5,
    EncoderBackend = 6,
    EncoderClosed = 7,
    MuxerBase = 8,  // 8 + n: muxer error n of the encode session
    SessionOther = 11,
    Fault = 12,
    DecoderBackend = 13,
    DecoderClosed = 14,
};

enum class DeviceStatus : uint32_t {
    Ok = 0,
    InvalidArgument = 1,
    Poisoned = 2,
    DeviceErrorBase = 3,  // 3 + n for device errors 0..6
    Fault = 10,
    CallbackRegistered = 11,
    PolledWhileRegistered = 12,
    DeviceError7 = 13,
};

inline constexpr uint32_t code(ContainerStatus s) { return static_cast<uint32_t>(s); }
inline constexpr uint32_t code(PipelineStatus s) { return static_cast<uint32_t>(s); }
inline constexpr uint32_t code(DeviceStatus s) { return static_cast<uint32_t>(s); }

// Success, the same 0 in every family.
inline constexpr uint32_t kOk = 0;

// The three codes the frame itself answers with, per family.
struct FamilyStatus {
    uint32_t invalid_argument;
    uint32_t poisoned;
    uint32_t fault;
};

inline constexpr FamilyStatus kContainer{code(ContainerStatus::InvalidArgument),
                                         code(ContainerStatus::Poisoned),
                                         code(ContainerStatus::Fault)};
inline constexpr FamilyStatus kPipeline{code(PipelineStatus::InvalidArgument),
                                        code(PipelineStatus::Poisoned),
                                        code(PipelineStatus::Fault)};
inline constexpr FamilyStatus kDevice{code(DeviceStatus::InvalidArgument),
                                      code(DeviceStatus::Poisoned),
                                      code(DeviceStatus::Fault)};

// ---- container family ----

inline constexpr uint32_t to_status(const ContainerError& e) {
    switch (e.kind) {
        case ContainerError::Kind::Format: return code(ContainerStatus::Container);
        case ContainerError::Kind::UnsupportedCodec: return code(ContainerStatus::UnsupportedCodec);
        case ContainerError::Kind::UnknownTrack: return code(ContainerStatus::UnknownTrack);
    }
    return code(ContainerStatus::Container);
}

inline constexpr uint32_t to_status(Mp4MuxError e) {
    switch (e) {
        case Mp4MuxError::DuplicateTrack: return code(ContainerStatus::DuplicateTrack);
        case Mp4MuxError::TrackNotFound: return code(ContainerStatus::UnknownMp4Track);
        case Mp4MuxError::UnsupportedCodec: return code(ContainerStatus::UnsupportedCodec);
        case Mp4MuxError::EmptyPayload: return code(ContainerStatus::UnknownMp4Track);
        case Mp4MuxError::InvalidTimeBase: return code(ContainerStatus::InvalidArgument);
    }
    return code(ContainerStatus::Container);
}

// The ADTS muxer's only push failure is a payload too long for one frame.
inline constexpr uint32_t to_status(const AdtsError& e) {
    return e.kind == AdtsErrorKind::FrameTooLarge ? code(ContainerStatus::UnknownMp4Track)
                                                  : code(ContainerStatus::Container);
}

// The MP3 writer's only frame error is a body of the wrong length.
inline constexpr uint32_t to_status(const Mp3Error& e) {
    return e.kind == Mp3ErrorKind::FrameSizeMismatch ? code(ContainerStatus::UnknownMp4Track)
                                                     : code(ContainerStatus::Container);
}

// Every WAV parse failure is one container error.
inline constexpr uint32_t to_status(const WavError&) { return code(ContainerStatus::Container); }
// The Ogg muxer's only push failure is a packet too long for one page; the
// reader's errors never reach a status.
inline constexpr uint32_t to_status(const OggError&) { return code(ContainerStatus::Container); }

// ---- pipeline family ----

// Which side of the pipeline a CodecError comes from: encoders (auto
// encoder, encode session, audio encode session) and the video decoder map
// Backend and Closed to different statuses.
enum class CodecSide : uint8_t { Encoder, Decoder };

inline constexpr PipelineStatus kEncoderStatus[] = {
    PipelineStatus::Unsupported, PipelineStatus::NoBackend, PipelineStatus::InvalidInput,
    PipelineStatus::EncoderBackend, PipelineStatus::EncoderClosed};
inline constexpr PipelineStatus kDecoderStatus[] = {
    PipelineStatus::Unsupported, PipelineStatus::NoBackend, PipelineStatus::InvalidInput,
    PipelineStatus::DecoderBackend, PipelineStatus::DecoderClosed};
inline constexpr PipelineStatus kSoftOpusStatus[] = {
    PipelineStatus::DecoderBackend, PipelineStatus::InvalidInput, PipelineStatus::InvalidInput,
    PipelineStatus::InvalidInput,   PipelineStatus::InvalidInput, PipelineStatus::DecoderClosed};

inline constexpr uint32_t to_status(CodecError e, CodecSide side) {
    const auto& table = side == CodecSide::Encoder ? kEncoderStatus : kDecoderStatus;
    return code(table[static_cast<uint8_t>(e)]);
}

// A backend's one-byte result: success is 0, an error goes through the
// table of the export's side.
inline constexpr uint32_t to_status(const CodecResult& r, CodecSide side) {
    return r ? to_status(*r, side) : code(PipelineStatus::Ok);
}

inline constexpr uint32_t to_status(const SoftOpusError& e) {
    return code(kSoftOpusStatus[static_cast<uint8_t>(e.kind)]);
}

// The MPEG-TS muxer's write fails only for a PID with no stream; its
// creation errors make the constructor answer NULL.
inline constexpr uint32_t to_status(const TsMuxError& e) {
    return e.kind == TsMuxErrorKind::UnknownPid ? code(ContainerStatus::UnknownTrack)
                                                : code(ContainerStatus::InvalidArgument);
}

// The encode session's errors: an encoder error through the encoder table,
// a muxer error n as 8 + n.
inline constexpr uint32_t to_status(const EncodeSessionError& e) {
    return e.kind == EncodeSessionError::Kind::Encoder ? to_status(e.codec, CodecSide::Encoder)
                                                       : code(PipelineStatus::MuxerBase) + e.mux;
}


// Ok for no error, else the error's status.
template <class E>
inline constexpr uint32_t to_status(const std::optional<E>& e) {
    return e ? to_status(*e) : kOk;
}

}  // namespace vorla

// ---- device family ----

namespace vorla {

// Device errors 0..6 are DeviceErrorBase + n (3..9); error 7 has a status
// of its own (13).
inline constexpr uint32_t to_status(DeviceError e) {
    const uint32_t n = static_cast<uint8_t>(e) & 7;
    return n == static_cast<uint8_t>(DeviceError::Error7) ? code(DeviceStatus::DeviceError7)
                                                         : code(DeviceStatus::DeviceErrorBase) + n;
}

// A device error met by the pipeline family's capture-fed write, by error.
inline constexpr PipelineStatus kCaptureWriteStatus[8] = {
    PipelineStatus::Unsupported,     // Unsupported
    PipelineStatus::NoBackend,       // NoBackend
    PipelineStatus::InvalidInput,    // InvalidInput
    PipelineStatus::EncoderBackend,  // Backend
    PipelineStatus::EncoderClosed,   // Closed
    PipelineStatus::EncoderBackend,  // Error5
    PipelineStatus::EncoderBackend,  // Error6
    PipelineStatus::SessionOther,    // Error7
};

inline constexpr uint32_t to_pipeline_status(DeviceError e) {
    return code(kCaptureWriteStatus[static_cast<uint8_t>(e) & 7]);
}

}  // namespace vorla
