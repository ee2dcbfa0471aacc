#include "bitstream/adts_strip.h"

#include "bitstream/adts_header.h"

namespace vorla {

size_t adts_strip_header(std::span<const uint8_t> frame, uint8_t (&asc)[2]) {
    AdtsFrame f;
    if (adts_read_frame(frame, f) != FrameRead::Frame) return 0;
    unsigned profile = f.header.profile;
    unsigned index = f.header.sampling_index;
    unsigned channels = f.header.channel_configuration;
    asc[0] = uint8_t(((profile + 1) << 3) | (index >> 1));
    asc[1] = uint8_t(((index & 1) << 7) | (channels << 3));
    return f.header_length;
}

size_t adts_frame_count(std::span<const uint8_t> bytes) {
    size_t count = 0;
    while (!bytes.empty()) {
        AdtsFrame f;
        if (adts_read_frame(bytes, f) != FrameRead::Frame) return 0;
        bytes = bytes.subspan(f.frame_length);
        ++count;
    }
    return count;
}

ConvertedUnit adts_to_raw_aac(std::span<const uint8_t> frame) {
    uint8_t asc[2];
    size_t header = adts_strip_header(frame, asc);
    if (header == 0) return {SharedBytes::copy(frame), {}};
    return {SharedBytes::copy(frame.subspan(header)), SharedBytes::copy(asc, 2)};
}

}  // namespace vorla
