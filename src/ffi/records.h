// Conversions between the C records and the internal model.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <vector>

#include "base/fault.h"
#include "base/media.h"
#include "base/output_buffer.h"
#include "ffi/status.h"
#include "vorla/vorla.h"

namespace vorla {

// A (pointer, length) byte input whose pointer is NULL with a non-zero length.
inline bool bad_bytes(const void* data, size_t len) { return data == nullptr && len != 0; }

// Every input the caller hands over as (pointer, length), inside the guarded
// body, before anything reads it: a length whose bytes number more than
// kMaxCapacity is no buffer at all (the copy the input gets would ask for
// that capacity), an internal fault reported at `where`, the call site.
template <class T>
std::span<const T> input_span(const T* data, size_t count,
                              std::source_location where = std::source_location::current()) {
    check_capacity(capacity_of(count, sizeof(T)), where);
    return {data, count};
}

// Codec values a track configuration may carry: 0..18 except the unassigned 10.
inline bool codec_value_valid(uint32_t codec) {
    return codec <= kCodecIdMax && codec != static_cast<uint32_t>(CodecId::Unassigned);
}

// A packet's fields without its payload, for writers that read the
// caller's bytes during the call; non-zero flag bytes mean true.
Packet packet_head_from_c(const vorla_packet& in);

// Copies the payload (an input_span); non-zero flag bytes mean true.
Packet packet_from_c(const vorla_packet& in, std::source_location where = std::source_location::current());
// Hands the payload over in a block of its own: the payload's malloc'd
// block itself when the packet is its only holder (SharedBytes::
// release_malloc), else a fresh copy; the packet's reference is released.
void packet_to_c(Packet&& packet, vorla_packet* out);
// Fills the record from the packet's fields, with `data` (`len` bytes, a
// block the caller of the poll will own) as its payload.
void packet_head_to_c(const Packet& packet, uint8_t* data, size_t len, vorla_packet* out);
// Hands out a copy; the StreamInfo stays as it is.
void stream_info_to_c(const StreamInfo& info, vorla_stream_info* out);

// Nullopt when the configuration is refused (status 1): a codec outside the
// valid values or a NULL configuration with a non-zero length.
// The configuration bytes are an input_span.
std::optional<StreamInfo> audio_track_from_c(const vorla_audio_track_config& in);
std::optional<StreamInfo> video_track_from_c(const vorla_video_track_config& in);

// The byte polls of every accumulating muxer: the unread bytes as one block
// of exactly that length ((NULL, 0) when none), the buffer empty after. A
// unit the writer put straight into a block of its own is that block;
// anything else is copied once into a fresh one.
void hand_out(OutputBuffer& out, uint8_t** data, size_t* len);
// Copies bytes into a fresh block, (NULL, 0) when empty.
uint8_t* copy_out(const uint8_t* data, size_t len);

// Packet polls: fills the record from an optional packet.
inline uint32_t poll_result(std::optional<Packet>&& packet, vorla_packet* out, uint8_t* has) {
    if (!packet) {
        *has = 0;
        return kOk;
    }
    packet_to_c(std::move(*packet), out);
    *has = 1;
    return kOk;
}

}  // namespace vorla
