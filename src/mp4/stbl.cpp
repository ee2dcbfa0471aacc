/*
 * Parses the sample tables of one stbl box and walks them one sample at a time. parse_stbl copies
 * each table's entries, up to as many as the bytes hold. It rejects table sets that cannot place
 * every declared sample, turns stss into a sorted 0-based sync list, and precomputes suffix minima
 * of the chunk offsets. cursor_at jumps to a sample by summing runs rather than walking them.
 * next_sample then advances the stts, ctts, stsc and sync positions together, and
 * lowest_offset_from uses the suffix minima to bound the offsets still ahead.
 */
#include "mp4/stbl.h"

#include <algorithm>
#include <limits>

#include "base/byte_reader.h"
#include "base/saturating.h"
#include "mp4/box_reader.h"

namespace vorla {

int64_t Mp4Sample::pts() const { return sat_add_i64(dts, composition_offset); }

namespace {

constexpr uint64_t kNoOffset = std::numeric_limits<uint64_t>::max();

// The entries of a full box table: version/flags, entry_count, then
// entries of `entry_size` bytes; never more than the payload holds.
template <class F>
void read_table(std::span<const uint8_t> payload, size_t entry_size, F&& read_entry) {
    ByteReader r(payload);
    if (!r.has(8)) return;
    r.skip(4);
    const uint32_t count = r.u32be();
    // The declared count is capped by the whole entries left; for example, a count of 1000 with 20
    // bytes left and 8-byte entries reads 2 entries.
    const size_t n = std::min<size_t>(count, r.remaining() / entry_size);
    for (size_t i = 0; i < n; ++i) read_entry(r);
}

std::vector<SampleRun> read_runs(std::span<const uint8_t> payload) {
    std::vector<SampleRun> runs;
    read_table(payload, 8, [&](ByteReader& r) {
        uint32_t count = r.u32be();
        runs.push_back({count, r.u32be()});
    });
    return runs;
}

// `stsz`: a fixed size and a count, or one size per sample. A size table
// shorter than its count is ignored.
void read_stsz(std::span<const uint8_t> payload, SampleTables& t) {
    ByteReader r(payload);
    if (!r.has(12)) return;
    r.skip(4);
    const uint32_t size = r.u32be();
    const uint32_t count = r.u32be();
    if (size != 0) {
        t.fixed_size = size;
        t.count = count;
        t.sizes.clear();
        return;
    }
    // A size table shorter than its count returns before touching `t`, so whatever sizes were read
    // earlier stay in place.
    if (r.remaining() / 4 < count) return;
    t.fixed_size = 0;
    t.count = count;
    t.sizes.resize(count);
    for (uint32_t& s : t.sizes) s = r.u32be();
}

// `stz2`: sizes in fields of 4, 8 or 16 bits (4: the high nibble first),
// read with the rules of `stsz`.
void read_stz2(std::span<const uint8_t> payload, SampleTables& t) {
    ByteReader r(payload);
    if (!r.has(12)) return;
    // Skips version/flags and the three reserved bytes to reach the field size.
    r.skip(7);
    const uint8_t field = r.u8();
    const uint32_t count = r.u32be();
    if (field != 4 && field != 8 && field != 16) return;
    // The byte count is rounded up to whole bytes: 5 samples of 4 bits need (20+7)/8 = 3 bytes.
    if (r.remaining() < (uint64_t(count) * field + 7) / 8) return;
    t.fixed_size = 0;
    t.count = count;
    t.sizes.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (field == 16) {
            t.sizes[i] = r.u16be();
        } else if (field == 8) {
            t.sizes[i] = r.u8();
        } else {
            // One byte holds two 4-bit sizes, and the inner ++i fills the second one. With an odd
            // count, the last low nibble is not used.
            const uint8_t b = r.u8();
            t.sizes[i] = b >> 4;
            if (++i < count) t.sizes[i] = b & 0x0F;
        }
    }
}

void read_tables(std::span<const uint8_t> payload, SampleTables& t, std::vector<uint32_t>& stss) {
    BoxWalker w(payload);
    Box b;
    while (w.next(b) == BoxStep::Ok) {
        ByteReader head(b.payload);
        switch (b.type) {
        case fourcc("stts"): t.stts = read_runs(b.payload); break;
        case fourcc("ctts"):
            t.ctts = read_runs(b.payload);
            // The version byte decides signedness: version 1 marks the composition offsets as
            // signed.
            t.ctts_signed = head.has(1) && head.u8() == 1;
            break;
        case fourcc("stsc"):
            t.stsc.clear();
            read_table(b.payload, 12, [&](ByteReader& r) {
                uint32_t first = r.u32be();
                uint32_t per = r.u32be();
                r.skip(4);
                t.stsc.push_back({first, per});
            });
            break;
        case fourcc("stco"):
            t.chunks.clear();
            read_table(b.payload, 4, [&](ByteReader& r) { t.chunks.push_back(r.u32be()); });
            break;
        case fourcc("co64"):
            t.chunks.clear();
            read_table(b.payload, 8, [&](ByteReader& r) { t.chunks.push_back(r.u64be()); });
            break;
        case fourcc("stss"):
            // Only the presence of stss matters for the default: with it, only listed samples are
            // sync; without it, every sample is.
            t.has_stss = true;
            stss.clear();
            read_table(b.payload, 4, [&](ByteReader& r) { stss.push_back(r.u32be()); });
            break;
        case fourcc("stsz"): read_stsz(b.payload, t); break;
        case fourcc("stz2"): read_stz2(b.payload, t); break;
        default: break;
        }
    }
}

// The chunks [first, last) that stsc entry `j` describes.
void entry_range(const SampleTables& t, size_t j, size_t& first, size_t& last) {
    const size_t chunk_count = t.chunks.size();
    // first_chunk is 1-based, and 0 reads as chunk 1. The range ends before the next entry's first
    // chunk, capped at the chunk count; for example, entries at chunks 1 and 4 with 10 chunks give
    // [0,3) and [3,10).
    first = t.stsc[j].first_chunk ? t.stsc[j].first_chunk - 1 : 0;
    last = chunk_count;
    if (j + 1 < t.stsc.size()) {
        const uint32_t next = t.stsc[j + 1].first_chunk;
        last = std::min<size_t>(next ? next - 1 : 0, chunk_count);
    }
}

uint64_t samples_in(const SampleTables& t, size_t j, size_t first, size_t last) {
    return last > first ? sat_mul_u64(last - first, t.stsc[j].samples_per_chunk) : 0;
}

uint64_t run_total(const std::vector<SampleRun>& runs) {
    uint64_t total = 0;
    for (const SampleRun& r : runs) total += r.count;
    return total;
}

// Whether the tables give every one of t.count samples a duration, a
// composition offset (with a ctts) and a chunk slot.
bool consistent(const SampleTables& t) {
    const uint32_t n = t.count;
    if (n == 0 || t.chunks.empty() || t.stsc.empty() || t.stts.empty()) return false;
    if (run_total(t.stts) < n) return false;
    if (!t.ctts.empty() && run_total(t.ctts) < n) return false;
    uint64_t placed = 0;
    for (size_t j = 0; j < t.stsc.size() && placed < n; ++j) {
        // An entry with zero samples per chunk rejects the whole table set.
        if (t.stsc[j].samples_per_chunk == 0) return false;
        size_t first, last;
        entry_range(t, j, first, last);
        placed = sat_add_u64(placed, samples_in(t, j, first, last));
    }
    return placed >= n;
}

void index_offsets(SampleTables& t) {
    t.chunk_low.assign(t.chunks.size() + 1, kNoOffset);
    // chunk_low[c] is the minimum chunk offset from c to the end, with a kNoOffset sentinel at the
    // end; for example, offsets 500, 100, 300 give 100, 100, 300, max.
    for (size_t c = t.chunks.size(); c-- > 0;) t.chunk_low[c] = std::min(t.chunks[c], t.chunk_low[c + 1]);
    t.entry_low.assign(t.stsc.size() + 1, kNoOffset);
    for (size_t j = t.stsc.size(); j-- > 0;) {
        size_t first, last;
        entry_range(t, j, first, last);
        // entry_low[j] is the lowest offset of any chunk from entry j's first chunk on. `first` is
        // clamped because an stsc entry may name a chunk past the table.
        t.entry_low[j] = std::min(t.chunk_low[std::min(first, t.chunks.size())], t.entry_low[j + 1]);
    }
}

uint32_t size_of(const SampleTables& t, uint32_t index) { return t.fixed_size ? t.fixed_size : t.sizes[index]; }

// Moves the cursor onto the chunk slot of its next sample; false when the
// chunks run out.
bool settle_chunk(const SampleTables& t, SampleCursor& c) {
    // Steps over full chunks, exhausted entries and empty ranges until a chunk has room for
    // another sample. Each new chunk resets the offset to that chunk's start.
    while (c.chunk >= c.chunk_end || c.in_chunk >= t.stsc[c.entry].samples_per_chunk) {
        if (c.chunk < c.chunk_end) {
            ++c.chunk;
            c.in_chunk = 0;
        }
        if (c.chunk >= c.chunk_end) {
            if (++c.entry >= t.stsc.size()) return false;
            entry_range(t, c.entry, c.chunk, c.chunk_end);
            c.in_chunk = 0;
        }
        if (c.chunk < c.chunk_end) c.offset = t.chunks[c.chunk];
    }
    return true;
}

void settle_run(const std::vector<SampleRun>& runs, size_t& run, uint32_t& used) {
    // Runs with a count of 0 are stepped over here, so they never supply a duration or an offset.
    while (run < runs.size() && used >= runs[run].count) {
        ++run;
        used = 0;
    }
}

}  // namespace

