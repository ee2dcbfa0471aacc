// AV1 OBU walk and sequence header sizes.
#include "bitstream/av1.h"

#include "base/bit_reader.h"

namespace vorla {

namespace {

constexpr unsigned kObuSequenceHeader = 1;

// uvlc(): leading zeros, a one, then as many bits as there were zeros
// (none from 32 zeros on: the value is then 2^32 - 1).
bool try_skip_uvlc(BitReader& r) {
    size_t zeros = 0;
    // Each zero bit before the first one bumps zeros; the terminating one bit is not counted.
    for (uint32_t bit = 0; !bit; zeros += !bit)
        if (!r.try_bits(1, bit)) return false;
    return zeros >= 32 || r.try_skip(zeros);
}

// leb128(): at most 8 bytes; false when the bytes run out first.
bool read_leb128(std::span<const uint8_t> in, size_t& pos, uint64_t& value) {
    value = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if (pos >= in.size()) return false;
        const uint8_t b = in[pos++];
        // Seven payload bits per byte, lowest group first. For example, 0xAC 0x02 gives 0x2C + (2
        // << 7) = 300.
        value |= uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return true;
    }
    return true;
}

}  // namespace

std::optional<PictureSize> av1_sequence_header_size(std::span<const uint8_t> payload) {
    BitReader r(payload);
    uint32_t v = 0, reduced = 0;
    // seq_profile (3 bits) and still_picture (1) are skipped. reduced_still_picture_header then
    // decides whether the timing and operating-point blocks are present at all.
    if (!r.try_skip(3 + 1) || !r.try_bits(1, reduced)) return std::nullopt;  // profile, still_picture
    if (reduced) {
        if (!r.try_skip(5)) return std::nullopt;  // seq_level_idx[0]
    } else {
        uint32_t timing = 0, decoder_model = 0, display_delay = 0, points = 0, delay_bits = 0;
        if (!r.try_bits(1, timing)) return std::nullopt;
        if (timing) {
            uint32_t equal_interval = 0;
            // num_units_in_display_tick and time_scale, then equal_picture_interval.
            if (!r.try_skip(32 + 32) || !r.try_bits(1, equal_interval)) return std::nullopt;
            if (equal_interval && !try_skip_uvlc(r)) return std::nullopt;  // num_ticks_per_picture_minus_1
            if (!r.try_bits(1, decoder_model)) return std::nullopt;
            if (decoder_model) {
                if (!r.try_bits(5, delay_bits) || !r.try_skip(32 + 5 + 5)) return std::nullopt;
                // delay_bits later sizes the two buffer delays of each operating point that has
                // decoder model info.
                ++delay_bits;  // buffer_delay_length_minus_1 + 1
            }
        }
        if (!r.try_bits(1, display_delay) || !r.try_bits(5, points)) return std::nullopt;
        // operating_points_cnt_minus_1 is stored minus one, so points = 0 still reads one
        // operating point.
        for (uint32_t i = 0; i <= points; ++i) {
            uint32_t level = 0;
            if (!r.try_skip(12) || !r.try_bits(5, level)) return std::nullopt;  // operating_point_idc
            if (level > 7 && !r.try_skip(1)) return std::nullopt;                // seq_tier
            if (decoder_model) {
                if (!r.try_bits(1, v)) return std::nullopt;
                // The two buffer delays take delay_bits each, plus one bit for
                // low_delay_mode_flag.
                if (v && !r.try_skip(2 * size_t(delay_bits) + 1)) return std::nullopt;
            }
            if (display_delay) {
                if (!r.try_bits(1, v)) return std::nullopt;
                if (v && !r.try_skip(4)) return std::nullopt;
            }
        }
    }
    uint32_t wbits = 0, hbits = 0, w = 0, h = 0;
    // Each dimension is stored minus 1 in frame_width_bits_minus_1 + 1 bits. For example, wbits 10
    // reads an 11-bit value, and 1919 gives a width of 1920.
    if (!r.try_bits(4, wbits) || !r.try_bits(4, hbits) || !r.try_bits(wbits + 1, w) || !r.try_bits(hbits + 1, h))
        return std::nullopt;
    return PictureSize{w + 1, h + 1};
}

std::vector<PictureSize> av1_stated_sizes(std::span<const uint8_t> obus) {
    std::vector<PictureSize> sizes;
    size_t pos = 0;
    while (pos < obus.size()) {
        const uint8_t header = obus[pos++];
        // In the OBU header byte, the type is in bits 6-3, the extension flag in bit 2 and
        // has_size in bit 1.
        if (header & 0x81) break;  // obu_forbidden_bit, obu_reserved_1bit
        const unsigned type = (header >> 3) & 15;
        // The post-increment both checks that the extension byte exists and steps past it.
        if ((header & 4) && pos++ >= obus.size()) break;  // obu_extension_header
        // Without obu_has_size_field the OBU runs to the end of the buffer.
        uint64_t size = obus.size() - pos;
        if ((header & 2) && !read_leb128(obus, pos, size)) break;
        // A stated size past the remaining bytes ends the walk. For example, header 0x0A (type 1,
        // has_size) with leb128 size 11 covers exactly the next 11 bytes.
        if (size > obus.size() - pos) break;
        if (type == kObuSequenceHeader)
            if (auto s = av1_sequence_header_size(obus.subspan(pos, size_t(size)))) sizes.push_back(*s);
        pos += size_t(size);
    }
    return sizes;
}

}  // namespace vorla
