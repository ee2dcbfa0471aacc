#include "webm/block.h"

#include <array>
#include <limits>

#include "base/saturating.h"
#include "webm/ebml.h"

namespace vorla {

namespace {

enum class Lacing : uint8_t { None = 0, Xiph = 1, Fixed = 2, Ebml = 3 };

constexpr size_t kMaxLaced = 256;

// Sizes of the m explicitly sized frames, read from `data` at `p`.
struct LaceSizes {
    std::array<uint64_t, kMaxLaced> size{};
    size_t count = 0;
};

bool read_xiph(std::span<const uint8_t> data, size_t& p, LaceSizes& out) {
    for (size_t i = 0; i < out.count; ++i) {
        uint64_t sum = 0;
        for (;;) {
            if (p >= data.size()) return false;
            uint8_t b = data[p++];
            if (__builtin_add_overflow(sum, uint64_t(b), &sum)) return false;
            if (b != 255) break;
        }
        out.size[i] = sum;
    }
    return true;
}

bool read_fixed(std::span<const uint8_t> data, size_t p, LaceSizes& out) {
    uint64_t rest = data.size() - p;
    uint64_t frames = out.count + 1;
    if (rest % frames != 0) return false;
    for (size_t i = 0; i < out.count; ++i) out.size[i] = rest / frames;
    return true;
}

bool read_ebml(std::span<const uint8_t> data, size_t& p, LaceSizes& out) {
    Vint first = read_vint(data.subspan(p));
    if (first.status != VintStatus::Ok) return false;
    p += first.length;
    // A lace size larger than the data is refused when the frames are cut;
    // only what fits in i64 is kept here.
    if (first.value > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    int64_t size = int64_t(first.value);
    out.size[0] = first.value;
    for (size_t i = 1; i < out.count; ++i) {
        Vint d = read_vint(data.subspan(p));
        if (d.status != VintStatus::Ok) return false;
        p += d.length;
        // The unsigned value v of k bytes stands for v - (2^(7k-1) - 1).
        int64_t bias = (int64_t(1) << (7 * d.length - 1)) - 1;
        int64_t diff = int64_t(d.value) - bias;
        if (__builtin_add_overflow(size, diff, &size) || size < 0) return false;
        out.size[i] = uint64_t(size);
    }
    return true;
}

}  // namespace

std::optional<ParsedBlock> webm_parse_block(std::span<const uint8_t> data,
                                            uint64_t cluster_timecode) {
    if (data.empty()) return std::nullopt;
    Vint track = read_vint(data);
    if (track.status != VintStatus::Ok) return std::nullopt;
    size_t p = track.length;
    if (data.size() < p + 3) return std::nullopt;
    auto relative = int16_t(uint16_t(data[p] << 8 | data[p + 1]));
    uint8_t flags = data[p + 2];
    p += 3;

    ParsedBlock block;
    block.track_number = track.value;
    block.flags = flags;
    block.timestamp = sat_add_i64(int64_t(cluster_timecode), relative);

    auto lacing = Lacing((flags >> 1) & 3);
    LaceSizes sizes;
    if (lacing != Lacing::None) {
        if (p >= data.size()) return std::nullopt;
        sizes.count = data[p++];
        bool ok = true;
        if (sizes.count > 0) {
            switch (lacing) {
                case Lacing::Xiph: ok = read_xiph(data, p, sizes); break;
                case Lacing::Fixed: ok = read_fixed(data, p, sizes); break;
                case Lacing::Ebml: ok = read_ebml(data, p, sizes); break;
                case Lacing::None: break;
            }
        }
        if (!ok) return std::nullopt;
    }

    // Cut every frame before copying any of them.
    std::array<size_t, kMaxLaced + 1> starts{};
    for (size_t i = 0; i < sizes.count; ++i) {
        starts[i] = p;
        if (sizes.size[i] > data.size() - p) return std::nullopt;
        p += size_t(sizes.size[i]);
    }
    starts[sizes.count] = p;

    block.frames.reserve(sizes.count + 1);
    for (size_t i = 0; i <= sizes.count; ++i) {
        size_t end = i < sizes.count ? starts[i + 1] : data.size();
        block.frames.push_back(SharedBytes::copy(data.subspan(starts[i], end - starts[i])));
    }
    return block;
}

}  // namespace vorla
