/*
 * Writes each pushed packet as one whole Ogg page through a single page writer, whose serial is
 * set at creation; pages collect in the muxer's output buffer.
 */
#include "ogg/muxer.h"

namespace vorla {

OggMuxer ogg_muxer_create(uint32_t serial) {
    OggMuxer m;
    m.writer.serial = serial;
    return m;
}

std::optional<OggError> ogg_muxer_push_packet(OggMuxer& m, const Packet& packet) {
    return ogg_muxer_push_page(m, packet.payload.span(), packet.pts, packet.discard);
}

std::optional<OggError> ogg_muxer_push_page(OggMuxer& m, std::span<const uint8_t> payload, int64_t pts,
                                            bool end_of_stream) {
    return ogg_write_page(m.writer, m.output, payload, uint64_t(pts), end_of_stream);
}

}  // namespace vorla
