/*
 * Parses a `moof` payload into one FragmentRun per `traf`, keeping each `trun`'s records in place
 * so that samples are decoded later, one at a time. parse_moof first counts the `traf`s to reserve
 * room. For each `traf` it collects its boxes, picks where data offsets count from, and reads the
 * `trun` headers in order, each one's data starting where the previous one's ended. The budget for
 * records without bytes is shared by every `trun` of one `moof`. next_run_sample then walks a run
 * with a RunCursor, taking each field from the record or from the defaults stored with its `trun`.
 */
#include "mp4/fragment.h"

#include <algorithm>
#include <bit>

#include "base/byte_reader.h"
#include "mp4/box_reader.h"
#include "base/saturating.h"

namespace vorla {

namespace {

// Bits of the `tfhd` flags word; read_tfhd reads their optional fields in this order.
constexpr uint32_t kBaseDataOffset = 0x000001;
constexpr uint32_t kSampleDescription = 0x000002;
constexpr uint32_t kDefaultDuration = 0x000008;
constexpr uint32_t kDefaultSize = 0x000010;
constexpr uint32_t kDefaultFlags = 0x000020;
constexpr uint32_t kDefaultBaseIsMoof = 0x020000;

// Bits of the `trun` flags word; a record holds duration, size, flags and composition offset in
// that order, and next_run_sample reads them in that order.
constexpr uint32_t kTrunDataOffset = 0x000001;
constexpr uint32_t kTrunFirstFlags = 0x000004;
constexpr uint32_t kTrunDuration = 0x000100;
constexpr uint32_t kTrunSize = 0x000200;
constexpr uint32_t kTrunFlags = 0x000400;
constexpr uint32_t kTrunCto = 0x000800;

bool is_sync(uint32_t sample_flags) { return (sample_flags & 0x01010000) == 0; }

struct Defaults {
    std::optional<uint32_t> duration, size, flags;
};

struct TrafBoxes {
    std::optional<std::span<const uint8_t>> tfhd, tfdt, senc;
    std::vector<std::span<const uint8_t>> truns;
};

// Only these four types raise a fault when undersized; any other undersized child of a `traf` is
// stepped over.
bool fault_when_undersized(uint32_t type) {
    return type == fourcc("tfhd") || type == fourcc("tfdt") || type == fourcc("trun") ||
           type == fourcc("senc");
}

// A later `tfhd` or `tfdt` replaces an earlier one, every `trun` is kept in file order, and only
// the first `senc` is kept.
TrafBoxes collect_traf(std::span<const uint8_t> traf) {
    TrafBoxes t;
    size_t pos = 0;
    for (;;) {
        BoxHeader h = read_box_header(traf, pos);
        // A truncated or overrunning box ends the walk, and the boxes after it are ignored.
        if (h.step == BoxStep::End || h.step == BoxStep::Partial || h.step == BoxStep::Overrun) break;
        if (h.step == BoxStep::Bad) {
            if (fault_when_undersized(h.type)) raise_fault("fragment box smaller than its header");
            if (h.size == 0) break;  // a 64-bit size of 0 would stand still
            pos += size_t(h.size);
            continue;
        }
        auto payload = traf.subspan(pos + h.header, size_t(h.size) - h.header);
        switch (h.type) {
        case fourcc("tfhd"): t.tfhd = payload; break;
        case fourcc("tfdt"): t.tfdt = payload; break;
        case fourcc("trun"): t.truns.push_back(payload); break;
        case fourcc("senc"):
            if (!t.senc) t.senc = payload;
            break;
        default: break;
        }
        pos += size_t(h.size);
    }
    return t;
}

struct Tfhd {
    uint32_t track_id = 0;
    uint32_t flags = 0;
    std::optional<uint64_t> base_data_offset;
    Defaults defaults;
};

// On a short payload it returns the fields read so far: a missing base offset or description index
// stops before the defaults, while each missing default is just left unset.
Tfhd read_tfhd(std::span<const uint8_t> p) {
    Tfhd t;
    if (p.size() < 8) return t;
    ByteReader r(p);
    t.flags = r.u32be() & 0xFFFFFF;
    uint32_t id = r.u32be();
    // Both track_ID 0 and 1 become 0.
    t.track_id = id ? id - 1 : 0;
    if (t.flags & kBaseDataOffset) {
        if (!r.has(8)) return t;
        t.base_data_offset = r.u64be();
    }
    if (t.flags & kSampleDescription) {
        if (!r.has(4)) return t;
        r.skip(4);
    }
    if ((t.flags & kDefaultDuration) && r.has(4)) t.defaults.duration = r.u32be();
    if ((t.flags & kDefaultSize) && r.has(4)) t.defaults.size = r.u32be();
    if ((t.flags & kDefaultFlags) && r.has(4)) t.defaults.flags = r.u32be();
    return t;
}

// Version 1 carries a 64-bit base decode time, version 0 a 32-bit one.
std::optional<uint64_t> read_tfdt(std::span<const uint8_t> p) {
    ByteReader r(p);
    if (!r.has(4)) return std::nullopt;
    // Every version other than 1 is read as a 32-bit time.
    const bool wide = r.u8() == 1;
    r.skip(3);  // flags
    if (!r.has(wide ? 8 : 4)) return std::nullopt;
    return wide ? r.u64be() : r.u32be();
}

// Reads the header of one `trun` into `out`, starting its data at `cursor`
// unless it has a data offset from `base`. Returns where its data ends.
DataPos read_trun(std::span<const uint8_t> p, DataPos base, DataPos cursor, const Tfhd& tfhd,
                  const TrackExtends* trex, uint32_t& empty_budget, FragmentRun& out) {
    // A header cut short returns `cursor` unchanged, and from the first check no TrunRecords is
    // added.
    if (p.size() < 8) return cursor;
    ByteReader r(p);
    TrunRecords t;
    t.flags = r.u32be() & 0xFFFFFF;
    uint32_t count = r.u32be();
    if (t.flags & kTrunDataOffset) {
        if (!r.has(4)) return cursor;
        // The offset is signed and added with saturation: with base 1000, a stored 0xFFFFFFF0
        // gives 984.
        cursor = {base.from_mdat, sat_offset(base.at, int32_t(r.u32be()))};
    }
    if (t.flags & kTrunFirstFlags) {
        if (!r.has(4)) return cursor;
        t.first_flags = r.u32be();
    }
    const uint32_t fields = t.flags & (kTrunDuration | kTrunSize | kTrunFlags | kTrunCto);
    // Four bytes per field present: duration and size give a record of 8.
    const size_t record = 4 * size_t(std::popcount(fields));
    if (record) {
        // Count is cut to the whole records present: 100 declared, 50 bytes left and records of 8
        // give 6.
        count = uint32_t(std::min<size_t>(count, r.remaining() / record));
    } else {
        // Records without fields take no bytes, so the shared budget bounds them instead, and each
        // such `trun` uses up part of it.
        count = std::min(count, empty_budget);
        empty_budget -= count;
    }
    t.count = count;
    t.records = r.bytes(record * count);
    // Each default comes from `tfhd`, else from the track's `trex`, else 0.
    t.def_duration = tfhd.defaults.duration.value_or(trex ? trex->duration : 0);
    t.def_size = tfhd.defaults.size.value_or(trex ? trex->size : 0);
    t.def_flags = tfhd.defaults.flags.value_or(trex ? trex->flags : 0);
    t.start = cursor;
    // Where the data ends: the sum of the sizes.
    if (t.flags & kTrunSize) {
        ByteReader sizes(t.records);
        // The size sits after the duration when both are present, so 4 or 0 bytes come before it.
        const size_t before = 4 * size_t(std::popcount(t.flags & kTrunDuration));
        for (uint32_t i = 0; i < count; ++i) {
            sizes.skip(before);
            cursor.at = sat_add_u64(cursor.at, sizes.u32be());
            sizes.skip(record - before - 4);
        }
    } else {
        // Without per-sample sizes the data spans the default size times the count, saturating.
        cursor.at = sat_add_u64(cursor.at, sat_mul_u64(t.def_size, count));
    }
    out.truns.push_back(t);
    return cursor;
}

// The binary search needs `extends` sorted by track id; with duplicates it finds the first.
const TrackExtends* find_trex(std::span<const TrackExtends> extends, uint32_t track_id) {
    auto it = std::lower_bound(extends.begin(), extends.end(), track_id,
                               [](const TrackExtends& e, uint32_t id) { return e.track_id < id; });
    return it != extends.end() && it->track_id == track_id ? &*it : nullptr;
}

}  // namespace

// Each `trun`'s first sample takes its position from the `trun` header, and the samples after it
// follow on by adding the sizes. A `trun` with a count of 0 is skipped.
bool next_run_sample(const FragmentRun& run, RunCursor& c, TrunSample& s) {
    while (c.trun < run.truns.size()) {
        const TrunRecords& t = run.truns[c.trun];
        if (c.index == t.count) {
            ++c.trun;
            c.index = 0;
            c.pos = 0;
            continue;
        }
        if (c.index == 0) c.data = t.start;
        ByteReader r(t.records.subspan(c.pos));
        s.duration = (t.flags & kTrunDuration) ? r.u32be() : t.def_duration;
        s.size = (t.flags & kTrunSize) ? r.u32be() : t.def_size;
        uint32_t sample_flags = (t.flags & kTrunFlags) ? r.u32be() : t.def_flags;
        // Only the first record takes `first_flags`, and it does so even when they are 0, since
        // only their presence is tested.
        if (c.index == 0 && t.first_flags) sample_flags = *t.first_flags;
        s.composition_offset = (t.flags & kTrunCto) ? int32_t(r.u32be()) : 0;
        s.keyframe = is_sync(sample_flags);
        s.offset = c.data.at;
        s.offset_from_mdat = c.data.from_mdat;
        c.data.at = sat_add_u64(c.data.at, s.size);
        // Moves to the next record by the bytes this one took.
        c.pos += r.pos();
        ++c.index;
        ++c.sample;
        return true;
    }
    return false;
}

uint64_t run_sample_count(const FragmentRun& run) {
    uint64_t n = 0;
    for (const TrunRecords& t : run.truns) n += t.count;
    return n;
}

std::vector<FragmentRun> parse_moof(std::span<const uint8_t> payload, uint64_t moof_offset,
                                    std::span<const TrackExtends> extends) {
    std::vector<FragmentRun> runs;
    // One run per `traf`: room for exactly that many, so that a `moof` of
    // many small `traf`s costs no slack.
    size_t trafs = 0;
    // This counting pass stops at the first child that is not Ok, so it never raises a fault.
    for (size_t at = 0;;) {
        BoxHeader h = read_box_header(payload, at);
        if (h.step != BoxStep::Ok) break;
        trafs += h.type == fourcc("traf");
        at += size_t(h.size);
    }
    runs.reserve(trafs);
    std::optional<DataPos> previous_end;  // where the previous traf's data ended
    uint32_t empty_budget = kMaxEmptyTrunRecords;
    size_t pos = 0;
    for (;;) {
        BoxHeader h = read_box_header(payload, pos);
        if (h.step == BoxStep::End || h.step == BoxStep::Partial || h.step == BoxStep::Overrun) break;
        // An undersized child of the `moof` is a fault, even one that is not a `traf`.
        if (h.step == BoxStep::Bad) raise_fault("fragment box smaller than its header");
        auto body = payload.subspan(pos + h.header, size_t(h.size) - h.header);
        pos += size_t(h.size);
        if (h.type != fourcc("traf")) continue;

        TrafBoxes boxes = collect_traf(body);
        // Without a `tfhd` the run has track 0, no defaults and no flags.
        Tfhd tfhd = boxes.tfhd ? read_tfhd(*boxes.tfhd) : Tfhd{};
        FragmentRun run;
        run.track_id = tfhd.track_id;
        if (boxes.tfdt) run.base_decode_time = read_tfdt(*boxes.tfdt);
        run.senc = boxes.senc;

        // The base of data offsets, and where data starts without one.
        DataPos base, start;
        if (tfhd.base_data_offset) {
            base = start = {false, *tfhd.base_data_offset};
        } else if (tfhd.flags & kDefaultBaseIsMoof) {
            base = start = {false, moof_offset};
        } else if (previous_end) {
            base = start = *previous_end;
        } else {
            // With no offset anywhere, data offsets still count from the `moof`, but data without
            // one starts at the payload of the next `mdat`.
            base = {false, moof_offset};
            start = {true, 0};
        }
        const TrackExtends* trex = find_trex(extends, run.track_id);
        DataPos cursor = start;
        // Each `trun` starts where the previous one ended, unless it has its own data offset.
        for (auto trun : boxes.truns) cursor = read_trun(trun, base, cursor, tfhd, trex, empty_budget, run);
        previous_end = cursor;
        runs.push_back(std::move(run));
    }
    return runs;
}

}  // namespace vorla
