/*
 * Drives vorla's general muxer over a packet list. Each packet is pushed and then polled, and the
 * polled bytes are counted and freed. After the last packet, a flush and one final poll collect
 * what remains, and the muxer is closed. The caller's muxer must not be used after the call
 * returns.
 */
#include "support/mux_drive.h"

#include <stdexcept>

namespace vb {

size_t vorla_mux_all(vorla_muxer* m, const std::vector<MuxPacket>& packets, uint32_t track_base) {
    size_t written = 0;
    // Draining after every push keeps output from piling up inside the muxer.
    auto poll = [&] {
        uint8_t* data = nullptr;
        size_t len = 0;
        vorla_muxer_poll_bytes(m, &data, &len);
        written += len;
        vorla_buffer_free(data, len);
    };
    for (const MuxPacket& mp : packets) {
        vorla_packet p{};
        // With stream 1 and track_base 1, the track id is 2.
        p.track_id = uint32_t(mp.stream) + track_base;
        p.pts = mp.pts;
        p.dts = mp.dts;
        p.duration = mp.duration;
        p.keyframe = mp.keyframe;
        p.data = const_cast<uint8_t*>(mp.data);
        p.len = mp.size;
        if (vorla_muxer_push_packet(m, &p)) throw std::runtime_error("packet refused");
        poll();
    }
    // The flush comes before the final poll so that any bytes still held are counted.
    vorla_muxer_flush(m);
    poll();
    vorla_muxer_close(m);
    return written;
}

}  // namespace vb
