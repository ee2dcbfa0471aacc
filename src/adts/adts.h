// ADTS: AAC frames behind 7-byte (9 with CRC) headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_queue.h"
#include "base/media.h"

namespace vorla {

enum class AdtsErrorKind : uint8_t {
    UnsupportedSampleRate = 0,
    FrameTooLarge = 1,
    InvalidHeader = 2,
    InvalidSamplingIndex = 3,
};

struct AdtsError {
    AdtsErrorKind kind;
    uint64_t value = 0;  // the rate, the frame length or the index
};

constexpr size_t kAdtsMaxPayload = 8191 - 7;

// Table index of an ADTS sampling rate.
std::optional<uint8_t> adts_sampling_index(uint32_t sample_rate);

struct AdtsHeader {
    uint32_t sample_rate = 0;
    uint8_t channel_configuration = 0;
    uint8_t profile = 0;
};

// One frame at the front of a buffer: its total length and payload range.
struct AdtsFrame {
    AdtsHeader header;
    size_t frame_length = 0;
    size_t header_length = 0;
};

enum class AdtsRead : uint8_t { Frame, NeedMore, Invalid };

// Reads the header of the frame at the front of `bytes`. `Frame` only when
// the whole frame is buffered.
AdtsRead adts_read_frame(std::span<const uint8_t> bytes, AdtsFrame& frame);

// Channel count for an ADTS channel configuration (7 means 8 channels).
uint16_t adts_channels_for_configuration(uint8_t configuration);

struct AdtsDemuxer {
    ByteQueue input;
    std::optional<AdtsHeader> header;
    std::vector<StreamInfo> streams;
    uint64_t samples = 0;
};

void adts_demuxer_push_bytes(AdtsDemuxer& d, std::span<const uint8_t> bytes);
std::optional<Packet> adts_demuxer_poll_packet(AdtsDemuxer& d);

struct AdtsMuxer {
    std::vector<uint8_t> output;
    uint32_t sample_rate = 0;
    uint8_t channel_configuration = 0;
    uint8_t profile = 1;
    uint8_t sampling_frequency_index = 0;
};

// Refuses rates outside the table and channel counts without an ADTS
// configuration (7, or above 8).
std::optional<AdtsMuxer> adts_muxer_create(uint32_t sample_rate, uint32_t channels,
                                           AdtsError* error = nullptr);
// Appends header and payload; FrameTooLarge leaves the output unchanged.
std::optional<AdtsError> adts_muxer_push_packet(AdtsMuxer& m, const Packet& packet);
// Appends one frame to `out`.
void adts_write_frame(std::vector<uint8_t>& out, uint8_t profile, uint8_t sampling_index,
                      uint8_t channel_configuration, std::span<const uint8_t> payload);

}  // namespace vorla
