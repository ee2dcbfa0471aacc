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
    // Keyed by the file track_ID: a taken track_id has a taken track_ID,
    // and ids 0xFFFFFFFE and 0xFFFFFFFF would share one.
    if (!m.by_file_id.insert(mp4_file_track_id(info.track_id), m.tracks.size()))
        return Mp4MuxError::DuplicateTrack;
    bool awaited = info.codec_config.empty() && mp4_codec_for_kind(info.kind).config_from_payload;
    m.awaiting_config += awaited ? 1 : 0;
    m.awaited.push_back(awaited);
    m.tracks.push_back(std::move(info));
    m.pending.emplace_back();
    m.timelines.emplace_back();
    return std::nullopt;
}

std::optional<size_t> mp4_track_index(const Mp4Muxer& m, uint32_t track_id) {
    auto index = m.by_file_id.find(mp4_file_track_id(track_id));
    if (!index || m.tracks[*index].track_id != track_id) return std::nullopt;
    return index;
}

void mp4_track_configured(Mp4Muxer& m, size_t index) {
    if (!m.awaited[index]) return;
    m.awaited[index] = false;
    --m.awaiting_config;
}

void mp4_muxer_set_codec_config(Mp4Muxer& m, uint32_t track_id, SharedBytes config) {
    if (m.init_written) return;
    auto index = mp4_track_index(m, track_id);
    if (!index || config.empty()) return;
    TrackInfo& t = m.tracks[*index];
    if (!t.codec_config.empty()) return;
    t.codec_config = std::move(config);
    mp4_track_configured(m, *index);
}

}  // namespace vorla
