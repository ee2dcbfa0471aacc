#include "ogg/demuxer.h"

#include <algorithm>

#include "base/saturating.h"
#include "ogg/codecs.h"

namespace vorla {

namespace {

Packet stream_packet(const OggDemuxer& d, SharedBytes payload, int64_t pts, uint64_t duration) {
    Packet p;
    p.payload = std::move(payload);
    p.pts = p.dts = pts;
    p.duration = duration;
    p.track_id = d.streams.front().track_id;
    p.keyframe = true;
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

}  // namespace

void ogg_demuxer_push_bytes(OggDemuxer& d, std::span<const uint8_t> bytes) {
    ogg_reader_push(d.reader, bytes);
}

std::optional<Packet> ogg_demuxer_poll_packet(OggDemuxer& d) {
    for (;;) {
        if (!d.output.empty()) {
            Packet p = std::move(d.output.front());
            d.output.pop_front();
            return p;
        }
        OggRead read = ogg_read_packet(d.reader);
        auto* packet = std::get_if<OggPacket>(&read);
        if (!packet) return std::nullopt;
        if (d.streams.empty()) {
            if (auto info = ogg_identify(packet->payload.span())) d.streams.push_back(std::move(*info));
            continue;
        }
        if (d.streams.front().codec == CodecId::Vorbis) {
            return stream_packet(d, std::move(packet->payload), int64_t(packet->granule), 0);
        }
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
    if (trimmed) {
        // The end of the stream cuts into the page's last packets.
        uint64_t end = d.previous_granule;
        for (size_t i = 0; i < d.pending.size(); ++i) {
            PendingOggPacket& p = d.pending[i];
            end = std::min(sat_add_u64(end, p.duration), granule);
            d.output[first + i] = stream_packet(d, std::move(p.payload), int64_t(end), p.duration);
        }
    } else {
        uint64_t back = 0;
        for (size_t i = d.pending.size(); i-- > 0;) {
            PendingOggPacket& p = d.pending[i];
            d.output[first + i] =
                stream_packet(d, std::move(p.payload), int64_t(granule - back), p.duration);
            back += p.duration;
        }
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