SampleTables parse_stbl(std::span<const uint8_t> payload) {
    SampleTables t;
    std::vector<uint32_t> stss;
    read_tables(payload, t, stss);
    // One inconsistent table discards everything, so a count of 0 means no samples at all.
    if (!consistent(t)) {
        t = SampleTables{};
        return t;
    }
    for (uint32_t s : stss)
        if (s >= 1 && s <= t.count) t.sync.push_back(s - 1);
    std::sort(t.sync.begin(), t.sync.end());
    t.sync.erase(std::unique(t.sync.begin(), t.sync.end()), t.sync.end());
    index_offsets(t);
    return t;
}

SampleCursor cursor_at(const SampleTables& t, uint32_t index) {
    SampleCursor c;
    if (t.count == 0) return c;
    index = std::min(index, t.count);
    c.index = index;
    uint32_t left = index;
    // dts is the sum of count*duration over the whole runs before index, plus the used part of the
    // run it falls in. For example, runs {3,10},{5,20} at index 4 give 30 + 1*20 = 50, with
    // stts_used 1.
    while (c.stts_run < t.stts.size() && left >= t.stts[c.stts_run].count) {
        const SampleRun& r = t.stts[c.stts_run++];
        left -= r.count;
        c.dts = sat_add_u64(c.dts, sat_mul_u64(r.count, r.value));
    }
    c.stts_used = left;
    if (c.stts_run < t.stts.size()) c.dts = sat_add_u64(c.dts, sat_mul_u64(left, t.stts[c.stts_run].value));
    left = index;
    while (c.ctts_run < t.ctts.size() && left >= t.ctts[c.ctts_run].count) left -= t.ctts[c.ctts_run++].count;
    c.ctts_used = left;

    uint64_t before = 0;
    c.entry = t.stsc.size();
    for (size_t j = 0; j < t.stsc.size(); ++j) {
        size_t first, last;
        entry_range(t, j, first, last);
        const uint64_t here = samples_in(t, j, first, last);
        // Finds the stsc entry that holds the sample, then its chunk and slot. For example, with 3
        // per chunk, an entry starting at chunk 2 and 6 samples before it, index 10 gives k 4,
        // chunk 3 and in_chunk 1.
        if (index - before < here) {
            const uint32_t per = t.stsc[j].samples_per_chunk;
            const uint64_t k = index - before;
            c.entry = j;
            c.chunk = first + size_t(k / per);
            c.chunk_end = last;
            c.in_chunk = uint32_t(k % per);
            c.offset = t.chunks[c.chunk];
            // The offset inside the chunk adds the sizes of the earlier samples in the same chunk.
            if (t.fixed_size)
                c.offset = sat_add_u64(c.offset, sat_mul_u64(c.in_chunk, t.fixed_size));
            else
                for (uint32_t i = index - c.in_chunk; i < index; ++i) c.offset = sat_add_u64(c.offset, t.sizes[i]);
            break;
        }
        before = sat_add_u64(before, here);
    }
    c.sync_pos = size_t(std::lower_bound(t.sync.begin(), t.sync.end(), index) - t.sync.begin());
    return c;
}

