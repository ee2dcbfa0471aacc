#include "mp4/stbl.h"

#include <algorithm>

#include "base/byte_reader.h"
#include "mp4/box_reader.h"
#include "base/saturating.h"

namespace vorla {

int64_t Mp4Sample::pts() const { return sat_add_i64(dts, composition_offset); }

namespace {

struct RunEntry {
    uint32_t count;
    uint32_t value;
};
struct ChunkRun {
    uint32_t first_chunk;
    uint32_t samples_per_chunk;
};

struct Tables {
    std::vector<RunEntry> stts, ctts;
    bool ctts_signed = false;
    std::vector<ChunkRun> stsc;
    std::vector<uint64_t> chunks;
    std::vector<uint32_t> sync;
    bool has_stss = false;
    uint32_t fixed_size = 0;
    std::vector<uint32_t> sizes;
    uint32_t sample_count = 0;
};

// The entries of a full box table: version/flags, entry_count, then
// entries of `entry_size` bytes; never more than the payload holds.
template <class F>
void read_table(std::span<const uint8_t> payload, size_t entry_size, F&& read_entry) {
    if (payload.size() < 8) return;
    uint32_t count = load_u32be(payload.data() + 4);
    size_t fit = (payload.size() - 8) / entry_size;
    size_t n = std::min<size_t>(count, fit);
    ByteReader r(payload.subspan(8, n * entry_size));
    for (size_t i = 0; i < n; ++i) read_entry(r);
}

void read_stsz(std::span<const uint8_t> p, Tables& t, uint32_t fixed_budget) {
    if (p.size() < 12) return;
    uint32_t size = load_u32be(p.data() + 4);
    uint32_t count = load_u32be(p.data() + 8);
    if (size != 0) {
        t.fixed_size = size;
        t.sample_count = std::min(count, fixed_budget);
        t.sizes.clear();
        return;
    }
    if ((p.size() - 12) / 4 < count) return;  // truncated table: the box is ignored
    t.fixed_size = 0;
    t.sample_count = count;
    t.sizes.resize(count);
    for (uint32_t i = 0; i < count; ++i) t.sizes[i] = load_u32be(p.data() + 12 + 4 * size_t(i));
}

void read_tables(std::span<const uint8_t> payload, Tables& t, uint32_t fixed_budget) {
    BoxWalker w(payload);
    Box b;
    while (w.next(b) == BoxStep::Ok) {
        auto p = b.payload;
        switch (b.type) {
        case fourcc("stts"):
            t.stts.clear();
            read_table(p, 8, [&](ByteReader& r) {
                uint32_t c = r.u32be();
                t.stts.push_back({c, r.u32be()});
            });
            break;
        case fourcc("ctts"):
            t.ctts.clear();
            t.ctts_signed = !p.empty() && p[0] == 1;
            read_table(p, 8, [&](ByteReader& r) {
                uint32_t c = r.u32be();
                t.ctts.push_back({c, r.u32be()});
            });
            break;
        case fourcc("stsc"):
            t.stsc.clear();
            read_table(p, 12, [&](ByteReader& r) {
                uint32_t first = r.u32be();
                uint32_t per = r.u32be();
                r.skip(4);
                t.stsc.push_back({first, per});
            });
            break;
        case fourcc("stco"):
            t.chunks.clear();
            read_table(p, 4, [&](ByteReader& r) { t.chunks.push_back(r.u32be()); });
            break;
        case fourcc("co64"):
            t.chunks.clear();
            read_table(p, 8, [&](ByteReader& r) { t.chunks.push_back(r.u64be()); });
            break;
        case fourcc("stss"):
            t.has_stss = true;
            t.sync.clear();
            read_table(p, 4, [&](ByteReader& r) { t.sync.push_back(r.u32be()); });
            break;
        case fourcc("stsz"):
            read_stsz(p, t, fixed_budget);
            break;
        default:
            break;
        }
    }
}

// Expands run-length entries to one value per sample; false when they
// cover fewer than `n` samples.
bool expand_runs(const std::vector<RunEntry>& runs, uint32_t n, std::vector<uint32_t>& out) {
    out.clear();
    out.reserve(n);
    for (const RunEntry& e : runs) {
        uint32_t take = std::min<uint32_t>(e.count, n - uint32_t(out.size()));
        out.insert(out.end(), take, e.value);
        if (out.size() == n) return true;
    }
    return out.size() == n;
}

bool place_samples(const Tables& t, uint32_t n, std::vector<uint64_t>& offsets) {
    offsets.clear();
    offsets.reserve(n);
    auto size_of = [&](size_t i) { return t.fixed_size ? t.fixed_size : t.sizes[i]; };
    const size_t chunk_count = t.chunks.size();
    for (size_t j = 0; j < t.stsc.size() && offsets.size() < n; ++j) {
        const ChunkRun& e = t.stsc[j];
        if (e.samples_per_chunk == 0) return false;
        size_t first = e.first_chunk ? e.first_chunk - 1 : 0;
        size_t last = chunk_count;
        if (j + 1 < t.stsc.size()) {
            uint32_t next = t.stsc[j + 1].first_chunk;
            last = std::min<size_t>(next ? next - 1 : 0, chunk_count);
        }
        for (size_t c = first; c < last && offsets.size() < n; ++c) {
            uint64_t off = t.chunks[c];
            for (uint32_t k = 0; k < e.samples_per_chunk && offsets.size() < n; ++k) {
                if (k) off = sat_add_u64(off, size_of(offsets.size() - 1));
                offsets.push_back(off);
            }
        }
    }
    return offsets.size() == n;
}

}  // namespace

std::vector<Mp4Sample> parse_stbl(std::span<const uint8_t> payload, uint32_t* fixed_budget) {
    std::vector<Mp4Sample> samples;
    if (payload.size() < 8) return samples;
    Tables t;
    read_tables(payload, t, fixed_budget ? *fixed_budget : kMaxFixedSizeSamples);
    if (fixed_budget && t.fixed_size) *fixed_budget -= t.sample_count;
    const uint32_t n = t.sample_count;
    if (n == 0 || t.chunks.empty() || t.stsc.empty() || t.stts.empty()) return samples;

    std::vector<uint32_t> durations, cto;
    if (!expand_runs(t.stts, n, durations)) return samples;
    if (!t.ctts.empty() && !expand_runs(t.ctts, n, cto)) return samples;
    std::vector<uint64_t> offsets;
    if (!place_samples(t, n, offsets)) return samples;

    std::vector<uint8_t> sync(n, t.has_stss ? 0 : 1);
    for (uint32_t s : t.sync)
        if (s >= 1 && s <= n) sync[s - 1] = 1;

    samples.resize(n);
    uint64_t dts = 0;
    for (uint32_t i = 0; i < n; ++i) {
        Mp4Sample& s = samples[i];
        s.offset = offsets[i];
        s.dts = int64_t(std::min<uint64_t>(dts, uint64_t(INT64_MAX)));
        s.size = t.fixed_size ? t.fixed_size : t.sizes[i];
        s.duration = durations[i];
        if (!cto.empty())
            s.composition_offset = t.ctts_signed ? int32_t(cto[i])
                                                 : int32_t(std::min<uint32_t>(cto[i], 0x7FFFFFFF));
        s.sync = sync[i] != 0;
        s.index = i;
        dts = sat_add_u64(dts, durations[i]);
    }
    return samples;
}

}  // namespace vorla
