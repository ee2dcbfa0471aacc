// VP9 key frames: the part of the uncompressed frame header that describes
// the stream (profile, bit depth, colour, subsampling, frame size) and the
// vpcC configuration body built from it, for streams whose container
// carries no configuration (WebM).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bitstream/picture_size.h"

namespace vorla {

struct Vp9KeyFrameHeader {
    uint8_t profile = 0;      // 0..3
    uint8_t bit_depth = 8;    // 8, 10 or 12
    uint8_t color_space = 0;  // the header's 3-bit color_space (7 = RGB)
    bool full_range = false;
    uint8_t subsampling_x = 1;
    uint8_t subsampling_y = 1;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The header of the first frame of `frame` (a frame or a superframe) when it
// is a key frame; nullopt for inter frames, shown-existing frames and bytes
// that are not a VP9 frame header.
std::optional<Vp9KeyFrameHeader> parse_vp9_key_frame_header(std::span<const uint8_t> frame);

// The 12-byte vpcC body (version 1, no initialisation data) describing a
// stream that starts with `header`: level 0 (undetermined), colour primaries
// and transfer of the standard the colour space names where it names one,
// else 2 (unspecified). Empty for 4:4:0 subsampling, which vpcC cannot say.
std::vector<uint8_t> vp9_vpcc_from_header(const Vp9KeyFrameHeader& header);

// The picture sizes the frames of `packet` (a frame or a superframe) state
// in their headers: key frames, intra-only frames and inter frames that take
// no reference's size. A frame that shows an existing one, takes a
// reference's size or has a header cut short states none.
std::vector<PictureSize> vp9_stated_frame_sizes(std::span<const uint8_t> packet);

// False when `packet` ends in a superframe index that cannot be split: a
// frame it declares is empty, or the frames run past the bytes before the
// index. A packet without an index is one frame and fits.
bool vp9_superframe_index_fits(std::span<const uint8_t> packet);

// True when `config` is a vpcC body this code reads (version 1, flags 0,
// at least the 12 bytes of the fixed fields); the Matroska CodecPrivate of
// VP9 (a list of feature records) is not.
bool is_vpcc_body(std::span<const uint8_t> config);

}  // namespace vorla
