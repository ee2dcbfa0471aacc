#include "support/synthetic_av.h"

#include <random>

namespace vb {

namespace {

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> d(n);
    size_t i = 0;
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
            uint32_t n = uint32_t(d.size() - 4);
            d[0] = uint8_t(n >> 24), d[1] = uint8_t(n >> 16), d[2] = uint8_t(n >> 8), d[3] = uint8_t(n);
            d[4] = key ? 0x65 : 0x41;
            out.push_back({0, v++, key, std::move(d)});
        } else {
            out.push_back({1, a++, true, random_bytes(rng, audio_size(rng))});
        }
        total += out.back().data.size();
    }
    return out;
}

size_t payload_bytes(const std::vector<SyntheticPacket>& packets) {
    size_t n = 0;
    for (const auto& p : packets) n += p.data.size();
    return n;
}

}  // namespace vb
