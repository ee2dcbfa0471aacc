/*
 * Writes FLV file headers and tags into a caller's byte vector, and reads tags back from a byte
 * queue that the caller fills with flv_reader_push. Writing needs flv_write_header first, because
 * it sets the writer flag that flv_write_tag_head checks. A tag is either written whole by
 * flv_write_tag or split into a head, a payload the caller places, and a tail. Reading skips the
 * file header on the first call that finds it whole, then returns a view of each whole tag. That
 * tag stays at the front of the queue until flv_consume_tag drops its total length.
 */
#include "flv/flv.h"

#include "base/byte_reader.h"
#include "base/byte_writer.h"

namespace vorla {

void flv_write_header(FlvWriter& w, bool has_audio, bool has_video, std::vector<uint8_t>& out) {
    ByteWriter b(out);
    b.bytes(reinterpret_cast<const uint8_t*>("FLV"), 3);
    b.u8(1);
    // TypeFlags: 4 marks audio and 1 marks video, so both together give 5.
    b.u8(uint8_t((has_audio ? 4 : 0) | (has_video ? 1 : 0)));
    b.u32be(9);
    b.u32be(0);
    w.header_written = true;
}

std::optional<FlvError> flv_write_tag_head(const FlvWriter& w, FlvTagType kind, uint32_t timestamp,
                                           std::span<const uint8_t> prefix, size_t payload_size,
                                           std::vector<uint8_t>& out) {
    // Both checks return before anything is appended, so `out` is untouched on failure.
    if (!w.header_written) return FlvError{FlvErrorKind::HeaderNotWritten};
    // Testing payload_size alone first keeps the sum from wrapping on a huge payload_size, so the
    // 24-bit DataSize below always fits.
    if (payload_size > kFlvMaxDataSize || prefix.size() + payload_size > kFlvMaxDataSize)
        return FlvError{FlvErrorKind::TagTooLarge, prefix.size() + payload_size};
    ByteWriter b(out);
    b.u8(static_cast<uint8_t>(kind));
    b.u24be(uint32_t(prefix.size() + payload_size));
    // The timestamp is split into its low 24 bits and then its high byte as TimestampExtended;
    // 0x01020304 gives 02 03 04, then 01.
    b.u24be(timestamp & 0xFFFFFF);
    b.u8(uint8_t(timestamp >> 24));
    b.u24be(0);
    b.bytes(prefix);
    return std::nullopt;
}

void flv_write_tag_tail(size_t data_size, std::vector<uint8_t>& out) {
    // PreviousTagSize counts the 11-byte tag header plus the data, so 5 bytes of data give 16.
    ByteWriter(out).u32be(uint32_t(data_size + kFlvTagHeaderSize));
}

std::optional<FlvError> flv_write_tag(const FlvWriter& w, FlvTagType kind, uint32_t timestamp,
                                      std::span<const uint8_t> prefix,
                                      std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
    if (auto e = flv_write_tag_head(w, kind, timestamp, prefix, payload.size(), out)) return e;
    ByteWriter(out).bytes(payload);
    flv_write_tag_tail(prefix.size() + payload.size(), out);
    return std::nullopt;
}

void flv_reader_push(FlvReader& r, std::span<const uint8_t> bytes) { r.input.append(bytes); }

namespace {

FlvRead invalid(FlvError* error, FlvError e) {
    if (error) *error = e;
    return FlvRead::Invalid;
}

std::optional<FlvTagType> tag_type(uint8_t byte) {
    switch (byte) {
        case 8: return FlvTagType::Audio;
        case 9: return FlvTagType::Video;
        case 18: return FlvTagType::Script;
        default: return std::nullopt;
    }
}

// The file header: waits for DataOffset + 4 bytes and skips them.
FlvRead skip_file_header(FlvReader& r, FlvError* error) {
    ByteReader b(r.input.peek(0, 9));
    if (!b.has(9)) return FlvRead::NeedMore;
    auto signature = b.bytes(3);
    if (signature[0] != 'F' || signature[1] != 'L' || signature[2] != 'V')
        return invalid(error, {FlvErrorKind::BadSignature});
    b.skip(2);
    // DataOffset counts the header bytes; adding 4 also skips PreviousTagSize0, so the usual 9
    // gives 13. The sum is taken in 64 bits so it cannot wrap.
    uint64_t skip = uint64_t(b.u32be()) + 4;
    // Nothing is consumed until the whole skip is buffered; the next call reads the header again.
    if (r.input.size() < skip) return FlvRead::NeedMore;
    r.input.consume(size_t(skip));
    r.header_parsed = true;
    return FlvRead::Tag;
}

}  // namespace

FlvRead flv_read_tag(FlvReader& r, FlvTagView& tag, FlvError* error) {
    if (!r.header_parsed) {
        FlvRead header = skip_file_header(r, error);
        if (header != FlvRead::Tag) return header;
    }
    ByteReader b(r.input.peek(0, kFlvTagHeaderSize));
    if (!b.has(kFlvTagHeaderSize)) return FlvRead::NeedMore;
    uint8_t type = b.u8();
    auto kind = tag_type(type);
    if (!kind) return invalid(error, {FlvErrorKind::UnknownTagType, type});
    size_t size = b.u24be();
    uint32_t timestamp = b.u24be();
    timestamp |= uint32_t(b.u8()) << 24;
    b.skip(3);  // StreamID
    // Waits for the data and the 4-byte PreviousTagSize after it, whose value is not read here.
    // The subtraction cannot wrap because the 11 header bytes were just found buffered.
    if (r.input.size() - kFlvTagHeaderSize < size + 4) return FlvRead::NeedMore;
    tag.kind = *kind;
    tag.timestamp = timestamp;
    tag.data = r.input.share(kFlvTagHeaderSize, size);
    tag.total = kFlvTagHeaderSize + size + 4;
    return FlvRead::Tag;
}

void flv_consume_tag(FlvReader& r, const FlvTagView& tag) { r.input.consume(tag.total); }

}  // namespace vorla
