// Packets for the muxer benchmarks, made in memory: 25 fps video and 48 kHz
// audio interleaved by time, payloads of random bytes behind a plausible
// first byte or two, so that vorla and libavformat write the very same
// packets.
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

enum class VideoPayload {
    kH264,  // a 4-byte length, then a slice NAL header, as MP4 and FLV carry H.264
    kVp9,   // a shown profile 0 frame header byte, as libavformat's WebM muxer checks
};

struct SyntheticShape {
    size_t key_min, key_max;      // key frame sizes
    size_t frame_min, frame_max;  // other video frame sizes
    int gop;                      // frames from one key frame to the next; 0 for no video
    size_t audio_min, audio_max;  // audio frame sizes
    int audio_samples;            // samples per audio frame at 48 kHz
    int audio_first_byte;         // written over each audio frame's first byte; -1 to keep it random
    VideoPayload video = VideoPayload::kH264;
};

// 720p-like video at about 8 Mbit/s (key frames of about 150 kB every 2 s,
// others 25..50 kB) with AAC frames (1024 samples) at about 128 kbit/s.
constexpr SyntheticShape k720pAac = {120000, 180000, 25000, 50000, 50, 300, 380, 1024, -1};
// Small slices of about 3 kB, a key frame every second, AAC of about 300
// bytes.
constexpr SyntheticShape kSmallAac = {2000, 4000, 2000, 4000, 25, 200, 400, 1024, -1};
// Opus frames begin with the TOC byte of one 20 ms CELT fullband stereo
// frame, as an encoder writes them.
constexpr int kOpusToc = 0xFC;
// 720p-like VP9 frames with 20 ms Opus frames of about 320 bytes.
constexpr SyntheticShape k720pOpus = {120000, 180000, 25000, 50000, 50, 280, 360, 960, kOpusToc, VideoPayload::kVp9};
// Small VP9 frames as kSmallAac with 20 ms Opus frames of about 150 bytes.
constexpr SyntheticShape kSmallOpus = {2000, 4000, 2000, 4000, 25, 100, 200, 960, kOpusToc, VideoPayload::kVp9};
// Opus alone, 20 ms frames of about 320 bytes.
constexpr SyntheticShape kOpusOnly = {0, 0, 0, 0, 0, 280, 360, 960, kOpusToc};

// Codec configurations for the H.264 and AAC tracks that carry the packets:
// an avcC with one SPS and one PPS, an AudioSpecificConfig for AAC-LC at
// 48 kHz stereo.
constexpr uint8_t kSyntheticAvcC[] = {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x42,
                                      0xC0, 0x1E, 0xDA, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};
constexpr uint8_t kSyntheticAsc[] = {0x11, 0x90};

// Packets of `shape` until their payloads reach `bytes`.
std::vector<SyntheticPacket> synthetic_av(const SyntheticShape& shape, size_t bytes, uint32_t seed);

size_t payload_bytes(const std::vector<SyntheticPacket>& packets);

// The packets of a muxer case, made on first use and kept until another
// size or seed is asked for (one case runs per process): `megabytes` of
// `shape`, or for 0 about 6.7 MB of `small`.
const std::vector<SyntheticPacket>& muxer_packets(const SyntheticShape& small, const SyntheticShape& shape,
                                                  size_t megabytes, uint32_t seed);

}  // namespace vb