bool next_sample(const SampleTables& t, SampleCursor& c, Mp4Sample& s) {
    if (c.index >= t.count) return false;
    // Runs are settled before reading, so a cursor left at the end of a run moves into the next
    // one.
    settle_run(t.stts, c.stts_run, c.stts_used);
    settle_run(t.ctts, c.ctts_run, c.ctts_used);
    if (c.stts_run >= t.stts.size() || !settle_chunk(t, c)) return false;
    s.offset = c.offset;
    s.size = size_of(t, c.index);
    s.duration = t.stts[c.stts_run].value;
    s.dts = clamp_to_i64(c.dts);
    s.composition_offset = 0;
    if (c.ctts_run < t.ctts.size()) {
        const uint32_t v = t.ctts[c.ctts_run].value;
        // Unsigned ctts values above INT32_MAX are clamped rather than wrapped into negatives.
        s.composition_offset = t.ctts_signed ? int32_t(v) : int32_t(std::min<uint32_t>(v, 0x7FFFFFFF));
    }
    s.sync = !t.has_stss;
    if (c.sync_pos < t.sync.size() && t.sync[c.sync_pos] == c.index) {
        s.sync = true;
        ++c.sync_pos;
    }
    s.discard = false;
    s.index = c.index;
    c.offset = sat_add_u64(c.offset, s.size);
    c.dts = sat_add_u64(c.dts, s.duration);
    ++c.in_chunk;
    ++c.stts_used;
    ++c.ctts_used;
    ++c.index;
    return true;
}

uint64_t lowest_offset_from(const SampleTables& t, const SampleCursor& at) {
    if (at.index >= t.count) return kNoOffset;
    SampleCursor c = at;
    if (!settle_chunk(t, c)) return kNoOffset;
    // The bound is the lowest of three offsets: the current sample's, the later chunks of this
    // entry (via chunk_low) and the later entries (via entry_low). The suffix minima make this
    // constant time.
    return std::min({c.offset, t.chunk_low[c.chunk + 1], t.entry_low[c.entry + 1]});
}

uint64_t lowest_offset(const SampleTables& t) { return t.count ? t.chunk_low[0] : kNoOffset; }

}  // namespace vorla
