// Packets for the muxer benchmarks, made in memory: 25 fps video and 48 kHz
// audio interleaved by time, payloads of random bytes (a 4-byte length
// prefix on each video frame, as MP4 and FLV carry H.264), so that vorla and
// libavformat write the very same packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vb {

struct SyntheticPacket {
    int track;      // 0 video, 1 audio
    int64_t index;  // frame number within its track
    bool keyframe;
    std::vector<uint8_t> data;
};

struct SyntheticShape {
    size_t key_min, key_max;      // key frame sizes
    size_t frame_min, frame_max;  // other video frame sizes
    int gop;                      // frames from one key frame to the next; 0 for no video
    size_t audio_min, audio_max;  // audio frame sizes
    int audio_samples;            // samples per audio frame at 48 kHz
};

// 720p-like video at about 8 Mbit/s (key frames of about 150 kB every 2 s,
// others 25..50 kB) with AAC frames (1024 samples) at about 128 kbit/s.
constexpr SyntheticShape k720pAac = {120000, 180000, 25000, 50000, 50, 300, 380, 1024};
// The same video with 20 ms Opus frames of about 320 bytes.
constexpr SyntheticShape k720pOpus = {120000, 180000, 25000, 50000, 50, 280, 360, 960};
// Opus alone, 20 ms frames of about 320 bytes.
constexpr SyntheticShape kOpusOnly = {0, 0, 0, 0, 0, 280, 360, 960};

// Packets of `shape` until their payloads reach `bytes`.
std::vector<SyntheticPacket> synthetic_av(const SyntheticShape& shape, size_t bytes, uint32_t seed);

size_t payload_bytes(const std::vector<SyntheticPacket>& packets);

}  // namespace vb
