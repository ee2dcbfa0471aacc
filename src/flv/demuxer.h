// The FLV reader facade: packets from AVC video (track 0) and AAC or MP3
// audio (track 1) tags, times in milliseconds (time base 1/1000). Stream
// descriptions appear as sequence headers and first frames are met and are
// never changed afterwards. Script data, other codecs, short bodies and
// unknown packet types are skipped. A bad signature or tag type stops the
// reader for good: nothing is reported, and bytes pushed afterwards are
// dropped.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/media.h"
#include "flv/flv.h"

namespace vorla {

struct FlvDemuxer {
    FlvReader reader;
    std::vector<StreamInfo> stream_infos;     // in the order first met
    std::optional<SharedBytes> video_config;  // the last AVC sequence header's body
    std::optional<SharedBytes> audio_config;  // the last AAC sequence header's body
    bool blocked = false;
};

void flv_demuxer_push_bytes(FlvDemuxer& d, std::span<const uint8_t> bytes);
std::optional<Packet> flv_demuxer_poll_packet(FlvDemuxer& d);
// Add the description of track 1 (audio, that codec) or track 0 (H.264)
// when it is missing, with the configuration stored so far.
void flv_demuxer_ensure_audio_stream(FlvDemuxer& d, CodecId codec);
void flv_demuxer_ensure_video_stream(FlvDemuxer& d);

}  // namespace vorla
