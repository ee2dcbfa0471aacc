// Matroska/WebM element IDs, as their full marker-bearing values.
#pragma once

#include <cstdint>

namespace vorla::ebml_id {

// Each constant is the ID's bytes with the length marker kept, the form read_element_id returns.
// The demuxer compares them directly, and write_ebml_id emits 1 to 4 bytes chosen by magnitude.
inline constexpr uint32_t kEbml = 0x1A45DFA3;
inline constexpr uint32_t kEbmlVersion = 0x4286;
inline constexpr uint32_t kEbmlReadVersion = 0x42F7;
inline constexpr uint32_t kEbmlMaxIdLength = 0x42F2;
inline constexpr uint32_t kEbmlMaxSizeLength = 0x42F3;
inline constexpr uint32_t kDocType = 0x4282;
inline constexpr uint32_t kDocTypeVersion = 0x4287;
inline constexpr uint32_t kDocTypeReadVersion = 0x4285;
// Neither a master in is_master nor read in leaf_is_read, so the demuxer skips it without
// buffering its data.
inline constexpr uint32_t kVoid = 0xEC;
// Entered as a master by the demuxer; the muxer writes it with an unknown size.
inline constexpr uint32_t kSegment = 0x18538067;
inline constexpr uint32_t kSeekHead = 0x114D9B74;
inline constexpr uint32_t kSeek = 0x4DBB;
inline constexpr uint32_t kInfo = 0x1549A966;
inline constexpr uint32_t kTimecodeScale = 0x2AD7B1;
inline constexpr uint32_t kMuxingApp = 0x4D80;
inline constexpr uint32_t kWritingApp = 0x5741;
inline constexpr uint32_t kTracks = 0x1654AE6B;
inline constexpr uint32_t kTrackEntry = 0xAE;
inline constexpr uint32_t kTrackNumber = 0xD7;
inline constexpr uint32_t kTrackUid = 0x73C5;
inline constexpr uint32_t kTrackType = 0x83;
inline constexpr uint32_t kCodecId = 0x86;
inline constexpr uint32_t kCodecPrivate = 0x63A2;
inline constexpr uint32_t kContentEncodings = 0x6D80;
inline constexpr uint32_t kContentEncoding = 0x6240;
inline constexpr uint32_t kVideo = 0xE0;
inline constexpr uint32_t kPixelWidth = 0xB0;
inline constexpr uint32_t kPixelHeight = 0xBA;
inline constexpr uint32_t kAudio = 0xE1;
inline constexpr uint32_t kSamplingFrequency = 0xB5;
inline constexpr uint32_t kChannels = 0x9F;
// Besides being a master, a Cluster, SeekHead, Info, Tracks or Cues header closes any open Cluster
// of unknown size.
inline constexpr uint32_t kCluster = 0x1F43B675;
inline constexpr uint32_t kTimecode = 0xE7;
// Always read whole by the demuxer, even outside a BlockGroup, whereas a Block is read only inside
// one.
inline constexpr uint32_t kSimpleBlock = 0xA3;
inline constexpr uint32_t kBlockGroup = 0xA0;
inline constexpr uint32_t kBlock = 0xA1;
inline constexpr uint32_t kBlockDuration = 0x9B;
// Only its presence counts: the demuxer marks the group's block as not a keyframe without
// buffering its data.
inline constexpr uint32_t kReferenceBlock = 0xFB;
inline constexpr uint32_t kCues = 0x1C53BB6B;
inline constexpr uint32_t kCuePoint = 0xBB;
inline constexpr uint32_t kCueTrackPositions = 0xB7;

}  // namespace vorla::ebml_id
