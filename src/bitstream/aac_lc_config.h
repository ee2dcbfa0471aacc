// The AudioSpecificConfig of plain AAC-LC built from a sample rate and a
// channel count, for tracks whose configuration the host did not give.
#pragma once

#include <cstdint>
#include <vector>

namespace vorla {

// Audio object type 2, then the sampling-frequency index of the rate (one of
// the thirteen standard rates) or index 15 followed by the rate in 24 bits
// (saturated), then the channel configuration: 1 to 6 channels as
// themselves, 8 as configuration 7, an unknown count (0) as stereo; 7 or more
// than 8 channels as configuration 0, which leaves the layout to the program
// config element in the stream. GASpecificConfig: 1024-sample frames, no core coder, no
// extension. Two bytes, or five with an explicit rate.
std::vector<uint8_t> build_aac_lc_config(uint32_t sample_rate, uint32_t channels);

}  // namespace vorla
