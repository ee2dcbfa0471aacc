// Parses the input as a whole WAV file; a parsed file is written again by
// the WAV muxer and must parse to the same samples. What the parse holds
// stays bounded by the input's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/alloc_counter.h"
#include "vorla/vorla.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorla_stream_info info;
    vorla_packet packet;
    fuzz::AllocBound bound("wav_parse");
    const uint32_t status = vorla_wav_parse(data, size, &info, &packet);
    bound.check(size);
    if (status != 0) return 0;
    vorla_wav_muxer* m = vorla_wav_muxer_create(info.sample_rate, info.channels, 16);
    if (vorla_wav_muxer_push_packet(m, &packet) != 0) abort();
    uint8_t* file = nullptr;
    size_t len = 0;
    if (vorla_wav_muxer_finish(m, &file, &len) != 0) abort();
    vorla_wav_muxer_close(m);
    vorla_stream_info info2;
    vorla_packet packet2;
    if (vorla_wav_parse(file, len, &info2, &packet2) != 0) abort();
    if (packet2.len != packet.len || (packet.len && memcmp(packet.data, packet2.data, packet.len)))
        abort();
    vorla_buffer_free(file, len);
    vorla_stream_info_free(&info);
    vorla_stream_info_free(&info2);
    vorla_packet_free(&packet);
    vorla_packet_free(&packet2);
    return 0;
}
