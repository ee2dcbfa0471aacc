/* A host built against an installed vorla: writes a short WebM stream and
 * reads it back. Exits 0 when both directions work. */
#include <stdio.h>
#include <string.h>

#include <vorla/vorla.h>

/* Round-trips one packet through the installed library's WebM muxer and demuxer. It checks the ABI
   version, muxes a four-byte VP9 keyframe on track 1, feeds the muxed bytes to a demuxer and
   drains every packet, comparing each with the original frame. Each failing stage returns its own
   exit code, 1 to 6, so the code alone names the broken step. Exit 0 needs exactly one matching
   packet. */
int main(void) {
    static const uint8_t frame[4] = {1, 2, 3, 4};
    vorla_video_track_config track = {1, VORLA_CODEC_VP9, {1, 1000}, 64, 48, NULL, 0};
    vorla_packet packet;
    vorla_muxer* mux;
    vorla_demuxer* demux;
    uint8_t* bytes = NULL;
    size_t len = 0;
    uint8_t has = 0;
    int packets = 0;

    if (vorla_container_ffi_abi_version() != VORLA_CONTAINER_ABI_VERSION) return 1;
    mux = vorla_muxer_create_for_format(VORLA_FORMAT_WEBM);
    if (!mux || vorla_muxer_add_video_track(mux, &track) != VORLA_OK ||
        vorla_muxer_begin(mux) != VORLA_OK)
        return 2;
    memset(&packet, 0, sizeof packet);
    packet.track_id = 1;
    packet.keyframe = 1;
    packet.data = (uint8_t*)frame;
    packet.len = sizeof frame;
    if (vorla_muxer_push_packet(mux, &packet) != VORLA_OK || vorla_muxer_flush(mux) != VORLA_OK ||
        vorla_muxer_poll_bytes(mux, &bytes, &len) != VORLA_OK || len == 0)
        return 3;
    vorla_muxer_close(mux);

    demux = vorla_demuxer_create_for_format(VORLA_FORMAT_WEBM);
    if (!demux || vorla_demuxer_push_bytes(demux, bytes, len) != VORLA_OK) return 4;
    /* Freed only after push_bytes has taken the bytes in, with the length poll_bytes reported. */
    vorla_buffer_free(bytes, len);
    while (vorla_demuxer_poll_packet(demux, &packet, &has) == VORLA_OK && has) {
        if (packet.len != sizeof frame || memcmp(packet.data, frame, sizeof frame) != 0) return 5;
        vorla_packet_free(&packet);
        ++packets;
    }
    vorla_demuxer_close(demux);
    printf("packets: %d\n", packets);
    return packets == 1 ? 0 : 6;
}
