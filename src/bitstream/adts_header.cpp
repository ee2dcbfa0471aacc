/*
 * Holds the rate and channel tables and the bit packing of the 7- or 9-byte ADTS header.
 * adts_read_header checks the sync word, sizes the header from protection_absent and decodes the
 * fixed fields. adts_read_frame builds on it: it adds the 13-bit frame length and block count,
 * then decides between waiting for more input, a whole frame, or invalid data. write_adts_header
 * packs the same fields in reverse for a header without CRC.
 */
#include "bitstream/adts_header.h"

namespace vorla {

namespace {

constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};

// Configurations 0 to 14; 8 to 10 are reserved.
constexpr uint16_t kChannels[15] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8};

}  // namespace

std::optional<uint32_t> aac_sampling_rate(uint8_t index) {
    if (index >= 13) return std::nullopt;
    return kRates[index];
}

std::optional<uint8_t> adts_sampling_index(uint32_t sample_rate) {
    for (uint8_t i = 0; i < 13; ++i)
        if (kRates[i] == sample_rate) return i;
    return std::nullopt;
}

uint16_t adts_channels_for_configuration(uint8_t configuration) {
    return configuration < 15 ? kChannels[configuration] : 0;
}

namespace {

bool has_sync(std::span<const uint8_t> b) { return b[0] == 0xFF && b[1] >= 0xF0; }

}  // namespace

size_t adts_read_header(std::span<const uint8_t> b, AdtsHeader& header) {
    if (b.size() < 7 || !has_sync(b)) return 0;
    // protection_absent set means no CRC, so the header is 7 bytes. Clear, a 2-byte CRC follows
    // and the header is 9.
    const size_t h = (b[1] & 1) ? 7 : 9;
    if (b.size() < h) return 0;
    const uint8_t s = (b[2] >> 2) & 15;
    header.sample_rate = s < 13 ? kRates[s] : 0;
    header.sampling_index = s;
    // The 3-bit channel configuration straddles two bytes: its top bit is the last bit of byte 2,
    // and its other two bits are the top of byte 3.
    header.channel_configuration = uint8_t((b[2] & 1) << 2 | b[3] >> 6);
    header.profile = b[2] >> 6;
    return h;
}

FrameRead adts_read_frame(std::span<const uint8_t> b, size_t available, AdtsFrame& frame) {
    const size_t n = available;
    if (b.size() < 7) return FrameRead::NeedMore;
    if (!has_sync(b)) return FrameRead::Invalid;
    AdtsHeader header;
    const size_t h = adts_read_header(b, header);
    if (h == 0) return FrameRead::NeedMore;  // the CRC still to come
    // The 13-bit length spans bytes 3 to 5. For example, b[3]&3 = 1, b[4] = 0 and b[5] = 0x20 give
    // 2048 + 0 + 1 = 2049.
    size_t len = size_t(b[3] & 3) << 11 | size_t(b[4]) << 3 | size_t(b[5]) >> 5;
    // Compared with all buffered bytes, not just `b`, so a frame can be accepted while only its
    // front is in view.
    if (n < len) return FrameRead::NeedMore;
    if (len < h) return FrameRead::Invalid;
    if (header.sampling_index >= 13) return FrameRead::Invalid;
    frame.header = header;
    frame.frame_length = len;
    frame.header_length = h;
    frame.raw_data_blocks = uint8_t((b[6] & 3) + 1);
    return FrameRead::Frame;
}

void write_adts_header(ByteWriter& w, uint8_t p, uint8_t s, uint8_t c, size_t payload_size) {
    check(payload_size <= kAdtsMaxPayload, "ADTS payload too large");
    size_t len = payload_size + 7;
    w.u8(0xFF);
    w.u8(0xF1);
    // The mask 0xC1 keeps the profile in bits 7-6 and the channel top bit in bit 0, and clears bit
    // 1. The sampling index is then ORed into bits 5-2.
    w.u8(uint8_t((((p << 6) | (c >> 2)) & 0xC1) | (s << 2)));
    w.u8(uint8_t((c << 6) | (len >> 11)));
    w.u8(uint8_t(len >> 3));
    w.u8(uint8_t((len << 5) | 0x1F));
    w.u8(0xFC);
}

}  // namespace vorla
