/*
 * Parses and builds MPEG audio Layer III frame headers, and plugs the parser into the generic
 * frame reader. mp3_read_header maps the header fields through the version, bitrate and rate
 * tables to a frame length, and reports a frame only once that many bytes are available. Mp3Frames
 * wraps it with the stream description and samples per frame that frame_reader_push and
 * frame_reader_poll use. mp3_muxer_create turns a rate and bitrate into table codes once, and
 * mp3_muxer_write_frame writes a 4-byte header from those codes before each body the caller makes.
 */
#include "mp3/mp3.h"

#include <algorithm>

#include "base/byte_writer.h"

namespace vorla {

namespace {

// Layer III bitrates (kbit/s) by header field 1..14: MPEG-1, then MPEG-2/2.5.
constexpr uint16_t kBitrates[2][15] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

// Sample rates by header field 0..2, per version.
constexpr uint32_t kRates[3][3] = {
    {44100, 48000, 32000},
    {22050, 24000, 16000},
    {11025, 12000, 8000},
};

// Two-bit version codes of the header, per version; code 01 is reserved.
constexpr uint8_t kVersionCodes[3] = {3, 2, 0};

// Versions 1 and 2 (MPEG-2 and 2.5) share the second bitrate row.
const uint16_t* bitrates_of(uint8_t version) { return kBitrates[version == 0 ? 0 : 1]; }

// Maps the two-bit header code back to a version index: 3 gives 0, 2 gives 1 and 0 gives 2, while
// the reserved code 1 gives nothing.
std::optional<uint8_t> version_of_code(uint8_t code) {
    for (uint8_t v = 0; v <= kMp3VersionMax; ++v)
        if (kVersionCodes[v] == code) return v;
    return std::nullopt;
}

FrameRead invalid(Mp3Error* error, Mp3ErrorKind kind) {
    if (error) *error = {kind};
    return FrameRead::Invalid;
}

}  // namespace

uint32_t mp3_samples_per_frame(uint8_t version) { return version == 0 ? 1152 : 576; }

size_t mp3_frame_length(uint8_t version, uint16_t bitrate_kbps, uint32_t sample_rate,
                        bool padded) {
    // Length is k * bitrate / rate, rounded down, plus one padding byte. MPEG-1 at 128 kbit/s and
    // 44100 Hz gives 144000*128/44100 = 417, or 418 padded. The 64-bit product cannot overflow.
    uint64_t k = version == 0 ? 144000 : 72000;
    return size_t(k * bitrate_kbps / sample_rate) + (padded ? 1 : 0);
}

FrameRead mp3_read_header(std::span<const uint8_t> b, size_t available, Mp3Header& h,
                          Mp3Error* error) {
    if (b.size() < kMp3HeaderBytes) return FrameRead::NeedMore;
    // These are the 11 sync bits: all of byte 0 and the top three bits of byte 1.
    if (b[0] != 0xFF || b[1] < 0xE0) return invalid(error, Mp3ErrorKind::InvalidHeader);
    auto version = version_of_code((b[1] >> 3) & 3);
    if (!version) return invalid(error, Mp3ErrorKind::InvalidHeader);
    // Bits 2-1 of byte 1 hold the layer, and 01 is Layer III.
    if ((b[1] & 0x06) != 0x02) return invalid(error, Mp3ErrorKind::UnsupportedLayer);
    uint8_t bitrate_field = b[2] >> 4;
    uint8_t rate_field = (b[2] >> 2) & 3;
    // Bitrate fields 0 (free format) and 15, and rate field 3, have no table entry.
    if (bitrate_field == 0 || bitrate_field == 15 || rate_field == 3)
        return invalid(error, Mp3ErrorKind::InvalidHeader);
    bool padded = (b[2] >> 1) & 1;
    uint16_t bitrate = bitrates_of(*version)[bitrate_field];
    uint32_t rate = kRates[*version][rate_field];
    size_t length = mp3_frame_length(*version, bitrate, rate, padded);
    // The header is whole but the frame is not, so `h` is left unchanged until the whole frame is
    // buffered.
    if (available < length) return FrameRead::NeedMore;
    h.sample_rate = rate;
    h.bitrate_kbps = bitrate;
    h.channel_mode = b[3] >> 6;
    h.version = *version;
    h.frame_length = length;
    // A clear protection bit means a 2-byte CRC follows the 4-byte header.
    h.header_length = (b[1] & 1) ? 4 : 6;
    return FrameRead::Frame;
}

namespace {

// Layer III frames for the frame reader.
struct Mp3Frames {
    using Frame = Mp3Header;
    static constexpr size_t kHeaderBytes = kMp3HeaderBytes;
    static FrameRead read(std::span<const uint8_t> front, size_t available, Mp3Header& h) {
        return mp3_read_header(front, available, h);
    }
    static StreamInfo stream(const Mp3Header& first) {
        // Channel mode 3 is single channel; every other mode counts as two channels.
        const uint16_t channels = first.channel_mode == 3 ? 1 : 2;
        return StreamInfo::audio(CodecId::Mp3, channels, 0, first.sample_rate,
                                 {1, first.sample_rate}, {});
    }
    static uint32_t samples(const Mp3Header& h) { return mp3_samples_per_frame(h.version); }
};

}  // namespace

void mp3_demuxer_push_bytes(Mp3Demuxer& d, std::span<const uint8_t> bytes) {
    frame_reader_push<Mp3Frames>(d, bytes);
}

std::optional<Packet> mp3_demuxer_poll_packet(Mp3Demuxer& d) {
    return frame_reader_poll<Mp3Frames>(d);
}

std::optional<Mp3Muxer> mp3_muxer_create(uint32_t sample_rate, uint16_t bitrate_kbps,
                                         uint32_t channel_mode, uint32_t version,
                                         Mp3Error* error) {
    auto fail = [&](Mp3ErrorKind kind, uint64_t value) -> std::optional<Mp3Muxer> {
        if (error) *error = {kind, value};
        return std::nullopt;
    };
    if (version > kMp3VersionMax) return fail(Mp3ErrorKind::InvalidVersion, version);
    if (channel_mode > kMp3ChannelModeMax)
        return fail(Mp3ErrorKind::InvalidChannelMode, channel_mode);
    Mp3Muxer m;
    m.version = uint8_t(version);
    m.channel_mode = uint8_t(channel_mode);
    const uint16_t* bitrates = bitrates_of(m.version);
    // Searches codes 1..14 of the version's row and stops at the first match, once bitrate_code is
    // nonzero. 128 kbit/s is code 9 for MPEG-1 and code 12 for MPEG-2 and 2.5.
    for (uint8_t i = 1; i <= 14 && !m.bitrate_code; ++i)
        if (bitrates[i] == bitrate_kbps) m.bitrate_code = i;
    if (!m.bitrate_code) return fail(Mp3ErrorKind::InvalidBitrate, bitrate_kbps);
    bool rate_found = false;
    // rate_found is kept separately because code 0 is a valid result.
    for (uint8_t i = 0; i < 3 && !rate_found; ++i)
        if (kRates[m.version][i] == sample_rate) {
            m.sample_rate_code = i;
            rate_found = true;
        }
    if (!rate_found) return fail(Mp3ErrorKind::InvalidSampleRate, sample_rate);
    m.sample_rate = sample_rate;
    m.bitrate_kbps = bitrate_kbps;
    return m;
}

std::optional<Mp3Error> mp3_muxer_write_frame(const Mp3Muxer& m, std::span<const uint8_t> body,
                                              bool padded, std::vector<uint8_t>& out) {
    // The body is the frame without its 4-byte header; MPEG-1 at 128 kbit/s and 44100 Hz,
    // unpadded, needs 417 - 4 = 413 bytes.
    size_t expected = mp3_frame_length(m.version, m.bitrate_kbps, m.sample_rate, padded) - 4;
    if (body.size() != expected)
        return Mp3Error{Mp3ErrorKind::FrameSizeMismatch, expected, body.size()};
    ByteWriter w(out);
    w.u8(0xFF);
    // sync (3 more bits), version code, layer 01, protection bit 1 (no CRC)
    w.u8(uint8_t(0xE0 | kVersionCodes[m.version] << 3 | 0x02 | 0x01));
    // Byte 2 holds the bitrate code in the top four bits, the rate code in bits 3-2 and padding in
    // bit 1, with the private bit clear.
    w.u8(uint8_t(m.bitrate_code << 4 | m.sample_rate_code << 2 | (padded ? 2 : 0)));
    w.u8(uint8_t((m.channel_mode & 3) << 6 | 0x04));
    w.bytes(body);
    return std::nullopt;
}

}  // namespace vorla
