/*
 * Turns an ADTS frame into a raw AAC payload plus a 2-byte AudioSpecificConfig rebuilt from the
 * header's profile, rate index and channel fields, and counts frames in a buffer made only of
 * whole frames back to back.
 */
#include "bitstream/adts_strip.h"

#include "bitstream/adts_header.h"

namespace vorla {

size_t adts_strip_header(std::span<const uint8_t> frame, uint8_t (&asc)[2]) {
    AdtsHeader h;
    const size_t length = adts_read_header(frame, h);
    if (length == 0) return 0;
    const unsigned profile = h.profile, index = h.sampling_index, channels = h.channel_configuration;
    // The object type is profile + 1 in five bits, followed by the 4-bit index split across the
    // two bytes. For example, profile 1, index 4 and channels 2 give 0x12 0x10.
    asc[0] = uint8_t(((profile + 1) << 3) | (index >> 1));
    asc[1] = uint8_t(((index & 1) << 7) | (channels << 3));
    return length;
}

size_t adts_frame_count(std::span<const uint8_t> bytes) {
    size_t count = 0;
    while (!bytes.empty()) {
        AdtsFrame f;
        // One partial or invalid frame anywhere, including a short tail, turns the whole count
        // into 0.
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
