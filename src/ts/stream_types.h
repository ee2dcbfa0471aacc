// The four elementary stream kinds a transport stream carries here, and the
// one table that ties each to its PMT stream_type(s), PES stream_id, CodecId
// and MediaKind. Reader and writer both look up this table, in either direction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/media.h"

namespace vorla {

enum class TsStreamKind : uint8_t { H264 = 0, Hevc = 1, Aac = 2, MpegAudio = 3 };

// One elementary stream of the program: its PID (13 bits used) and kind.
struct TsStream {
    uint16_t pid = 0;
    TsStreamKind kind = TsStreamKind::H264;
    bool operator==(const TsStream&) const = default;
};

struct TsKindEntry {
    TsStreamKind kind;
    uint8_t stream_type;  // PMT stream_type
    uint8_t stream_id;    // PES stream_id the writer uses
    CodecId codec;
    MediaKind media;
};

// Looked up from the front, so a kind or codec finds its first entry: the
// writer's stream_type. The last entry is read only: MPEG-2 audio (0x04),
// the stream_type writers give MP3 at the half rates (16 to 24 kHz).
inline constexpr std::array<TsKindEntry, 5> kTsKinds{{
    {TsStreamKind::H264, 0x1B, 0xE0, CodecId::H264, MediaKind::Video},
    {TsStreamKind::Hevc, 0x24, 0xE0, CodecId::Hevc, MediaKind::Video},
    {TsStreamKind::Aac, 0x0F, 0xC0, CodecId::Aac, MediaKind::Audio},
    {TsStreamKind::MpegAudio, 0x03, 0xC0, CodecId::Mp3, MediaKind::Audio},
    {TsStreamKind::MpegAudio, 0x04, 0xC0, CodecId::Mp3, MediaKind::Audio},
}};

constexpr const TsKindEntry& ts_kind_entry(TsStreamKind kind) {
    for (const auto& e : kTsKinds)
        if (e.kind == kind) return e;
    return kTsKinds[0];
}

constexpr std::optional<TsStreamKind> ts_kind_for_stream_type(uint8_t stream_type) {
    for (const auto& e : kTsKinds)
        if (e.stream_type == stream_type) return e.kind;
    return std::nullopt;
}

constexpr std::optional<TsStreamKind> ts_kind_for_codec(CodecId codec) {
    for (const auto& e : kTsKinds)
        if (e.codec == codec) return e.kind;
    return std::nullopt;
}

// A table that keeps up to four entries inline; a longer table moves to the
// heap as a whole. The demuxer's stream table and the muxer's streams.
template <class T>
class InlineTable {
public:
    InlineTable() = default;

    void push_back(const T& v) {
        if (heap_.empty() && size_ < inline_.size()) {
            inline_[size_++] = v;
            return;
        }
        if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + size_);
        heap_.push_back(v);
        ++size_;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const T> view() const {
        return heap_.empty() ? std::span<const T>(inline_.data(), size_) : std::span<const T>(heap_);
    }
    std::span<T> view() {
        return heap_.empty() ? std::span<T>(inline_.data(), size_) : std::span<T>(heap_);
    }

private:
    std::array<T, 4> inline_{};
    std::vector<T> heap_;
    size_t size_ = 0;
};

using TsStreamTable = InlineTable<TsStream>;

// Transport packet geometry shared by reader and writer.
inline constexpr size_t kTsPacketSize = 188;
inline constexpr uint8_t kTsSyncByte = 0x47;
inline constexpr size_t kTsPayloadMax = 184;

}  // namespace vorla
