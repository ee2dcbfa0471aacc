#include "adts/adts.h"

#include <limits>

#include "base/byte_writer.h"

namespace vorla {

namespace {

constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

std::optional<uint8_t> adts_sampling_index(uint32_t sample_rate) {
    for (uint8_t i = 0; i < 13; ++i)
        if (kRates[i] == sample_rate) return i;
    return std::nullopt;
}

uint16_t adts_channels_for_configuration(uint8_t configuration) {
    return configuration == 7 ? 8 : configuration;
}

AdtsRead adts_read_frame(std::span<const uint8_t> b, AdtsFrame& frame) {
    size_t n = b.size();
    if (n < 7) return AdtsRead::NeedMore;
    if (b[0] != 0xFF || b[1] < 0xF0) return AdtsRead::Invalid;
    size_t h = (b[1] & 1) ? 7 : 9;
    if (n < h) return AdtsRead::NeedMore;
    size_t len = size_t(b[3] & 3) << 11 | size_t(b[4]) << 3 | size_t(b[5]) >> 5;
    if (n < len) return AdtsRead::NeedMore;
    if (len < h) return AdtsRead::Invalid;
    uint8_t s = (b[2] >> 2) & 15;
    if (s >= 13) return AdtsRead::Invalid;
    frame.header.sample_rate = kRates[s];
    frame.header.channel_configuration = uint8_t((b[2] & 1) << 2 | b[3] >> 6);
    frame.header.profile = b[2] >> 6;
    frame.frame_length = len;
    frame.header_length = h;
    return AdtsRead::Frame;
}

void adts_demuxer_push_bytes(AdtsDemuxer& d, std::span<const uint8_t> bytes) {
    d.input.append(bytes);
}

std::optional<Packet> adts_demuxer_poll_packet(AdtsDemuxer& d) {
    AdtsFrame frame;
    // A bad front is never skipped: the stream stays blocked from here on.
    if (adts_read_frame(d.input.view(), frame) != AdtsRead::Frame) return std::nullopt;
    d.header = frame.header;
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
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
    p.pts = p.dts = static_cast<int64_t>(d.samples > kMax ? kMax : d.samples);
    p.duration = 1024;
    p.keyframe = true;
    d.samples += 1024;
    return p;
}

std::optional<AdtsMuxer> adts_muxer_create(uint32_t sample_rate, uint32_t channels,
                                           AdtsError* error) {
    auto index = adts_sampling_index(sample_rate);
    if (!index) {
        if (error) *error = {AdtsErrorKind::UnsupportedSampleRate, sample_rate};
        return std::nullopt;
    }
    // Channel configurations 1..6 are the counts themselves; 7 stands for 8.
    uint8_t configuration;
    if (channels <= 6)
        configuration = uint8_t(channels);
    else if (channels == 8)
        configuration = 7;
    else
        return std::nullopt;
    AdtsMuxer m;
    m.sample_rate = sample_rate;
    m.channel_configuration = configuration;
    m.profile = 1;
    m.sampling_frequency_index = *index;
    return m;
}

void adts_write_frame(std::vector<uint8_t>& out, uint8_t p, uint8_t s, uint8_t c,
                      std::span<const uint8_t> payload) {
    check(payload.size() <= kAdtsMaxPayload, "ADTS payload too large");
    size_t len = payload.size() + 7;
    ByteWriter w(out);
    w.u8(0xFF);
    w.u8(0xF1);
    w.u8(uint8_t((((p << 6) | (c >> 2)) & 0xC1) | (s << 2)));
    w.u8(uint8_t((c << 6) | (len >> 11)));
    w.u8(uint8_t(len >> 3));
    w.u8(uint8_t((len << 5) | 0x1F));
    w.u8(0xFC);
    w.bytes(payload);
}

std::optional<AdtsError> adts_muxer_push_packet(AdtsMuxer& m, const Packet& packet) {
    if (packet.payload.size() > kAdtsMaxPayload)
        return AdtsError{AdtsErrorKind::FrameTooLarge, packet.payload.size() + 7};
    adts_write_frame(m.output, m.profile, m.sampling_frequency_index, m.channel_configuration,
                     packet.payload.span());
    return std::nullopt;
}

}  // namespace vorla
