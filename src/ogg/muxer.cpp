#include "ogg/muxer.h"

namespace vorla {

OggMuxer ogg_muxer_create(uint32_t serial) {
    OggMuxer m;
    m.writer.serial = serial;
    return m;
}

std::optional<OggError> ogg_muxer_push_packet(OggMuxer& m, const Packet& packet) {
    return ogg_write_page(m.writer, m.output, packet.payload.span(), uint64_t(packet.pts),
                          packet.discard);
}

}  // namespace vorla
