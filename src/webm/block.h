// Block and SimpleBlock data: track number, relative timecode, flags and
// the frames, unpacked from any of the four lacing modes. A block is checked
// whole when it is parsed; its frames are then cut one at a time with a
// small cursor, so a lace of many frames costs no memory per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorla {

enum class Lacing : uint8_t { None = 0, Xiph = 1, Fixed = 2, Ebml = 3 };

// Where the next frame of a block stands.
struct LaceCursor {
    size_t size_pos = 0;   // next lace size to read (Xiph, EBML)
    size_t data_pos = 0;   // first byte of the next frame
    uint64_t size = 0;     // Fixed: every frame's size; EBML: the previous one
    uint16_t left = 1;     // frames still to cut, the last one included
    uint16_t done = 0;     // frames cut so far
    Lacing lacing = Lacing::None;
};

struct ParsedBlock {
    uint64_t track_number = 0;
    int64_t timestamp = 0;  // cluster timecode + relative timecode, saturating
    uint8_t flags = 0;
    LaceCursor frames;      // at the first frame
};

inline constexpr uint8_t kBlockKeyframe = 0x80;

// Parses the data of one Block or SimpleBlock element in a cluster whose
// timecode is `cluster_timecode`: `head` is its first bytes (all of them, or
// at least its header and lace sizes) of `size` in all. Nullopt for a
// malformed block, or one whose lace sizes run past `head`.
std::optional<ParsedBlock> webm_parse_block(std::span<const uint8_t> head, size_t size,
                                            uint64_t cluster_timecode);
inline std::optional<ParsedBlock> webm_parse_block(std::span<const uint8_t> data,
                                                   uint64_t cluster_timecode) {
    return webm_parse_block(data, data.size(), cluster_timecode);
}

// The next frame of a block of `size` bytes that parsed, as (offset, length)
// in its data; moves the cursor on. `head` holds the block's first bytes, at
// least through its lace sizes. Call only while `cursor.left` is not 0.
std::pair<size_t, size_t> webm_next_frame(std::span<const uint8_t> head, size_t size,
                                          LaceCursor& cursor);

// Every frame of a block that parsed.
std::vector<std::span<const uint8_t>> webm_block_frames(std::span<const uint8_t> data,
                                                        const ParsedBlock& block);

}  // namespace vorla
