/*
 * Adapts ADTS frames to the generic frame reader for demuxing, and writes packets as ADTS frames
 * for muxing. adts_muxer_create fixes the header fields once, and each adts_muxer_push_packet call
 * then appends one header and its payload to the muxer's output.
 */
#include "adts/adts.h"

namespace vorla {

namespace {

// ADTS frames for the frame reader. A frame holds 1024 samples per raw
// data block its header counts.
struct AdtsFrames {
    using Frame = AdtsFrame;
    static constexpr size_t kHeaderBytes = kAdtsMaxHeader;
    static FrameRead read(std::span<const uint8_t> front, size_t available, AdtsFrame& f) {
        return adts_read_frame(front, available, f);
    }
    static StreamInfo stream(const AdtsFrame& first) {
        const uint32_t rate = first.header.sample_rate;
        // The time base {1, rate} gives one tick per sample.
        return StreamInfo::audio(CodecId::Aac,
                                 adts_channels_for_configuration(first.header.channel_configuration),
                                 0, rate, {1, rate}, {});
    }
    // For example, a header counting 2 raw data blocks gives 2048 samples.
    static uint32_t samples(const AdtsFrame& f) { return 1024u * f.raw_data_blocks; }
};

}  // namespace

void adts_demuxer_push_bytes(AdtsDemuxer& d, std::span<const uint8_t> bytes) {
    frame_reader_push<AdtsFrames>(d, bytes);
}

std::optional<Packet> adts_demuxer_poll_packet(AdtsDemuxer& d) {
    return frame_reader_poll<AdtsFrames>(d);
}

std::optional<AdtsMuxer> adts_muxer_create(uint32_t sample_rate, uint32_t channels) {
    auto index = adts_sampling_index(sample_rate);
    if (!index) return std::nullopt;
    // Channel configurations 1..6 are the counts themselves; 7 stands for 8.
    uint8_t configuration;
    // For example, 8 channels maps to configuration 7, while 7 channels, or 9 and above, are
    // rejected.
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
    // The size check comes before any write, so a refused packet leaves the output untouched. The
    // reported length adds the 7-byte header.
    if (packet.payload.size() > kAdtsMaxPayload)
        return AdtsError{AdtsErrorKind::FrameTooLarge, packet.payload.size() + 7};
    ByteWriter w = m.output.writer();
    write_adts_header(w, m.profile, m.sampling_frequency_index, m.channel_configuration,
                      packet.payload.size());
    w.bytes(packet.payload.span());
    return std::nullopt;
}

}  // namespace vorla
