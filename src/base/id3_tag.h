// The ID3v2 tag header (ID3v2.4 section 3.1; v2.2 and v2.3 alike): "ID3",
// two version bytes, flags, and the size of what follows the header in four
// syncsafe bytes (seven bits each), not counting the ten-byte footer that the
// flags' footer bit announces. Audio streams that are plain frames (MP3
// files, ADTS in HLS packed-audio segments, whose tag carries the segment's
// timestamp) may begin with one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorla {

inline constexpr size_t kId3HeaderLength = 10;

enum class Id3Read : uint8_t { NotATag, NeedMore, Tag, Invalid };

// Reads a tag header at the front of `bytes`. `NotATag` as soon as the bytes
// differ from "ID3"; `NeedMore` while they are a shorter prefix of a header;
// `Invalid` when a version byte is 0xFF or a size byte has its top bit set;
// else `Tag` with the whole tag's length, header (and footer) included.
Id3Read id3_read_header(std::span<const uint8_t> bytes, uint64_t& tag_length);

}  // namespace vorla
