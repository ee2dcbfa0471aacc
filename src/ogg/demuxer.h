// OggDemuxer: packets of one logical Ogg stream as the shared Packet model.
// The first Opus or Vorbis identification header describes the stream (and
// is not handed out); every later packet, whatever its serial number,
// belongs to it.
//
// Timing, in ticks of the stream's time base:
//  - Vorbis: every packet takes the granule position of the page it ends
//    on, duration 0; the comment and setup headers come out this way too.
//  - Opus: a page's packets are released together; the last one takes the
//    page's granule position and each earlier one the position where it
//    ends, counted back by the durations its TOC byte implies. The pre-skip
//    is not subtracted. The comment header (OpusTags) is timed like audio.
//    The last page of a stream may end before its packets do (end
//    trimming): there the packets are counted forward from the previous
//    page's granule position instead, and none ends after the page's own.
// A page that cannot be read stops the stream for good; nothing is reported.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "base/media.h"
#include "ogg/page.h"

namespace vorla {

struct PendingOggPacket {
    SharedBytes payload;
    uint64_t granule = 0;
    uint32_t completed = 0;
    uint64_t duration = 0;  // 48 kHz samples
    bool last_page = false;
};

struct OggDemuxer {
    OggPageReader reader;
    std::vector<StreamInfo> streams;       // empty until identified, then one
    std::vector<PendingOggPacket> pending; // Opus packets of the page being collected
    std::deque<Packet> output;
    uint64_t previous_granule = 0;         // of the last Opus page released
};

void ogg_demuxer_push_bytes(OggDemuxer& d, std::span<const uint8_t> bytes);
std::optional<Packet> ogg_demuxer_poll_packet(OggDemuxer& d);

// Moves the pending page packets into the output queue, timed back from the
// first one's granule position (forward from the previous page's, on a
// trimmed last page).
void ogg_time_page_packets(OggDemuxer& d);

// Duration of one Opus packet in 48 kHz samples, from its TOC byte (and the
// frame count byte of code 3); 0 for an empty packet.
uint64_t opus_packet_duration(std::span<const uint8_t> payload);

}  // namespace vorla
