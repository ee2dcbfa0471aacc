// OggDemuxer: packets of one logical Ogg stream as the shared Packet model.
// The first Opus or Vorbis identification header describes the stream (and
// is not handed out); the stream is that header's serial number, and pages
// of every other serial (video, a second audio stream, a skeleton) are
// passed over.
//
// Chains: a first page once the current link's audio has begun (a packet
// after its headers, or its last page, was read) begins a new link. Its first
// Opus or Vorbis stream continues ours when its packets decode alike (same
// codec, rate, channels and layout; for Vorbis also the same setup header):
// its header packets are passed over and its timestamps go on from where
// the previous link's last packet ended. A link whose stream differs ends
// ours: nothing after it is read and later pushes are dropped.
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
//  - Later links: each position of the link is moved by one offset, so
//    that (Opus) its first packet starts where the previous link's last
//    packet ended, or (Vorbis) its granule 0 falls there. Its pre-skip is
//    not subtracted either: its samples are part of the timeline.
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
    uint64_t previous_granule = 0;         // of the last Opus page released, in the link
    // Links of a chain. Positions wrap modulo 2^64 like granule positions.
    uint64_t link_offset = 0;      // added to the current link's positions
    bool link_placed = true;       // link_offset is known (a later Opus link: once
                                   // its first page is timed)
    uint64_t stream_end = 0;       // where the last packet released ends
    uint32_t headers_left = 0;     // header packets of the current link still to come
    bool later_link = false;       // the current link is not the first: its headers
                                   // are passed over
    bool link_begun = false;       // the current link's audio (or its last page)
                                   // was read: a first page now begins a link
    SharedBytes vorbis_setup;      // the first link's, which later links repeat
    bool ended = false;            // a link that differs ended the stream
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
