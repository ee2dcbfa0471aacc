/*
 * Encodes EBML IDs, vint sizes and leaf elements into a ByteWriter, the inverse of the reader in
 * ebml.cpp; each element is an ID, a size, then content.
 */
#include "webm/ebml_writer.h"

#include <bit>

#include "webm/ebml_ids.h"

namespace vorla {

size_t ebml_vint_length(uint64_t v) {
    size_t n = 1;
    while (n < 8 && v > (uint64_t(1) << (7 * n)) - 2) ++n;
    return n;
}

void write_ebml_vint(ByteWriter& w, uint64_t v) {
    if (v > kEbmlMaxVint) v = kEbmlMaxVint;
    size_t n = ebml_vint_length(v);
    // Sets the marker bit just above the 7n value bits, then writes n bytes big-endian: 127
    // becomes 0x40 0x7F.
    uint64_t coded = v | (uint64_t(1) << (7 * n));
    for (size_t i = n; i-- > 0;) w.u8(uint8_t(coded >> (8 * i)));
}

void write_ebml_id(ByteWriter& w, uint32_t id) {
    int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
    for (int i = n - 1; i >= 0; --i) w.u8(uint8_t(id >> (8 * i)));
}

void write_element_header(ByteWriter& w, uint32_t id, uint64_t size) {
    write_ebml_id(w, id);
    write_ebml_vint(w, size);
}

void write_uint_element(ByteWriter& w, uint32_t id, uint64_t value) {
    // (71 - leading zeros)/8 rounds the value's bit count up to whole bytes: 0xFF takes 1, 0x100
    // takes 2. 0x80|n is then a one-byte size vint.
    int n = value == 0 ? 1 : (71 - std::countl_zero(value)) / 8;
    write_ebml_id(w, id);
    w.u8(uint8_t(0x80 | n));
    for (int i = n - 1; i >= 0; --i) w.u8(uint8_t(value >> (8 * i)));
}

void write_float_element(ByteWriter& w, uint32_t id, double value) {
    write_ebml_id(w, id);
    w.u8(0x88);
    w.u64be(std::bit_cast<uint64_t>(value));
}

void write_binary_element(ByteWriter& w, uint32_t id, std::span<const uint8_t> bytes) {
    write_element_header(w, id, bytes.size());
    w.bytes(bytes);
}

void write_string_element(ByteWriter& w, uint32_t id, std::string_view text) {
    write_binary_element(
        w, id, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void write_simple_block(ByteWriter& w, uint64_t track_number, int16_t relative_timecode,
                        bool keyframe, std::span<const uint8_t> data) {
    // Content is the track vint, two timecode bytes, one flags byte and the data.
    uint64_t size = ebml_vint_length(track_number) + 3 + data.size();
    write_element_header(w, ebml_id::kSimpleBlock, size);
    write_ebml_vint(w, track_number);
    w.u16be(static_cast<uint16_t>(relative_timecode));
    w.u8(keyframe ? 0x80 : 0x00);
    w.bytes(data);
}

}  // namespace vorla
