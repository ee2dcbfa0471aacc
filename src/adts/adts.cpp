#include "adts/adts.h"

#include "base/saturating.h"

namespace vorla {

namespace {

// Reads the front; an invalid one blocks the demuxer and drops its input.
AdtsRead read_front(AdtsDemuxer& d, AdtsFrame& frame) {
    AdtsRead r = adts_read_frame(d.input.view(), frame);
    if (r == AdtsRead::Invalid) {
        d.blocked = true;
        d.input.clear();
    }
    return r;
}

}  // namespace

void adts_demuxer_push_bytes(AdtsDemuxer& d, std::span<const uint8_t> bytes) {
    if (d.blocked) return;
    d.input.append(bytes);
    // Found here as well as at the poll, so a host that pushes without
    // polling never piles up bytes nothing will read.
    AdtsFrame frame;
    read_front(d, frame);
}

std::optional<Packet> adts_demuxer_poll_packet(AdtsDemuxer& d) {
    AdtsFrame frame;
    if (d.blocked || read_front(d, frame) != AdtsRead::Frame) return std::nullopt;
    if (d.streams.empty()) {
        uint32_t rate = frame.header.sample_rate;
        d.streams.push_back(StreamInfo::audio(
            CodecId::Aac, adts_channels_for_configuration(frame.header.channel_configuration), 0,
            rate, {1, rate}, {}));
    }
    Packet p;
    // A view of the input: the poll copies it out once.
    p.payload = d.input.share(frame.header_length, frame.frame_length - frame.header_length);
    d.input.consume(frame.frame_length);
    p.pts = p.dts = clamp_to_i64(d.samples);
    p.duration = 1024;
    p.keyframe = true;
    d.samples += 1024;
    return p;
}

std::optional<AdtsMuxer> adts_muxer_create(uint32_t sample_rate, uint32_t channels) {
    auto index = adts_sampling_index(sample_rate);
    if (!index) return std::nullopt;
    // Channel configurations 1..6 are the counts themselves; 7 stands for 8.
    uint8_t configuration;
    if (channels <= 6)
        configuration = uint8_t(channels);
    else if (channels == 8)
        configuration = 7;
    else
        return std::nullopt;
    AdtsMuxer m;
    m.channel_configuration = configuration;
    m.profile = 1;
    m.sampling_frequency_index = *index;
    return m;
}

std::optional<AdtsError> adts_muxer_push_packet(AdtsMuxer& m, const Packet& packet) {
    if (packet.payload.size() > kAdtsMaxPayload)
        return AdtsError{AdtsErrorKind::FrameTooLarge, packet.payload.size() + 7};
    ByteWriter w = m.output.writer();
    write_adts_header(w, m.profile, m.sampling_frequency_index, m.channel_configuration,
                      packet.payload.size());
    w.bytes(packet.payload.span());
    return std::nullopt;
}

}  // namespace vorla
