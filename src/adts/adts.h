// ADTS: AAC frames behind 7-byte (9 with CRC) headers. The demuxer cuts
// frames from pushed bytes; the muxer writes each packet as one frame into
// its output buffer. Header fields: bitstream/adts_header.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/container_error.h"
#include "base/frame_reader.h"
#include "base/media.h"
#include "base/output_buffer.h"
#include "bitstream/adts_header.h"

namespace vorla {

enum class AdtsErrorKind : uint8_t {
    FrameTooLarge = 0,  // value: the frame length the payload would need
};

using AdtsError = FormatError<AdtsErrorKind>;

// The demuxer is the constant-frame reader (base/frame_reader.h) over ADTS
// headers, behind at most one ID3v2 tag at the very start (an HLS
// packed-audio segment opens with one carrying its timestamp), passed over
// as the MP3 reader passes it: one packet per frame, 1024 samples per raw
// data block, the stream fixed by the first frame's rate and channel
// configuration.
using AdtsDemuxer = FrameReader;

void adts_demuxer_push_bytes(AdtsDemuxer& d, std::span<const uint8_t> bytes);
std::optional<Packet> adts_demuxer_poll_packet(AdtsDemuxer& d);

struct AdtsMuxer {
    OutputBuffer output;
    uint8_t channel_configuration = 0;
    uint8_t profile = 1;
    uint8_t sampling_frequency_index = 0;
};

// Refuses rates outside the table and channel counts without an ADTS
// configuration (7, or above 8).
std::optional<AdtsMuxer> adts_muxer_create(uint32_t sample_rate, uint32_t channels);
// Writes header and payload; FrameTooLarge leaves the output unchanged.
std::optional<AdtsError> adts_muxer_push_packet(AdtsMuxer& m, const Packet& packet);

}  // namespace vorla
