// Fragmented MP4 writer: an initialisation segment (ftyp, moov with empty
// sample tables, mvex), then one moof + mdat per cut fragment. Each
// fragment holds one track's samples. The init segment goes out with the
// first accepted sample once every track whose configuration comes from its
// payloads (no configuration given; H.264 or HEVC parameter sets in Annex B,
// an ADTS header) has had its first packet, and at the latest before the
// first fragment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/media.h"
#include "base/output_buffer.h"
#include "base/track_index.h"
#include "mp4/track_info.h"

namespace vorla {

enum class Mp4MuxError : uint8_t {
    DuplicateTrack = 0,    // add-track: the track_id (or its file track_ID) is taken
    TrackNotFound = 1,     // push: no track with the packet's track_id
    UnsupportedCodec = 2,  // add-track: a kind without an MP4 sample entry
    EmptyPayload = 3,      // push: a sample of no bytes (nothing is written)
    InvalidTimeBase = 4,   // add-track: a time base denominator of 0
};

// The most sample bytes one mdat holds: its size is 32 bits, header included.
inline constexpr uint64_t kMp4MaxFragmentData = 0xFFFFFFFFull - 8;

// One sample waiting in a track's next fragment.
struct FragmentSample {
    int64_t dts = 0;
    uint32_t duration = 0;  // packet duration, saturated
    uint32_t size = 0;
    uint32_t flags = 0;
    int32_t composition_offset = 0;
};

// A sample's payload in its MP4 form: Annex B already converted to 4-byte
// lengths when it was pushed, or the pushed bytes shared with `skip`
// leading bytes (an ADTS header) left out. Each payload byte is copied once
// more, into the output.
struct FragmentPayload {
    SharedBytes bytes;
    uint32_t skip = 0;  // leading bytes not written
    std::span<const uint8_t> written() const { return bytes.span().subspan(skip); }
};

struct PendingFragment {
    std::vector<FragmentSample> samples;
    std::vector<FragmentPayload> payloads;
    uint64_t data_size = 0;
    uint64_t base_decode_time = 0;
    bool active = false;  // holds at least one sample
};

// A track's decode timeline: decode times are written `dts_shift` ticks
// later than pushed, so that a track whose first dts is negative starts at
// 0. Fixed by the track's first packet; composition offsets are written
// against the shifted times, so presentation times are unchanged.
struct TrackTimeline {
    int64_t dts_shift = 0;
    bool started = false;
};

struct Mp4Muxer {
    std::vector<TrackInfo> tracks;        // in order of addition
    std::vector<PendingFragment> pending;  // one per track, same index
    std::vector<TrackTimeline> timelines;  // one per track, same index
    TrackIndex by_file_id;                 // file track_ID -> index
    // Tracks whose configuration is still to come from their first payload
    // (H.264 and HEVC parameter sets, an ADTS header): the init segment
    // waits for them until a fragment must be written.
    size_t awaiting_config = 0;
    std::vector<bool> awaited;  // one per track, same index
    OutputBuffer output;  // between calls: whole boxes only
    std::vector<uint8_t> fragment_head;  // moof and mdat header being written
    uint64_t fragment_batch = 30;
    // A sample that would take the fragment's data past this goes into a
    // new fragment (kMp4MaxFragmentData; smaller only in tests).
    uint64_t max_fragment_data = kMp4MaxFragmentData;
    uint32_t sequence_number = 0;
    bool init_written = false;
};

Mp4Muxer mp4_muxer_new();
Mp4Muxer mp4_muxer_with_fragment_batch(uint64_t n);

// The file's track_ID: track_id + 1, saturating.
inline uint32_t mp4_file_track_id(uint32_t track_id) {
    return track_id == 0xFFFFFFFF ? track_id : track_id + 1;
}

std::optional<Mp4MuxError> mp4_muxer_add_track(Mp4Muxer& m, TrackInfo info);
// The position of the track with this id in `tracks`.
std::optional<size_t> mp4_track_index(const Mp4Muxer& m, uint32_t track_id);
// The track at `index` waits no longer for a configuration from its payloads.
void mp4_track_configured(Mp4Muxer& m, size_t index);
// Taken only before the init segment, for a known track without one.
void mp4_muxer_set_codec_config(Mp4Muxer& m, uint32_t track_id, SharedBytes config);

// The packet's payload is shared where it reaches the mdat unchanged.
std::optional<Mp4MuxError> mp4_muxer_push_packet(Mp4Muxer& m, const Packet& packet);
// The same for bytes the caller still owns and reads during the call only
// (the packet's own payload is not used): they are copied, or converted,
// once into the muxer's own.
std::optional<Mp4MuxError> mp4_muxer_push_borrowed(Mp4Muxer& m, const Packet& head,
                                                   std::span<const uint8_t> payload);
void mp4_muxer_flush(Mp4Muxer& m);

// Writers of the initialisation segment.
void write_ftyp(std::vector<uint8_t>& out, const std::vector<TrackInfo>& tracks);
void write_moov(std::vector<uint8_t>& out, const std::vector<TrackInfo>& tracks);

// One moof and the header of its mdat, for samples of `data_size` bytes
// that follow it. The trun is version 1 when a composition offset is
// negative, else 0.
void write_fragment_head(std::vector<uint8_t>& out, uint32_t sequence_number, uint32_t track_ID,
                         uint64_t base_decode_time, std::span<const FragmentSample> samples,
                         uint64_t data_size);

}  // namespace vorla
