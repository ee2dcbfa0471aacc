#include "ogg/demuxer.h"

#include <algorithm>

#include "base/saturating.h"
#include "ogg/codecs.h"

namespace vorla {

namespace {

Packet stream_packet(OggDemuxer& d, SharedBytes payload, uint64_t position, uint64_t duration) {
    Packet p;
    p.payload = std::move(payload);
    // Two's complement: a position past 2^63 reads as negative.
    p.pts = p.dts = int64_t(position + d.link_offset);
    p.duration = duration;
    p.track_id = d.streams.front().track_id;
    p.keyframe = true;
    d.stream_end = uint64_t(p.pts);
    return p;
}

void take_opus_packet(OggDemuxer& d, OggPacket&& packet) {
    uint64_t duration = opus_packet_duration(packet.payload.span());
    if (!d.pending.empty() && (packet.granule != d.pending.front().granule ||
                               packet.completed != d.pending.front().completed))
        ogg_time_page_packets(d);
    d.pending.push_back(
        {std::move(packet.payload), packet.granule, packet.completed, duration, packet.last_page});
    if (d.pending.size() == d.pending.front().completed) ogg_time_page_packets(d);
}

// Stops reading: what is queued still comes out, nothing after it.
void end_stream(OggDemuxer& d) {
    ogg_time_page_packets(d);
    d.ended = true;
    d.reader = OggPageReader();
}

// Starts the link whose identification header is `info`, on `serial`.
void begin_link(OggDemuxer& d, const StreamInfo& info, uint32_t serial) {
    if (serial != *d.reader.serial) ogg_reader_follow(d.reader, serial);
    d.headers_left = ogg_codec_for_header(info.codec_config.span())->headers - 1;
    d.link_begun = false;
    d.previous_granule = 0;
}

// A first page once the current link's audio has begun: a new link. Its
// first Opus or Vorbis stream goes on with ours when it decodes alike; any
// other first page of the link is passed over, unless it is of our own
// serial.
void take_link_start(OggDemuxer& d, const OggPacket& packet) {
    bool ours = packet.serial == *d.reader.serial;
    auto info = ogg_identify(packet.payload.span());
    if (!info) {
        if (ours) end_stream(d);
        return;
    }
    if (!ogg_same_stream(d.streams.front(), *info)) return end_stream(d);
    ogg_time_page_packets(d);  // the previous link's last page
    begin_link(d, *info, packet.serial);
    d.later_link = true;
    d.link_offset = d.stream_end;
    // Opus: placed once its first page is timed, from where that page starts.
    d.link_placed = d.streams.front().codec != CodecId::Opus;
}

// A header packet of the current link after its identification header.
// Returns whether it is passed over: a later link's are.
bool take_header(OggDemuxer& d, const OggPacket& packet) {
    --d.headers_left;
    if (d.streams.front().codec == CodecId::Vorbis && d.headers_left == 0) {
        // The setup header holds the codebooks every audio packet is read with.
        if (!d.later_link)
            d.vorbis_setup = SharedBytes::copy(packet.payload.span());
        else if (!(packet.payload == d.vorbis_setup))
            end_stream(d);
    }
    return d.later_link;
}

}  // namespace

void ogg_demuxer_push_bytes(OggDemuxer& d, std::span<const uint8_t> bytes) {
    if (!d.ended) ogg_reader_push(d.reader, bytes);
}

std::optional<Packet> ogg_demuxer_poll_packet(OggDemuxer& d) {
    for (;;) {
        if (!d.output.empty()) {
            Packet p = std::move(d.output.front());
            d.output.pop_front();
            return p;
        }
        if (d.ended) return std::nullopt;
        OggRead read = ogg_read_packet(d.reader);
        auto* packet = std::get_if<OggPacket>(&read);
        if (!packet) return std::nullopt;
        if (d.streams.empty()) {
            if (auto info = ogg_identify(packet->payload.span())) {
                begin_link(d, *info, packet->serial);
                d.streams.push_back(std::move(*info));
            }
            continue;
        }
        if (packet->first_page && d.link_begun) {
            take_link_start(d, *packet);
            continue;
        }
        if (packet->serial != *d.reader.serial) continue;  // another stream's first page
        // First pages of other streams come before the link's audio; any
        // later one (or any after its last page) begins another link.
        if (packet->last_page || (d.headers_left == 0 && !packet->first_page)) d.link_begun = true;
        if (d.headers_left > 0 && take_header(d, *packet)) continue;
        if (d.streams.front().codec == CodecId::Vorbis)
            return stream_packet(d, std::move(packet->payload), packet->granule, 0);
        take_opus_packet(d, std::move(*packet));
    }
}

void ogg_time_page_packets(OggDemuxer& d) {
    if (d.pending.empty()) return;
    uint64_t granule = d.pending.front().granule;
    uint64_t total = 0;
    for (const auto& p : d.pending) total = sat_add_u64(total, p.duration);
    size_t first = d.output.size();
    d.output.resize(first + d.pending.size());
    bool trimmed = d.pending.front().last_page && granule >= d.previous_granule &&
                   granule - d.previous_granule < total;
    if (!d.link_placed) {
        // A later link's first page: it starts where the previous link ended.
        d.link_offset = d.stream_end - (trimmed ? d.previous_granule : granule - total);
        d.link_placed = true;
    }
    if (trimmed) {
        // The end of the stream cuts into the page's last packets.
        uint64_t end = d.previous_granule;
        for (size_t i = 0; i < d.pending.size(); ++i) {
            PendingOggPacket& p = d.pending[i];
            end = std::min(sat_add_u64(end, p.duration), granule);
            d.output[first + i] = stream_packet(d, std::move(p.payload), end, p.duration);
        }
    } else {
        uint64_t back = 0;
        for (size_t i = d.pending.size(); i-- > 0;) {
            PendingOggPacket& p = d.pending[i];
            d.output[first + i] = stream_packet(d, std::move(p.payload), granule - back, p.duration);
            back += p.duration;
        }
        d.stream_end = granule + d.link_offset;  // the page's last packet ends there
    }
    d.previous_granule = granule;
    d.pending.clear();
}

uint64_t opus_packet_duration(std::span<const uint8_t> payload) {
    if (payload.empty()) return 0;
    uint8_t toc = payload[0];
    uint8_t config = toc >> 3;
    uint64_t frame;
    if (config < 12) {
        static constexpr uint64_t kSilk[4] = {480, 960, 1920, 2880};
        frame = kSilk[config & 3];
    } else if (config < 16) {
        frame = uint64_t(480) << (config & 1);
    } else {
        frame = uint64_t(120) << (config & 3);
    }
    uint8_t code = toc & 3;
    if (code >= 2 && payload.size() < 2) return 0;
    uint64_t frames = code == 0 ? 1 : code < 3 ? 2 : uint64_t(payload[1] & 0x3F);
    if (frames == 0) frames = 1;
    return frame * frames;
}

}  // namespace vorla
