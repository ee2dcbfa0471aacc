// VP9 uncompressed frame header (key frames) and the vpcC built from it.
#include "bitstream/vp9.h"

#include <algorithm>

#include "base/bit_reader.h"

namespace vorla {

namespace {

constexpr uint8_t kColorSpaceRgb = 7;

// Reads `n` bits when that many are left; false otherwise.
bool take(BitReader& r, unsigned n, uint32_t& v) {
    if (r.bits_left() < n) return false;
    v = r.bits(n);
    return true;
}

// color_config(): bit depth, colour space, range and subsampling.
bool read_color_config(BitReader& r, Vp9KeyFrameHeader& h) {
    uint32_t v = 0;
    h.bit_depth = 8;
    if (h.profile >= 2) {
        if (!take(r, 1, v)) return false;
        h.bit_depth = v ? 12 : 10;
    }
    if (!take(r, 3, v)) return false;
    h.color_space = uint8_t(v);
    bool extended = h.profile == 1 || h.profile == 3;
    if (h.color_space != kColorSpaceRgb) {
        if (!take(r, 1, v)) return false;
        h.full_range = v != 0;
        h.subsampling_x = h.subsampling_y = 1;
        if (extended) {
            uint32_t sx = 0, sy = 0, reserved = 0;
            if (!take(r, 1, sx) || !take(r, 1, sy) || !take(r, 1, reserved) || reserved) return false;
            h.subsampling_x = uint8_t(sx);
            h.subsampling_y = uint8_t(sy);
        }
        return true;
    }
    // RGB exists only in the profiles with 4:4:4.
    h.full_range = true;
    h.subsampling_x = h.subsampling_y = 0;
    return extended && take(r, 1, v) && v == 0;
}

struct ColourCodes {
    uint8_t primaries, transfer, matrix;
};

// ISO/IEC 23091-2 codes for the header's colour space.
constexpr ColourCodes kColourCodes[8] = {
    {2, 2, 2},  // unknown
    {2, 2, 5},  // BT.601 (the 625-line matrix)
    {1, 1, 1},  // BT.709
    {6, 6, 6},  // SMPTE 170M
    {7, 7, 7},  // SMPTE 240M
    {9, 2, 9},  // BT.2020 non-constant luminance; transfer not implied
    {2, 2, 2},  // reserved
    {2, 2, 0},  // RGB: identity matrix
};

}  // namespace

std::optional<Vp9KeyFrameHeader> parse_vp9_key_frame_header(std::span<const uint8_t> frame) {
    BitReader r(frame);
    Vp9KeyFrameHeader h;
    uint32_t marker = 0, low = 0, high = 0, v = 0;
    if (!take(r, 2, marker) || marker != 2 || !take(r, 1, low) || !take(r, 1, high)) return std::nullopt;
    h.profile = uint8_t(high << 1 | low);
    if (h.profile == 3 && (!take(r, 1, v) || v != 0)) return std::nullopt;
    uint32_t show_existing = 0, frame_type = 0;
    if (!take(r, 1, show_existing) || show_existing) return std::nullopt;
    if (!take(r, 1, frame_type) || frame_type != 0) return std::nullopt;  // 0: key frame
    r.skip(std::min<size_t>(2, r.bits_left()));                           // show_frame, error_resilient_mode
    uint32_t sync = 0;
    if (!take(r, 24, sync) || sync != 0x498342) return std::nullopt;
    if (!read_color_config(r, h)) return std::nullopt;
    uint32_t w = 0, hgt = 0;
    if (!take(r, 16, w) || !take(r, 16, hgt)) return std::nullopt;
    h.width = w + 1;
    h.height = hgt + 1;
    return h;
}

bool is_vpcc_body(std::span<const uint8_t> config) {
    return config.size() >= 12 && config[0] == 1 && config[1] == 0 && config[2] == 0 && config[3] == 0;
}

std::vector<uint8_t> vp9_vpcc_from_header(const Vp9KeyFrameHeader& h) {
    uint8_t chroma = 0;  // 4:2:0 (siting not carried by the bitstream)
    if (h.subsampling_x == 1 && h.subsampling_y == 0)
        chroma = 2;  // 4:2:2
    else if (h.subsampling_x == 0 && h.subsampling_y == 0)
        chroma = 3;  // 4:4:4
    else if (h.subsampling_x == 0)
        return {};  // 4:4:0
    const ColourCodes& c = kColourCodes[h.color_space & 7];
    return {1,         0,  0, 0,  // version 1, flags 0
            h.profile, 0,         // level: undetermined
            uint8_t(h.bit_depth << 4 | chroma << 1 | (h.full_range ? 1 : 0)),
            c.primaries, c.transfer, c.matrix,
            0,         0};  // no codec initialisation data
}

}  // namespace vorla
