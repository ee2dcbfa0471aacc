// VP9 uncompressed frame headers: the key frame's description, the vpcC
// built from it, and the picture sizes frames state.
#include "bitstream/vp9.h"

#include <algorithm>

#include "base/bit_reader.h"

namespace vorla {

namespace {

constexpr uint8_t kColorSpaceRgb = 7;
constexpr uint32_t kSyncCode = 0x498342;

// color_config(): bit depth, colour space, range and subsampling.
bool read_color_config(BitReader& r, Vp9KeyFrameHeader& h) {
    uint32_t v = 0;
    h.bit_depth = 8;
    if (h.profile >= 2) {
        if (!r.try_bits(1, v)) return false;
        h.bit_depth = v ? 12 : 10;
    }
    if (!r.try_bits(3, v)) return false;
    h.color_space = uint8_t(v);
    bool extended = h.profile == 1 || h.profile == 3;
    if (h.color_space != kColorSpaceRgb) {
        if (!r.try_bits(1, v)) return false;
        h.full_range = v != 0;
        h.subsampling_x = h.subsampling_y = 1;
        if (extended) {
            uint32_t sx = 0, sy = 0, reserved = 0;
            if (!r.try_bits(1, sx) || !r.try_bits(1, sy) || !r.try_bits(1, reserved) || reserved) return false;
            h.subsampling_x = uint8_t(sx);
            h.subsampling_y = uint8_t(sy);
        }
        return true;
    }
    // RGB exists only in the profiles with 4:4:4.
    h.full_range = true;
    h.subsampling_x = h.subsampling_y = 0;
    return extended && r.try_bits(1, v) && v == 0;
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
    if (!r.try_bits(2, marker) || marker != 2 || !r.try_bits(1, low) || !r.try_bits(1, high)) return std::nullopt;
    h.profile = uint8_t(high << 1 | low);
    if (h.profile == 3 && (!r.try_bits(1, v) || v != 0)) return std::nullopt;
    uint32_t show_existing = 0, frame_type = 0;
    if (!r.try_bits(1, show_existing) || show_existing) return std::nullopt;
    if (!r.try_bits(1, frame_type) || frame_type != 0) return std::nullopt;  // 0: key frame
    r.skip(std::min<size_t>(2, r.bits_left()));                           // show_frame, error_resilient_mode
    uint32_t sync = 0;
    if (!r.try_bits(24, sync) || sync != kSyncCode) return std::nullopt;
    if (!read_color_config(r, h)) return std::nullopt;
    uint32_t w = 0, hgt = 0;
    if (!r.try_bits(16, w) || !r.try_bits(16, hgt)) return std::nullopt;
    h.width = w + 1;
    h.height = hgt + 1;
    return h;
}

namespace {

// A superframe index: a marker byte at both ends of the packet's last
// bytes, the frame sizes little-endian between.
struct SuperframeIndex {
    size_t frames = 0;
    size_t size_bytes = 0;  // per frame size, 1 to 4
    size_t length = 0;      // of the whole index
};

std::optional<SuperframeIndex> superframe_index(std::span<const uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    const uint8_t marker = packet.back();
    if ((marker & 0xE0) != 0xC0) return std::nullopt;
    SuperframeIndex index{size_t(marker & 7) + 1, size_t((marker >> 3) & 3) + 1, 0};
    index.length = 2 + index.size_bytes * index.frames;
    if (packet.size() < index.length || packet[packet.size() - index.length] != marker) return std::nullopt;
    return index;
}

// The size of frame `f` of the index.
size_t frame_size(std::span<const uint8_t> packet, const SuperframeIndex& index, size_t f) {
    const uint8_t* at = packet.data() + packet.size() - index.length + 1 + f * index.size_bytes;
    size_t size = 0;
    for (size_t b = 0; b < index.size_bytes; ++b) size |= size_t(at[b]) << (8 * b);
    return size;
}

// The frames of a superframe as far as they fit before its index, or the
// packet as one frame.
std::vector<std::span<const uint8_t>> superframe_frames(std::span<const uint8_t> packet) {
    auto index = superframe_index(packet);
    if (!index) return packet.empty() ? std::vector<std::span<const uint8_t>>{} : std::vector{packet};
    std::vector<std::span<const uint8_t>> out;
    size_t at = 0, end = packet.size() - index->length;
    for (size_t f = 0; f < index->frames; ++f) {
        const size_t size = frame_size(packet, *index, f);
        if (size > end - at) break;
        out.push_back(packet.subspan(at, size));
        at += size;
    }
    return out;
}

// The size one frame's header states, as far as it states one.
std::optional<PictureSize> stated_size(std::span<const uint8_t> frame) {
    BitReader r(frame);
    uint32_t marker = 0, low = 0, high = 0, v = 0;
    if (!r.try_bits(2, marker) || marker != 2 || !r.try_bits(1, low) || !r.try_bits(1, high)) return std::nullopt;
    Vp9KeyFrameHeader h;
    h.profile = uint8_t(high << 1 | low);
    if (h.profile == 3 && !r.try_skip(1)) return std::nullopt;
    uint32_t show_existing = 0, key = 0, show = 0, error_resilient = 0;
    if (!r.try_bits(1, show_existing) || show_existing) return std::nullopt;
    if (!r.try_bits(1, key) || !r.try_bits(1, show) || !r.try_bits(1, error_resilient)) return std::nullopt;
    key = key == 0;  // frame_type 0 is a key frame
    uint32_t intra_only = 0;
    if (!key && !show && !r.try_bits(1, intra_only)) return std::nullopt;
    if (!key && !error_resilient && !r.try_skip(2)) return std::nullopt;  // reset_frame_context
    if (key || intra_only) {
        if (!r.try_bits(24, v) || v != kSyncCode) return std::nullopt;
        if ((key || h.profile > 0) && !read_color_config(r, h)) return std::nullopt;
        if (!key && !r.try_skip(8)) return std::nullopt;  // refresh_frame_flags
    } else {
        if (!r.try_skip(8 + 3 * 4)) return std::nullopt;  // refresh_frame_flags, references
        for (int i = 0; i < 3; ++i) {
            uint32_t found_ref = 0;
            if (!r.try_bits(1, found_ref) || found_ref) return std::nullopt;  // the reference's size
        }
    }
    uint32_t w = 0, hgt = 0;
    if (!r.try_bits(16, w) || !r.try_bits(16, hgt)) return std::nullopt;
    return PictureSize{w + 1, hgt + 1};
}

}  // namespace

std::vector<PictureSize> vp9_stated_frame_sizes(std::span<const uint8_t> packet) {
    std::vector<PictureSize> sizes;
    for (auto frame : superframe_frames(packet))
        if (auto size = stated_size(frame)) sizes.push_back(*size);
    return sizes;
}

bool vp9_superframe_index_fits(std::span<const uint8_t> packet) {
    auto index = superframe_index(packet);
    if (!index) return true;
    size_t left = packet.size() - index->length;
    for (size_t f = 0; f < index->frames; ++f) {
        const size_t size = frame_size(packet, *index, f);
        if (size == 0 || size > left) return false;
        left -= size;
    }
    return true;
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
