// Muxer construction, track registration and late codec configuration.
#include "mp4/mux.h"

namespace vorla {

Mp4Muxer mp4_muxer_new() { return mp4_muxer_with_fragment_batch(30); }

Mp4Muxer mp4_muxer_with_fragment_batch(uint64_t n) {
    Mp4Muxer m;
    m.fragment_batch = n < 1 ? 1 : n;
    m.tracks.reserve(4);
    m.pending.reserve(4);
    m.timelines.reserve(4);
    return m;
}

std::optional<Mp4MuxError> mp4_muxer_add_track(Mp4Muxer& m, TrackInfo info) {
    if (!mp4_codec_for_kind(info.kind).writable) return Mp4MuxError::UnsupportedCodec;
    // mdhd's timescale: no reader can place a sample on a timeline of 1/0.
    if (info.time_base.den == 0) return Mp4MuxError::InvalidTimeBase;
    // Track ids 0xFFFFFFFE and 0xFFFFFFFF would share the file track_ID.
    uint32_t file_id = mp4_file_track_id(info.track_id);
    for (const auto& t : m.tracks)
        if (t.track_id == info.track_id || mp4_file_track_id(t.track_id) == file_id)
            return Mp4MuxError::DuplicateTrack;
    m.tracks.push_back(std::move(info));
    m.pending.emplace_back();
    m.timelines.emplace_back();
    return std::nullopt;
}

void mp4_muxer_set_codec_config(Mp4Muxer& m, uint32_t track_id, SharedBytes config) {
    if (m.init_written) return;
    for (auto& t : m.tracks) {
        if (t.track_id != track_id) continue;
        if (t.codec_config.empty()) t.codec_config = std::move(config);
        return;
    }
}

}  // namespace vorla
