// FLV: the file header and tags, read from pushed bytes and written into a
// caller's buffer. Times are milliseconds. Script data tags are neither
// written nor interpreted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_queue.h"
#include "base/container_error.h"

namespace vorla {

enum class FlvTagType : uint8_t { Audio = 8, Video = 9, Script = 18 };

constexpr size_t kFlvHeaderSize = 13;      // the header and PreviousTagSize0
constexpr size_t kFlvTagHeaderSize = 11;
constexpr size_t kFlvMaxDataSize = 0xFFFFFF;

enum class FlvErrorKind : uint8_t {
    BadSignature = 0,
    UnknownTagType = 1,  // value: the TagType byte
    TagTooLarge = 2,     // value: the data length
    HeaderNotWritten = 3,
};

using FlvError = FormatError<FlvErrorKind>;

struct FlvWriter {
    bool header_written = false;
};

// Appends "FLV", version 1, the TypeFlags, DataOffset 9, PreviousTagSize0.
void flv_write_header(FlvWriter& w, bool has_audio, bool has_video, std::vector<uint8_t>& out);
// Appends one tag whose data is `prefix` then `payload`, and its
// PreviousTagSize. Fails before any header, or for data over 0xFFFFFF bytes,
// appending nothing.
std::optional<FlvError> flv_write_tag(const FlvWriter& w, FlvTagType kind, uint32_t timestamp,
                                      std::span<const uint8_t> prefix,
                                      std::span<const uint8_t> payload, std::vector<uint8_t>& out);
// The same tag in two parts, for a payload the caller places between them:
// the tag header and `prefix` (with the same checks, appending nothing on
// failure), then the PreviousTagSize of `data_size` bytes of tag data.
std::optional<FlvError> flv_write_tag_head(const FlvWriter& w, FlvTagType kind, uint32_t timestamp,
                                           std::span<const uint8_t> prefix, size_t payload_size,
                                           std::vector<uint8_t>& out);
void flv_write_tag_tail(size_t data_size, std::vector<uint8_t>& out);

struct FlvReader {
    ByteQueue input;  // pushed and not consumed
    bool header_parsed = false;
};

// One tag at the front of the reader's input. `data` is a view of the
// input's segments, so it outlives flv_consume_tag.
struct FlvTagView {
    FlvTagType kind = FlvTagType::Script;
    uint32_t timestamp = 0;
    QueuedBytes data;
    size_t total = 0;  // tag header, data and the following PreviousTagSize
};

enum class FlvRead : uint8_t { Tag, NeedMore, Invalid };

void flv_reader_push(FlvReader& r, std::span<const uint8_t> bytes);
// Skips the file header once it is whole, then reads the next tag once it
// and its PreviousTagSize are buffered. `Invalid` consumes nothing and sets
// `error` (BadSignature or UnknownTagType).
FlvRead flv_read_tag(FlvReader& r, FlvTagView& tag, FlvError* error = nullptr);
void flv_consume_tag(FlvReader& r, const FlvTagView& tag);

}  // namespace vorla
