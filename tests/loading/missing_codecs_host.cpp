// A host on a machine without libavcodec: the loader is told to open a file
// that does not exist in its place. Containers and Opus work; every video or
// AAC backend answers NoBackend; nothing is poisoned. Prints one line per
// call with its status (the test compares them) and exits 0.
#include <cstdio>
#include <cstring>

#include "vorla/vorla.h"

namespace vorla::platform::testing {
const char* libav_library(const char* soname) {
    return strncmp(soname, "libavcodec.", 11) == 0 ? "libavcodec-not-installed.so" : nullptr;
}
}  // namespace vorla::platform::testing

namespace {

void print(const char* call, uint32_t status) { printf("%s %u\n", call, status); }

uint32_t open_video_encoder() {
    vorla_auto_video_encode_config cfg;
    vorla_auto_video_encode_config_h264(&cfg, 64, 64, 1, 30);
    vorla_auto_encoder* encoder = nullptr;
    uint32_t status = vorla_auto_encoder_open(&cfg, &encoder);
    if (encoder) printf("encoder handle given\n");
    vorla_auto_encoder_close(encoder);
    return status;
}

}  // namespace

int main() {
    // An Opus session made before the failed loads goes on working after them.
    vorla_audio_encode_config opus;
    vorla_audio_encode_config_opus(&opus, 48000, 2, 1, 50);
    vorla_audio_encode_session* session = nullptr;
    print("opus_open", vorla_audio_encoder_open(&opus, &session));

    print("video_encoder_open", open_video_encoder());
    print("video_encoder_open_again", open_video_encoder());

    vorla_auto_video_decode_config decode;
    vorla_auto_video_decode_config_new(&decode, VORLA_CODEC_H264, 64, 64, 1, 30, nullptr, 0);
    vorla_decode_session* decoder = nullptr;
    print("video_decoder_open", vorla_decode_session_open(&decode, &decoder));
    if (decoder) printf("decoder handle given\n");
    vorla_decode_session_close(decoder);

    vorla_audio_encode_config aac;
    vorla_audio_encode_config_aac(&aac, 48000, 1, 48000);
    vorla_audio_encode_session* aac_session = nullptr;
    print("aac_open", vorla_audio_encoder_open(&aac, &aac_session));
    if (aac_session) printf("aac handle given\n");
    vorla_audio_encode_session_close(aac_session);

    static float pcm[960 * 2];
    vorla_frame frame = {0, 960, 48000, 2, VORLA_SAMPLE_FORMAT_F32, reinterpret_cast<uint8_t*>(pcm), sizeof pcm};
    print("opus_push", vorla_audio_encode_session_push_pcm(session, &frame));
    vorla_pipeline_ffi_packet packet{};
    uint8_t has = 0;
    print("opus_poll", vorla_audio_encode_session_poll_packet(session, &packet, &has));
    printf("opus_packet %u\n", unsigned(has));
    vorla_pipeline_ffi_packet_free(&packet);
    vorla_audio_encode_session_close(session);

    // A container road.
    vorla_adts_muxer* mux = vorla_adts_muxer_create(48000, 2);
    uint8_t payload[16] = {0x21};
    vorla_packet in = {0, 0, 0, 1024, 1, 0, payload, sizeof payload};
    print("adts_push", vorla_adts_muxer_push_packet(mux, &in));
    uint8_t* bytes = nullptr;
    size_t len = 0;
    print("adts_poll", vorla_adts_muxer_poll_bytes(mux, &bytes, &len));
    printf("adts_bytes %zu\n", len);
    vorla_buffer_free(bytes, len);
    vorla_adts_muxer_close(mux);
    return 0;
}
