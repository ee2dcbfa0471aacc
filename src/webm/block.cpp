#include "webm/block.h"

#include <limits>

#include "base/byte_reader.h"
#include "base/saturating.h"
#include "webm/ebml.h"

namespace vorla {

namespace {

// Reads the size of the next explicitly sized frame at `p`; false when the
// lace header is malformed. `size` carries the running EBML size.
bool read_lace_size(std::span<const uint8_t> data, Lacing lacing, bool first, size_t& p,
                    uint64_t& size) {
    switch (lacing) {
    case Lacing::Xiph: {
        uint64_t sum = 0;
        for (;;) {
            if (p >= data.size()) return false;
            uint8_t b = data[p++];
            if (__builtin_add_overflow(sum, uint64_t(b), &sum)) return false;
            if (b != 255) break;
        }
        size = sum;
        return true;
    }
    case Lacing::Ebml: {
        Vint v = read_vint(data.subspan(p));
        if (v.status != VintStatus::Ok) return false;
        p += v.length;
        if (first) {
            // A lace size larger than the data is refused when the frames
            // are cut; only what fits in i64 is kept here.
            if (v.value > uint64_t(std::numeric_limits<int64_t>::max())) return false;
            size = v.value;
            return true;
        }
        // The unsigned value v of k bytes stands for v - (2^(7k-1) - 1).
        int64_t bias = (int64_t(1) << (7 * v.length - 1)) - 1;
        int64_t diff = int64_t(v.value) - bias;
        int64_t next;
        if (__builtin_add_overflow(int64_t(size), diff, &next) || next < 0) return false;
        size = uint64_t(next);
        return true;
    }
    case Lacing::Fixed:
    case Lacing::None:
        return true;  // `size` holds the fixed size already
    }
    return false;
}

}  // namespace

std::optional<ParsedBlock> webm_parse_block(std::span<const uint8_t> data, size_t size_all,
                                            uint64_t cluster_timecode) {
    if (data.empty() || data.size() > size_all) return std::nullopt;
    Vint track = read_vint(data);
    if (track.status != VintStatus::Ok) return std::nullopt;
    ByteReader r(data.subspan(track.length));
    if (!r.has(3)) return std::nullopt;
    auto relative = int16_t(r.u16be());
    uint8_t flags = r.u8();
    size_t p = track.length + r.pos();

    ParsedBlock block;
    block.track_number = track.value;
    block.flags = flags;
    block.timestamp = sat_add_i64(int64_t(cluster_timecode), relative);

    LaceCursor& c = block.frames;
    c.lacing = Lacing((flags >> 1) & 3);
    size_t explicit_sizes = 0;
    if (c.lacing != Lacing::None) {
        if (p >= data.size()) return std::nullopt;
        explicit_sizes = data[p++];
        c.left = uint16_t(explicit_sizes + 1);
        if (c.lacing == Lacing::Fixed) {
            uint64_t rest = size_all - p;
            if (rest % c.left != 0) return std::nullopt;
            c.size = rest / c.left;
        }
    }
    // Check every frame before any is cut: the sizes and the frames fit.
    c.size_pos = p;
    uint64_t size = c.size;
    size_t sizes_end = p;
    uint64_t total = 0;
    for (size_t i = 0; i < explicit_sizes; ++i) {
        if (!read_lace_size(data, c.lacing, i == 0, sizes_end, size)) return std::nullopt;
        if (__builtin_add_overflow(total, size, &total)) return std::nullopt;
    }
    if (total > size_all - sizes_end) return std::nullopt;
    c.data_pos = sizes_end;
    return block;
}

std::pair<size_t, size_t> webm_next_frame(std::span<const uint8_t> data, size_t size_all,
                                          LaceCursor& c) {
    size_t len;
    if (c.left == 1) {
        len = size_all - c.data_pos;
    } else {
        read_lace_size(data, c.lacing, c.done == 0, c.size_pos, c.size);
        len = size_t(c.size);
    }
    std::pair<size_t, size_t> frame{c.data_pos, len};
    c.data_pos += len;
    --c.left;
    ++c.done;
    return frame;
}

std::vector<std::span<const uint8_t>> webm_block_frames(std::span<const uint8_t> data,
                                                        const ParsedBlock& block) {
    std::vector<std::span<const uint8_t>> frames;
    LaceCursor c = block.frames;
    while (c.left) {
        auto [at, len] = webm_next_frame(data, data.size(), c);
        frames.push_back(data.subspan(at, len));
    }
    return frames;
}

}  // namespace vorla
