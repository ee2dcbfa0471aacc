// The shared model every demuxer produces and every muxer takes.
#pragma once

#include <cstdint>

#include "base/shared_bytes.h"

namespace vorla {

// Seconds per tick, as num / den.
struct TimeBase {
    uint64_t num = 1;
    uint32_t den = 1;
    bool operator==(const TimeBase&) const = default;
};

enum class MediaKind : uint8_t { Video = 0, Audio = 1 };

enum class CodecId : uint8_t {
    H264 = 0,
    Hevc = 1,
    Av1 = 2,
    Vp9 = 3,
    Aac = 4,
    Opus = 5,
    Mp3 = 6,
    Vorbis = 7,
    Mp4Kind6 = 8,  // MP4-only audio kinds without a name of their own
    Mp4Kind7 = 9,
    Unassigned = 10,
    Pcm = 11,
    Vp8 = 12,
    ProResProxy = 13,
    ProResLt = 14,
    ProRes422 = 15,
    ProResHq = 16,
    ProRes4444 = 17,
    ProRes4444Xq = 18,
};

constexpr uint32_t kCodecIdMax = 18;

// One compressed access unit.
struct Packet {
    SharedBytes payload;
    int64_t pts = 0;
    int64_t dts = 0;
    uint64_t duration = 0;
    uint32_t track_id = 0;
    bool keyframe = false;
    bool discard = false;
};

// One elementary stream: a tagged record whose `kind` says which of the
// video (width, height) or audio (sample_rate, channels) fields hold values;
// the others stay 0.
struct StreamInfo {
    MediaKind kind = MediaKind::Video;
    CodecId codec = CodecId::H264;
    uint32_t track_id = 0;
    TimeBase time_base;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    SharedBytes codec_config;

    static StreamInfo video(CodecId codec, uint32_t track_id, TimeBase tb, uint32_t width,
                            uint32_t height, SharedBytes config) {
        StreamInfo s;
        s.kind = MediaKind::Video;
        s.codec = codec;
        s.track_id = track_id;
        s.time_base = tb;
        s.width = width;
        s.height = height;
        s.codec_config = std::move(config);
        return s;
    }
    static StreamInfo audio(CodecId codec, uint16_t channels, uint32_t track_id,
                            uint32_t sample_rate, TimeBase tb, SharedBytes config) {
        StreamInfo s;
        s.kind = MediaKind::Audio;
        s.codec = codec;
        s.track_id = track_id;
        s.time_base = tb;
        s.sample_rate = sample_rate;
        s.channels = channels;
        s.codec_config = std::move(config);
        return s;
    }
    bool is_video() const { return kind == MediaKind::Video; }
};

}  // namespace vorla
