// OggMuxer: each Packet written as one Ogg page. The packet's pts (as an
// unsigned 64-bit value) is the page's granule position and its discard
// flag the page's end-of-stream flag; nothing else of the packet is used.
// No headers are written of the muxer's own: the caller pushes the
// identification and comment headers first.
#pragma once

#include <optional>
#include <span>

#include "base/media.h"
#include "base/output_buffer.h"
#include "ogg/page.h"

namespace vorla {

struct OggMuxer {
    OutputBuffer output;  // pages written and not yet handed out
    OggPageWriter writer;
};

OggMuxer ogg_muxer_create(uint32_t serial);
// PacketTooLarge (payload over kOggMaxPacket bytes) writes nothing.
std::optional<OggError> ogg_muxer_push_packet(OggMuxer& m, const Packet& packet);
// The same for a payload the caller owns, read during the call only: the
// C interface's push, which so copies each byte once, into its page.
std::optional<OggError> ogg_muxer_push_page(OggMuxer& m, std::span<const uint8_t> payload, int64_t pts,
                                            bool end_of_stream);

}  // namespace vorla
