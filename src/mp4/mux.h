// Fragmented MP4 writer: an initialisation segment (ftyp, moov with empty
// sample tables, mvex) written with the first accepted sample, then one
// moof + mdat per cut fragment. Each fragment holds one track's samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/media.h"
#include "mp4/track_info.h"

namespace vorla {

enum class Mp4MuxError : uint8_t {
    DuplicateTrack = 0,    // add-track: the track_id (or its file track_ID) is taken
    TrackNotFound = 1,     // push: no track with the packet's track_id
    UnsupportedCodec = 2,  // add-track: a kind without an MP4 sample entry
};

// One sample waiting in a track's next fragment.
struct FragmentSample {
    int64_t dts = 0;
    uint32_t duration = 0;  // packet duration, saturated
    uint32_t size = 0;
    uint32_t flags = 0;
    int32_t composition_offset = 0;
};

struct PendingFragment {
    std::vector<FragmentSample> samples;
    // Each sample's payload in its MP4 form: the pushed bytes themselves
    // when they pass unchanged, so they are copied once, into the output.
    std::vector<SharedBytes> payloads;
    uint64_t data_size = 0;
    uint64_t base_decode_time = 0;
    bool active = false;  // holds at least one sample
};

struct Mp4Muxer {
    std::vector<TrackInfo> tracks;        // in order of addition
    std::vector<PendingFragment> pending;  // one per track, same index
    std::vector<uint8_t> output;
    size_t read_pos = 0;
    uint64_t fragment_batch = 30;
    uint32_t sequence_number = 0;
    bool init_written = false;
};

constexpr size_t kMp4OutputReserve = 65536;

Mp4Muxer mp4_muxer_new();
Mp4Muxer mp4_muxer_with_fragment_batch(uint64_t n);

// The file's track_ID: track_id + 1, saturating.
inline uint32_t mp4_file_track_id(uint32_t track_id) {
    return track_id == 0xFFFFFFFF ? track_id : track_id + 1;
}

std::optional<Mp4MuxError> mp4_muxer_add_track(Mp4Muxer& m, TrackInfo info);
// Taken only before the init segment, for a known track without one.
void mp4_muxer_set_codec_config(Mp4Muxer& m, uint32_t track_id, SharedBytes config);

std::optional<Mp4MuxError> mp4_muxer_push_packet(Mp4Muxer& m, const Packet& packet);
void mp4_muxer_flush(Mp4Muxer& m);

// Bytes written and not yet handed out.
std::span<const uint8_t> mp4_muxer_unread(const Mp4Muxer& m);
// Marks everything unread as handed out; empties the buffer once it holds
// 64 KiB or more.
void mp4_muxer_mark_read(Mp4Muxer& m);
// Appends the unread bytes to `destination`; returns their count.
size_t mp4_muxer_poll_bytes(Mp4Muxer& m, std::vector<uint8_t>& destination);

// Writers of the initialisation segment.
void write_ftyp(std::vector<uint8_t>& out, const std::vector<TrackInfo>& tracks);
void write_moov(std::vector<uint8_t>& out, const std::vector<TrackInfo>& tracks);

// One moof + mdat.
void write_fragment(std::vector<uint8_t>& out, uint32_t sequence_number, uint32_t track_ID,
                    uint64_t base_decode_time, std::span<const FragmentSample> samples,
                    std::span<const SharedBytes> payloads);

}  // namespace vorla
