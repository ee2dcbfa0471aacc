/*
 * Decodes EBML variable-length integers, leaf values and UTF-8 checks from byte spans. The shared
 * reader read_raw checks the first byte's length marker and reads that many bytes big-endian.
 * read_vint then strips the marker, read_element_id keeps it, and read_element_size flags the
 * all-ones pattern as unknown. A vint running past the span reports NeedMore, not Invalid, so an
 * incremental caller can wait for more bytes.
 */
#include "webm/ebml.h"

#include <algorithm>
#include <bit>

#include "base/byte_reader.h"

namespace vorla {

namespace {

// An empty span, or one shorter than the marker's length, leaves the default NeedMore with length
// 0. A zero first byte, a length over max_length or a first byte under min_first is Invalid. The
// value keeps the marker: 0x42 0x86 gives length 2, value 0x4286.
Vint read_raw(std::span<const uint8_t> bytes, unsigned max_length, uint8_t min_first) {
    Vint out;
    if (bytes.empty()) return out;
    uint8_t first = bytes[0];
    unsigned length = vint_length(first);
    if (length == 0 || length > max_length || first < min_first) {
        out.status = VintStatus::Invalid;
        return out;
    }
    if (bytes.size() < length) return out;
    out.status = VintStatus::Ok;
    out.length = uint8_t(length);
    out.value = ByteReader(bytes).uNbe(length);
    return out;
}

}  // namespace

Vint read_vint(std::span<const uint8_t> bytes) {
    Vint v = read_raw(bytes, 8, 0x01);
    // Masking with the length's all-ones clears the marker: 0x81 becomes 1, and 0x40 0x7F becomes
    // 127.
    if (v.status == VintStatus::Ok) v.value &= vint_all_ones(v.length);
    return v;
}

Vint read_element_id(std::span<const uint8_t> bytes) {
    // A first byte of 0x10 or more has its marker within the first nibble,
    // so the ID is at most 4 bytes long.
    return read_raw(bytes, 4, 0x10);
}

ElementSize read_element_size(std::span<const uint8_t> bytes) {
    ElementSize s;
    s.vint = read_vint(bytes);
    // 0xFF reads as length 1, value 127, which is all-ones and so unknown; the muxer's Segment
    // size 0x1FFFFFFF is the four-byte case.
    if (s.vint.status == VintStatus::Ok) s.unknown = s.vint.value == vint_all_ones(s.vint.length);
    return s;
}

std::optional<uint64_t> ebml_read_uint(std::span<const uint8_t> data) {
    if (data.size() > 8) return std::nullopt;
    return ByteReader(data).uNbe(data.size());
}

std::optional<double> ebml_read_float(std::span<const uint8_t> data) {
    if (data.size() == 8) return std::bit_cast<double>(ByteReader(data).u64be());
    if (data.size() == 4) return double(std::bit_cast<float>(ByteReader(data).u32be()));
    return std::nullopt;
}

std::span<const uint8_t> ebml_string_bytes(std::span<const uint8_t> data) {
    // With no NUL, find returns end and the whole span is kept.
    auto nul = std::find(data.begin(), data.end(), uint8_t(0));
    return data.first(size_t(nul - data.begin()));
}

bool utf8_valid(std::span<const uint8_t> s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // Lead bytes 0xC0, 0xC1, 0xF5 and above, and stray continuation bytes 0x80..0xBF, reach
        // the false branch; the lead's low bits start the code point.
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return false;
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Rejects overlong three- and four-byte forms and surrogates: E0 80 80 decodes to 0, below
        // 0x800, and ED A0 80 decodes to 0xD800.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace vorla
