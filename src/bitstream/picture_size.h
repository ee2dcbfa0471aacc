// The picture size a coded frame or parameter set states in its header,
// read without decoding anything: what a decoder is about to be asked to
// allocate for it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vorla {

struct PictureSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

// A ProRes frame: its 4-byte size and 'icpf', then the frame header with
// width and height (16 bits each) at its bytes 8 and 10. nullopt for a
// frame too short or without 'icpf'.
inline std::optional<PictureSize> prores_frame_size(std::span<const uint8_t> frame) {
    if (frame.size() < 20 || frame[4] != 'i' || frame[5] != 'c' || frame[6] != 'p' || frame[7] != 'f')
        return std::nullopt;
    return PictureSize{uint32_t(frame[16]) << 8 | frame[17], uint32_t(frame[18]) << 8 | frame[19]};
}

}  // namespace vorla
