/*
 * Builds raw EBML bytes for WebM tests. An element is its ID bytes, a vint size and the payload,
 * joined by cat. Numbers are stored big-endian. stream_head gives the EBML header, then a Segment
 * of unknown size holding Info and Tracks, so any bytes a test appends become Segment content.
 */
#include "support/ebml_build.h"

#include <bit>
#include <cstring>

#include "webm/ebml_ids.h"

namespace vt::ebml {

using namespace vorla::ebml_id;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes id_bytes(uint32_t id) {
    Bytes out;
    bool started = false;
    // Leading zero bytes are dropped, but the last byte is always kept: 0x1A45DFA3 gives 1A 45 DF
    // A3, and 0xA3 gives A3.
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint8_t b = uint8_t(id >> shift);
        if (b || started || shift == 0) out.push_back(b), started = true;
    }
    return out;
}

Bytes size_vint(uint64_t size, int length) {
    if (length == 0) {
        length = 1;
        while (length < 8 && size >= (uint64_t(1) << (7 * length)) - 1) ++length;
    }
    Bytes out(static_cast<size_t>(length));
    // The marker bit 7*length lands in the first byte: length 1 with size 5 gives 85.
    uint64_t v = size | (uint64_t(1) << (7 * length));
    for (int i = length - 1; i >= 0; --i, v >>= 8) out[size_t(i)] = uint8_t(v);
    return out;
}

Bytes unknown_size(int length) {
    Bytes out(size_t(length), 0xFF);
    // The first byte holds length-1 zero bits, then ones: length 8 gives 01 and seven FF bytes,
    // and length 1 gives FF.
    out[0] = uint8_t(0xFF >> (length - 1));
    return out;
}

Bytes el(uint32_t id, const Bytes& data) { return cat({id_bytes(id), size_vint(data.size()), data}); }

Bytes el_unknown(uint32_t id, const Bytes& data, int size_length) {
    return cat({id_bytes(id), unknown_size(size_length), data});
}

Bytes el_uint(uint32_t id, uint64_t value) {
    Bytes data;
    // The do-while makes value 0 still one byte, 00; 0x1234 gives 12 34.
    do data.insert(data.begin(), uint8_t(value)), value >>= 8;
    while (value);
    return el(id, data);
}

Bytes el_str(uint32_t id, const std::string& text) { return el(id, Bytes(text.begin(), text.end())); }

Bytes el_f64(uint32_t id, double value) {
    auto bits = std::bit_cast<uint64_t>(value);
    Bytes data(size_t{8});
    for (int i = 7; i >= 0; --i, bits >>= 8) data[size_t(i)] = uint8_t(bits);
    return el(id, data);
}

Bytes el_f32(uint32_t id, float value) {
    auto bits = std::bit_cast<uint32_t>(value);
    Bytes data(size_t{4});
    for (int i = 3; i >= 0; --i, bits >>= 8) data[size_t(i)] = uint8_t(bits);
    return el(id, data);
}

Bytes block_data(uint64_t track, int16_t relative, uint8_t flags, const Bytes& rest) {
    // The timecode is stored as 16-bit two's complement, so -1 becomes FF FF.
    auto r = uint16_t(relative);
    // The track number is a size-style vint: track 1 becomes 81.
    return cat({size_vint(track), {uint8_t(r >> 8), uint8_t(r), flags}, rest});
}

Bytes track(uint64_t number, uint64_t type, const std::string& codec_id, const Bytes& codec_private) {
    Bytes body = cat({el_uint(kTrackNumber, number), el_uint(kTrackType, type), el_str(kCodecId, codec_id)});
    if (!codec_private.empty()) body = cat({body, el(kCodecPrivate, codec_private)});
    return body;
}

Bytes stream_head(std::initializer_list<Bytes> track_entries, uint64_t timecode_scale) {
    Bytes entries;
    for (const Bytes& t : track_entries) entries = cat({entries, el(kTrackEntry, t)});
    Bytes header = el(kEbml, cat({el_uint(kEbmlVersion, 1), el_str(kDocType, "webm")}));
    Bytes info = el(kInfo, el_uint(kTimecodeScale, timecode_scale));
    return cat({header, id_bytes(kSegment), unknown_size(8), info, el(kTracks, entries)});
}

}  // namespace vt::ebml
