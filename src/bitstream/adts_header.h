// The ADTS frame header: the sampling-rate table, reading the fixed and
// variable header fields at the front of a buffer, and writing a 7-byte
// header without CRC. Shared by the ADTS demuxer and muxer and by the
// header removal the MP4 writer applies to AAC payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/byte_writer.h"
#include "base/frame_reader.h"

namespace vorla {

// The longest payload behind a 7-byte header: a frame length is 13 bits.
constexpr size_t kAdtsMaxPayload = 8191 - 7;

// Table index of an ADTS sampling rate.
std::optional<uint8_t> adts_sampling_index(uint32_t sample_rate);

// Channel count for an MPEG-4 channel configuration, as ADTS headers and
// AudioSpecificConfigs carry it (7 means 8 channels); 0 for configuration 0
// (the layout is described elsewhere) and for reserved values.
uint16_t adts_channels_for_configuration(uint8_t configuration);

// The rate of a sampling-frequency index (0 to 12); none for the reserved
// indices and the escape 15.
std::optional<uint32_t> aac_sampling_rate(uint8_t index);

struct AdtsHeader {
    uint32_t sample_rate = 0;
    uint8_t sampling_index = 0;
    uint8_t channel_configuration = 0;
    uint8_t profile = 0;  // the 2-bit field: audio object type - 1
};

// One frame at the front of a buffer: its header, total length and the
// header's length (7, or 9 with CRC).
struct AdtsFrame {
    AdtsHeader header;
    size_t frame_length = 0;
    size_t header_length = 0;
    uint8_t raw_data_blocks = 1;  // number_of_raw_data_blocks_in_frame + 1
};

// Reads the header at the front of `bytes` alone: its length (7, or 9 with
// CRC) once the sync word and that many bytes are there, else 0; its fixed
// fields in `header` (sample_rate 0 for a reserved sampling index). The
// frame length it states is not looked at.
size_t adts_read_header(std::span<const uint8_t> bytes, AdtsHeader& header);

// The most bytes a header takes (9, with CRC).
inline constexpr size_t kAdtsMaxHeader = 9;

// Reads the header of the frame at the front of buffered input, of which
// `front` holds the first bytes (kAdtsMaxHeader of them, or all there are)
// and `available` are buffered. `Frame` only when the whole frame is.
FrameRead adts_read_frame(std::span<const uint8_t> front, size_t available, AdtsFrame& frame);
// The same where `bytes` is all the buffered input.
inline FrameRead adts_read_frame(std::span<const uint8_t> bytes, AdtsFrame& frame) {
    return adts_read_frame(bytes, bytes.size(), frame);
}

// A 7-byte header (no CRC) for a payload of `payload_size` bytes, at most
// kAdtsMaxPayload (a larger one is an internal fault).
void write_adts_header(ByteWriter& w, uint8_t profile, uint8_t sampling_index,
                       uint8_t channel_configuration, size_t payload_size);

}  // namespace vorla
