// NAL units of H.264 and HEVC: the unit type of a header, Annex B byte
// streams (start codes, unit iteration, the test that tells a 4-byte
// length-prefixed access unit from an Annex B one), and the configuration
// record of a stream's parameter sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/shared_bytes.h"

namespace vorla {

enum class NalCodec : uint8_t { H264, Hevc };

// nal_unit_type from a unit's first header byte.
inline unsigned avc_nal_type(uint8_t header) { return header & 31; }
inline unsigned hevc_nal_type(uint8_t header) { return (header >> 1) & 63; }
inline unsigned nal_type(NalCodec codec, uint8_t header) {
    return codec == NalCodec::H264 ? avc_nal_type(header) : hevc_nal_type(header);
}

inline constexpr unsigned kAvcNalSei = 6;
inline constexpr unsigned kAvcNalSps = 7;
inline constexpr unsigned kAvcNalPps = 8;
inline constexpr unsigned kAvcNalAud = 9;
inline constexpr unsigned kHevcNalVps = 32;
inline constexpr unsigned kHevcNalSps = 33;
inline constexpr unsigned kHevcNalPps = 34;
inline constexpr unsigned kHevcNalAud = 35;

// The SPS type of the codec (7 or 33).
inline unsigned sps_nal_type(NalCodec codec) { return codec == NalCodec::H264 ? kAvcNalSps : kHevcNalSps; }

// The parameter sets a stream of the codec needs, in the order its
// configuration record and its format description hold them: SPS, PPS for
// H.264; VPS, SPS, PPS for HEVC.
inline constexpr unsigned kAvcParameterSets[] = {kAvcNalSps, kAvcNalPps};
inline constexpr unsigned kHevcParameterSets[] = {kHevcNalVps, kHevcNalSps, kHevcNalPps};
inline std::span<const unsigned> parameter_set_types(NalCodec codec) {
    return codec == NalCodec::H264 ? std::span<const unsigned>(kAvcParameterSets)
                                   : std::span<const unsigned>(kHevcParameterSets);
}

// True for a parameter set of the codec.
inline bool is_parameter_set(NalCodec codec, unsigned type) {
    for (unsigned t : parameter_set_types(codec))
        if (t == type) return true;
    return false;
}

// The access unit delimiter's type (9 or 35).
inline unsigned aud_nal_type(NalCodec codec) { return codec == NalCodec::H264 ? kAvcNalAud : kHevcNalAud; }

struct StartCode {
    size_t pos = 0;  // first byte of the code
    size_t len = 0;  // 3 or 4
};

// The earliest 00 00 01 or 00 00 00 01 at or after `from`; a four-byte code
// is taken whole.
std::optional<StartCode> find_start_code(std::span<const uint8_t> in, size_t from);

// Iterates the NAL units of an Annex B stream; units come without their
// start codes, empty units are skipped, bytes before the first code ignored.
struct NalIterator {
    explicit NalIterator(std::span<const uint8_t> bytes) : in(bytes) {}
    std::span<const uint8_t> in;
    size_t pos = 0;
};

// The next unit, the same for both codecs (start codes do not depend on
// the NAL syntax).
std::optional<std::span<const uint8_t>> next_nal(NalIterator& it);

// True when `in` is exactly a chain of 4-byte big-endian lengths, each
// followed by a unit of at least the codec's header size whose header is
// valid, ending at the end of `in`. Such a payload is length-prefixed even
// when it happens to begin with 00 00 01 (a first unit of 1 or 256..511
// bytes).
bool is_length_prefixed(std::span<const uint8_t> in, NalCodec codec);

// Annex B as the converters take it: not length-prefixed, and the earliest
// start code begins at offset 0.
bool is_annexb(std::span<const uint8_t> in, NalCodec codec);

// The avcC (SPS, PPS) or hvcC (VPS, SPS, PPS) of exactly those parameter
// sets in that order, each 1 to 65535 bytes, with 4-byte lengths; empty for
// any other list.
std::vector<uint8_t> decoder_config_from_parameter_sets(NalCodec codec,
                                                        std::span<const std::span<const uint8_t>> sets);

// Result of the Annex B and ADTS conversions: the converted payload and a
// configuration record built from it (empty when none was built).
struct ConvertedUnit {
    SharedBytes payload;
    SharedBytes config;
};

}  // namespace vorla
