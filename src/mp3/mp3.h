// MP3: MPEG-1, MPEG-2 and MPEG-2.5 Layer III frames behind 4-byte headers.
//
// The reader is the constant-frame reader (base/frame_reader.h) over Layer
// III headers, behind at most one ID3v2 tag at the very start of the stream.
// The tag is passed over by the size its header declares (syncsafe, plus 10
// bytes when the footer flag is set) as its bytes arrive, so it is never held
// however it is split; the ADTS reader does the same. It recognises no free-format bitrate and no
// Xing/Info/LAME frame as such (the last are ordinary frames to it), and it
// never resynchronises: when the front of its input is not a Layer III header
// (a tag anywhere but the start, a malformed tag header, garbage, another
// layer) it stops for good and drops whatever is pushed after that.
//
// The writer prefixes caller-made frame bodies with their header; it writes
// no CRC and mode extension 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/container_error.h"
#include "base/frame_reader.h"
#include "base/media.h"

namespace vorla {

enum class Mp3ErrorKind : uint8_t {
    InvalidBitrate = 0,     // value: the bitrate (kbit/s)
    InvalidSampleRate = 1,  // value: the rate
    FrameSizeMismatch = 2,  // value: the expected body length, other: the given one
    InvalidHeader = 3,
    UnsupportedLayer = 4,
    InvalidVersion = 5,      // value: the version asked for (above 2)
    InvalidChannelMode = 6,  // value: the channel mode asked for (above 3)
};

using Mp3Error = FormatError<Mp3ErrorKind>;

// Versions: 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5.
constexpr uint32_t kMp3VersionMax = 2;
constexpr uint32_t kMp3ChannelModeMax = 3;  // 0 stereo, 1 joint, 2 dual, 3 single

// Samples in one frame of a version: 1152 for MPEG-1, 576 otherwise.
uint32_t mp3_samples_per_frame(uint8_t version);
// Whole frame length in bytes, header included.
size_t mp3_frame_length(uint8_t version, uint16_t bitrate_kbps, uint32_t sample_rate, bool padded);

// The fields of one frame header.
struct Mp3Header {
    uint32_t sample_rate = 0;
    uint16_t bitrate_kbps = 0;
    uint8_t channel_mode = 0;
    uint8_t version = 0;
    size_t frame_length = 0;
    size_t header_length = 4;  // 6 when a CRC follows the header
};

// The bytes a header takes.
inline constexpr size_t kMp3HeaderBytes = 4;

// Reads the header at the front of buffered input, of which `front` holds
// the first bytes (kMp3HeaderBytes of them, or all there are) and
// `available` are buffered; `Frame` only when the whole frame is. `Invalid`
// sets `error` (InvalidHeader or UnsupportedLayer).
FrameRead mp3_read_header(std::span<const uint8_t> front, size_t available, Mp3Header& header,
                          Mp3Error* error = nullptr);
// The same where `bytes` is all the buffered input.
inline FrameRead mp3_read_header(std::span<const uint8_t> bytes, Mp3Header& header,
                                 Mp3Error* error = nullptr) {
    return mp3_read_header(bytes, bytes.size(), header, error);
}

// The frame reader, passing over a leading ID3v2 tag.
using Mp3Demuxer = FrameReader;

// Passes over the leading tag's bytes, appends the rest; once the demuxer is
// blocked everything is dropped.
void mp3_demuxer_push_bytes(Mp3Demuxer& d, std::span<const uint8_t> bytes);
// One packet per frame, the stream fixed by the first frame's rate and
// channel mode. Nothing while the start is not yet known to be a tag or not.
std::optional<Packet> mp3_demuxer_poll_packet(Mp3Demuxer& d);

struct Mp3Muxer {
    uint32_t sample_rate = 0;
    uint16_t bitrate_kbps = 0;
    uint8_t channel_mode = 0;
    uint8_t version = 0;
    uint8_t bitrate_code = 0;      // 1..14
    uint8_t sample_rate_code = 0;  // 0..2
};

// Refuses a version above 2 or a channel mode above 3, then a bitrate or a
// rate outside the version's tables (the bitrate is tested first).
std::optional<Mp3Muxer> mp3_muxer_create(uint32_t sample_rate, uint16_t bitrate_kbps,
                                         uint32_t channel_mode, uint32_t version,
                                         Mp3Error* error = nullptr);
// Appends header and body to `out`. A body that is not frame length - 4
// bytes gives FrameSizeMismatch and appends nothing.
std::optional<Mp3Error> mp3_muxer_write_frame(const Mp3Muxer& m, std::span<const uint8_t> body,
                                              bool padded, std::vector<uint8_t>& out);

}  // namespace vorla
