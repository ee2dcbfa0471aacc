/*
 * Reads an ID3v2 tag header. The magic is compared only over the bytes present, so "I" alone needs
 * more input while "IX" is not a tag.
 */
#include "base/id3_tag.h"

namespace vorla {

Id3Read id3_read_header(std::span<const uint8_t> b, uint64_t& tag_length) {
    static constexpr uint8_t kMagic[3] = {'I', 'D', '3'};
    constexpr uint8_t kFooterFlag = 0x10;
    for (size_t i = 0; i < 3 && i < b.size(); ++i)
        if (b[i] != kMagic[i]) return Id3Read::NotATag;
    if (b.size() < kId3HeaderLength) return Id3Read::NeedMore;
    if (b[3] == 0xFF || b[4] == 0xFF) return Id3Read::Invalid;
    uint64_t size = 0;
    for (size_t i = 6; i < kId3HeaderLength; ++i) {
        if (b[i] & 0x80) return Id3Read::Invalid;
        // Syncsafe, 7 bits per byte: 00 00 02 01 gives 2 << 7 | 1 = 257 and a tag length of 267.
        size = size << 7 | b[i];
    }
    tag_length = kId3HeaderLength + size + ((b[5] & kFooterFlag) ? kId3HeaderLength : 0);
    return Id3Read::Tag;
}

}  // namespace vorla
