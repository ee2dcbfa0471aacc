/*
 * Generates repeatable streams of fake video and audio packets from a seed and a shape, and caches
 * one set for the muxer benchmarks. synthetic_av picks whichever track's next frame starts
 * earlier, draws its size from the shape's ranges and fills it with random bytes. It then
 * overwrites the leading bytes with a header for the video payload kind or with the audio first
 * byte, and stops once the summed payloads reach the requested total. muxer_packets keeps the last
 * list in function statics and rebuilds it only when the size or seed changes.
 */
#include "support/synthetic_av.h"

#include <random>

namespace vb {

namespace {

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> d(n);
    size_t i = 0;
    // Four bytes per 32-bit draw, low byte first; the remainder takes one draw per byte, so n = 10
    // uses four draws.
    for (; i + 4 <= n; i += 4) {
        uint32_t r = rng();
        d[i] = uint8_t(r), d[i + 1] = uint8_t(r >> 8), d[i + 2] = uint8_t(r >> 16), d[i + 3] = uint8_t(r >> 24);
    }
    for (; i < n; ++i) d[i] = uint8_t(rng());
    return d;
}

}  // namespace

std::vector<SyntheticPacket> synthetic_av(const SyntheticShape& shape, size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    using Sizes = std::uniform_int_distribution<size_t>;
    Sizes key_size(shape.key_min, shape.key_max), frame_size(shape.frame_min, shape.frame_max),
        audio_size(shape.audio_min, shape.audio_max);
    std::vector<SyntheticPacket> out;
    size_t total = 0;
    int64_t v = 0, a = 0;
    while (total < bytes) {
        // Video frame v starts at v / 25 s, audio frame a at a * samples / 48000 s.
        if (shape.gop && v * 48000 <= a * shape.audio_samples * 25) {
            bool key = v % shape.gop == 0;
            std::vector<uint8_t> d = random_bytes(rng, key ? key_size(rng) : frame_size(rng));
            if (shape.video == VideoPayload::kH264) {
                // Big-endian length of the bytes after the 4-byte field; key and frame sizes must
                // be at least 5 bytes for this and d[4].
                uint32_t n = uint32_t(d.size() - 4);
                d[0] = uint8_t(n >> 24), d[1] = uint8_t(n >> 16), d[2] = uint8_t(n >> 8), d[3] = uint8_t(n);
                d[4] = key ? 0x65 : 0x41;
            } else {
                // frame_marker 2, profile 0, frame_type key or not, show_frame 1;
                // a last byte that does not read as a superframe index.
                d[0] = key ? 0x82 : 0x86;
                d.back() &= 0x1F;
            }
            out.push_back({0, v++, key, std::move(d)});
        } else {
            std::vector<uint8_t> d = random_bytes(rng, audio_size(rng));
            // Needs audio sizes of at least 1 byte.
            if (shape.audio_first_byte >= 0) d[0] = uint8_t(shape.audio_first_byte);
            out.push_back({1, a++, true, std::move(d)});
        }
        // The last packet can carry the total past bytes by up to one frame.
        total += out.back().data.size();
    }
    return out;
}

size_t payload_bytes(const std::vector<SyntheticPacket>& packets) {
    size_t n = 0;
    for (const auto& p : packets) n += p.data.size();
    return n;
}

const std::vector<SyntheticPacket>& muxer_packets(const SyntheticShape& small, const SyntheticShape& shape,
                                                  size_t megabytes, uint32_t seed) {
    static std::vector<SyntheticPacket> list;
    // Starts at a size that differs from any megabytes a call is likely to pass, so the first such
    // call builds the list.
    static size_t made_size = size_t(-1);
    static uint32_t made_seed = 0;
    if (made_size != megabytes || made_seed != seed) {
        // megabytes << 20 turns MiB into bytes, e.g. 10 gives 10485760; 0 selects the small shape
        // at 6700000 bytes.
        list = megabytes ? synthetic_av(shape, megabytes << 20, seed) : synthetic_av(small, 6700000, seed);
        made_size = megabytes;
        made_seed = seed;
    }
    // The reference stays valid until a call with another size or seed replaces the list.
    return list;
}

}  // namespace vb
