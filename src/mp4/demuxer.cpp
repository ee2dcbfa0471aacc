#include "mp4/demuxer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/saturating.h"
#include "mp4/box_reader.h"

namespace vorla {

namespace {

uint64_t buffer_file_offset(const Mp4Demuxer& d) { return d.input.consumed_total() + d.bypassed; }

int64_t clamp_signed(uint64_t v) {
    return int64_t(std::min<uint64_t>(v, uint64_t(std::numeric_limits<int64_t>::max())));
}

// What a sample of `track` queued now is decrypted with.
SampleKey key_for(const Mp4Demuxer& d, const Mp4Track* track) {
    SampleKey k;
    if (track && track->protection && track->protection->is_protected && d.key.is_set()) {
        k.key = d.key.shared();
        k.protection = &*track->protection;
    }
    return k;
}

uint64_t& next_dts_slot(Mp4Demuxer& d, uint32_t track_id) {
    for (auto& [id, next] : d.fragment_next_dts)
        if (id == track_id) return next;
    d.fragment_next_dts.emplace_back(track_id, 0);
    return d.fragment_next_dts.back().second;
}

// Queues the runs of the pending fragment, each as one entry reading from
// the complete `mdat` at [payload_offset, payload_end). A run ends at its
// first sample outside the `mdat`.
void consume_fragment(Mp4Demuxer& d, uint64_t payload_offset, uint64_t payload_end,
                      const SharedBytes& mdat) {
    std::vector<QueuedRun> runs = std::move(d.fragment);
    d.fragment.clear();
    for (QueuedRun& q : runs) {
        uint64_t& next = next_dts_slot(d, q.run.track_id);
        const uint64_t base = q.run.base_decode_time.value_or(next);
        // One pass without storing anything: how many samples fit, and
        // where the track's next fragment starts.
        uint64_t end_dts = base;
        uint32_t count = 0;
        RunCursor c;
        TrunSample s;
        while (next_run_sample(q.run, c, s)) {
            uint64_t start = s.offset_from_mdat ? sat_add_u64(payload_offset, s.offset) : s.offset;
            uint64_t end = sat_add_u64(start, s.size);
            if (start < payload_offset || end > payload_end) break;
            end_dts = sat_add_u64(end_dts, s.duration);
            ++count;
        }
        next = end_dts;
        if (count == 0) continue;
        Mp4Output o;
        o.key = key_for(d, q.track);
        o.count = count;
        o.dts = base;
        o.mdat = mdat;
        o.mdat_offset = payload_offset;
        o.run = std::make_shared<const QueuedRun>(std::move(q));
        d.output.push_back(std::move(o));
    }
}

void on_mdat(Mp4Demuxer& d, size_t box_pos, size_t header, uint64_t size) {
    const uint64_t view_offset = buffer_file_offset(d);
    const uint64_t payload_offset = sat_add_u64(view_offset, box_pos + header);
    const uint64_t payload_end = sat_add_u64(view_offset, box_pos + size);
    const size_t payload_len = size_t(size) - header;
    SharedBytes payload = d.input.share(box_pos + header, payload_len);
    if (!d.fragment.empty()) {
        // A fragment's data: never kept for a movie box that may follow.
        consume_fragment(d, payload_offset, payload_end, payload);
        return;
    }
    // Samples of a `moov` still to come may lie here: the payload is kept
    // as a view of the input, not copied.
    if (d.tracks.empty()) d.kept.push_back({payload, payload_offset});
}

// Keeps `bytes` (at file offset `at`) of the `mdat` before the movie box,
// which ends at file offset `end`: appended to the open keep block, whose
// kept view grows with it (bytes it covers never move), or to a new block
// of twice the last one's size (up to kKeepBlock, never past the `mdat`).
void keep_bytes(Mp4Demuxer& d, std::span<const uint8_t> bytes, uint64_t at, uint64_t end) {
    while (!bytes.empty()) {
        std::vector<uint8_t>* block = d.keep_block.get();
        if (!block || block->size() == block->capacity()) {
            d.keep_block = std::make_shared<std::vector<uint8_t>>();
            d.keep_block_size = std::clamp<size_t>(2 * d.keep_block_size, size_t(64) << 10, kKeepBlock);
            reserve_or_abort(*d.keep_block, size_t(std::min<uint64_t>(end - at, std::max(bytes.size(), d.keep_block_size))));
            block = d.keep_block.get();
            d.kept.push_back({{}, at});
        }
        const size_t n = std::min(bytes.size(), block->capacity() - block->size());
        block->insert(block->end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
        d.kept.back().payload = SharedBytes::view(d.keep_block, 0, block->size());
        bytes = bytes.subspan(n);
        at += n;
    }
    if (at >= end) d.keep_block.reset();
}

void on_moov(Mp4Demuxer& d, std::span<const uint8_t> payload) {
    if (!d.tracks.empty()) return;
    ParsedMovie movie = parse_moov(payload);
    if (movie.tracks.empty()) return;
    d.tracks.reserve(movie.tracks.size());
    for (ParsedTrack& t : movie.tracks) {
        const auto position = uint32_t(d.tracks.size());
        ProgressiveTrack p;
        p.next = edit_cursor(t.samples);
        d.progressive.push_back(std::move(p));
        d.tracks.push_back({std::move(t.info), std::move(t.protection), std::move(t.senc), std::move(t.samples)});
        d.track_index.emplace_back(d.tracks.back().info.track_id, position);
    }
    std::stable_sort(d.track_index.begin(), d.track_index.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    d.extends = std::move(movie.extends);
}

void on_moof(Mp4Demuxer& d, size_t box_pos, size_t header, uint64_t size) {
    SharedBytes moof = d.input.share(box_pos, size_t(size));
    uint64_t moof_offset = sat_add_u64(buffer_file_offset(d), box_pos);
    std::vector<FragmentRun> runs = parse_moof(moof.span().subspan(header), moof_offset, d.extends);
    d.fragment.clear();
    for (FragmentRun& run : runs) {
        QueuedRun q;
        q.track = mp4_track_by_id(d, run.track_id);
        if (run.senc) {
            const TrackProtection* protection = q.track && q.track->protection ? &*q.track->protection : nullptr;
            q.senc = read_senc(*run.senc, protection ? protection->per_sample_iv_size : 0);
            run.senc.reset();
        }
        q.run = std::move(run);
        q.moof = moof;
        d.fragment.push_back(std::move(q));
    }
}

// Where the bytes of a progressive sample are: in kept `mdat` piece k
// (k >= 0), across pieces that follow one another (kStitched), in the input
// (kInInput), not buffered yet (kMissing), or never to be (kGone).
constexpr ptrdiff_t kInInput = -1, kMissing = -2, kStitched = -3, kGone = -4;

ptrdiff_t locate(const Mp4Demuxer& d, uint64_t offset, uint32_t size) {
    const uint64_t end = sat_add_u64(offset, size);
    // Kept payloads are in file order and do not overlap: the one that can
    // hold the sample is the last starting at or before it.
    auto it = std::upper_bound(d.kept.begin(), d.kept.end(), offset,
                               [](uint64_t o, const KeptMdat& k) { return o < k.file_offset; });
    if (it != d.kept.begin()) {
        const KeptMdat& k = *--it;
        uint64_t reach = sat_add_u64(k.file_offset, k.payload.size());
        if (end <= reach) return it - d.kept.begin();
        // Across the boundary of kept pieces that follow one another.
        for (auto next = it + 1; offset < reach && next != d.kept.end() && next->file_offset == reach; ++next) {
            reach = sat_add_u64(reach, next->payload.size());
            if (end <= reach) return kStitched;
        }
    }
    // Before the movie box only `mdat` payloads are kept: a sample reaching
    // outside them there (into a box header, another box or the movie box)
    // is never complete, whether or not the input happens to still hold
    // those bytes, so that every split of the input gives the same packets.
    if (!d.kept.empty()) {
        const KeptMdat& last = d.kept.back();
        if (offset < sat_add_u64(last.file_offset, last.payload.size())) return kGone;
    }
    const uint64_t b = buffer_file_offset(d);
    if (b <= offset && end <= sat_add_u64(b, d.input.size())) return kInInput;
    return kMissing;
}

// A copy of the bytes at [offset, offset + size) of the kept pieces.
SharedBytes stitch(const Mp4Demuxer& d, uint64_t offset, uint32_t size) {
    std::vector<uint8_t> bytes;
    bytes.reserve(size);
    auto it = std::upper_bound(d.kept.begin(), d.kept.end(), offset,
                               [](uint64_t o, const KeptMdat& k) { return o < k.file_offset; });
    for (--it; bytes.size() < size; ++it) {
        const size_t from = size_t(offset + bytes.size() - it->file_offset);
        const size_t n = std::min(it->payload.size() - from, size - bytes.size());
        bytes.insert(bytes.end(), it->payload.data() + from, it->payload.data() + from + n);
    }
    return SharedBytes::adopt(std::move(bytes));
}

// Copies the bytes of a run located in the input out of it: the samples
// one after another, or the range they span when they overlap.
void pack_run(Mp4Demuxer& d, ProgressiveRun& run, uint64_t lo, uint64_t hi, uint64_t total) {
    const uint64_t b = buffer_file_offset(d);
    if (total > hi - lo) {
        run.bytes = d.owed.copy(d.input.view().subspan(size_t(lo - b), size_t(hi - lo)));
        run.bytes_offset = lo;
        return;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(total));
    EditCursor c = run.cursor;
    Mp4Sample s;
    for (uint64_t i = 0; i < run.count && next_edited_sample(d.tracks[run.track].samples, c, s); ++i) {
        auto from = d.input.view().subspan(size_t(s.offset - b), s.size);
        bytes.insert(bytes.end(), from.begin(), from.end());
    }
    run.bytes = SharedBytes::adopt(std::move(bytes));
    run.packed = true;
}

void queue_run(Mp4Demuxer& d, ProgressiveRun&& run) {
    const Mp4Track& track = *mp4_track_by_id(d, d.tracks[run.track].info.track_id);
    Mp4Output o;
    o.key = key_for(d, &track);
    o.progressive = std::make_unique<ProgressiveRun>(std::move(run));
    d.output.push_back(std::move(o));
}

// Locates the samples of track `t` whose bytes are now buffered, in walk
// order, as runs of samples from one source. The head track's runs are
// queued as views; a later track's are copied out of the input and wait.
void locate_track(Mp4Demuxer& d, uint32_t t) {
    ProgressiveTrack& p = d.progressive[t];
    const TrackSamples& samples = d.tracks[t].samples;
    while (!p.located_all) {
        ProgressiveRun run;
        run.track = t;
        run.cursor = p.next;
        uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0, total = 0;
        ptrdiff_t source = kMissing;
        Mp4Sample first;
        bool source_changed = false;
        for (;;) {
            EditCursor at = p.next;
            Mp4Sample s;
            if (!next_edited_sample(samples, p.next, s)) {
                p.located_all = true;
                break;
            }
            const ptrdiff_t here = locate(d, s.offset, s.size);
            if (here == kGone) {
                if (run.count == 0) {  // dropped; the run starts after it
                    run.cursor = p.next;
                    continue;
                }
                p.next = at;
                source_changed = true;
                break;
            }
            if (here == kMissing || (run.count && here != source)) {
                source_changed = here != kMissing;
                p.next = at;
                break;
            }
            if (run.count == 0) first = s;
            source = here;
            ++run.count;
            lo = std::min(lo, s.offset);
            hi = std::max(hi, sat_add_u64(s.offset, s.size));
            total = sat_add_u64(total, s.size);
            if (here == kStitched) {
                source_changed = true;  // a run of its own
                break;
            }
        }
        if (run.count == 0) return;
        if (source == kStitched) {
            run.bytes = stitch(d, first.offset, first.size);
            run.packed = true;
        } else if (source >= 0) {
            const KeptMdat& k = d.kept[size_t(source)];
            run.bytes = k.payload;
            run.bytes_offset = k.file_offset;
        } else if (t == d.head) {
            run.bytes = d.input.share(size_t(lo - buffer_file_offset(d)), size_t(hi - lo));
            run.bytes_offset = lo;
        } else {
            pack_run(d, run, lo, hi, total);
        }
        if (t == d.head)
            queue_run(d, std::move(run));
        else
            p.waiting.push_back(std::move(run));
        if (!source_changed) return;
    }
}

// Locates what the buffered bytes hold for every track, moving the head on
// past tracks that are located to the end, and answers the lowest file
// offset a sample without bytes may still need.
uint64_t locate_progressive(Mp4Demuxer& d) {
    for (size_t t = d.head; t < d.progressive.size(); ++t) {
        locate_track(d, uint32_t(t));
        while (d.head == t && d.progressive[t].located_all && d.head + 1 < d.progressive.size()) {
            ++d.head;
            for (ProgressiveRun& run : d.progressive[d.head].waiting) queue_run(d, std::move(run));
            d.progressive[d.head].waiting.clear();
        }
    }
    if (d.head + 1 == d.progressive.size() && d.progressive[d.head].located_all) d.head = d.progressive.size();
    uint64_t needed = std::numeric_limits<uint64_t>::max();
    for (size_t t = d.head; t < d.progressive.size(); ++t)
        if (!d.progressive[t].located_all)
            needed = std::min(needed, lowest_offset_ahead(d.tracks[t].samples, d.progressive[t].next));
    // Runs hold the kept payloads they read from.
    if (!d.tracks.empty() && d.head == d.progressive.size()) d.kept.clear();
    return needed;
}

// Walks the complete top-level boxes from the parse position.
void walk_boxes(Mp4Demuxer& d) {
    d.input.expect(0);
    // Inside a box being passed over: the walk resumes where it ends.
    const uint64_t walked = sat_add_u64(buffer_file_offset(d), d.parse_pos);
    if (d.skip_end > walked) {
        const uint64_t left = d.skip_end - walked;
        if (left > d.input.size() - d.parse_pos) {
            d.parse_pos = d.input.size();
            return;
        }
        d.parse_pos += size_t(left);
    }
    if (d.keep_end > walked) {
        const uint64_t left = d.keep_end - walked;
        const size_t n = size_t(std::min<uint64_t>(left, d.input.size() - d.parse_pos));
        keep_bytes(d, d.input.view().subspan(d.parse_pos, n), walked, d.keep_end);
        d.parse_pos += n;
        if (n < left) return;
    }
    for (;;) {
        auto view = d.input.view();
        BoxHeader h = read_box_header(view, d.parse_pos);
        // A header still cut, or a box running to the end of a file whose
        // end is never known: nothing more to walk.
        if (h.step == BoxStep::End || h.step == BoxStep::Partial || h.to_end) return;
        const bool key_box = h.type == fourcc("mdat") || h.type == fourcc("moov") || h.type == fourcc("moof");
        if (h.step == BoxStep::Bad) {
            if (key_box) raise_fault("top-level box smaller than its header");
            if (h.size == 0) return;  // a 64-bit size of 0 would stand still
            if (h.size > view.size() - d.parse_pos) return;
            d.parse_pos += size_t(h.size);
            continue;
        }
        if (h.step == BoxStep::Overrun) {  // not complete yet
            // A box whose end changes nothing is passed over as its bytes
            // arrive: one that is not read, or an `mdat` once the movie is
            // known and no fragment waits for it (its samples find their
            // bytes as they come). Bytes samples still need are kept.
            const bool passed = !key_box || (h.type == fourcc("mdat") && !d.tracks.empty() && d.fragment.empty());
            // An `mdat` before the movie box is kept as it arrives.
            const bool kept = h.type == fourcc("mdat") && d.tracks.empty() && d.fragment.empty();
            if (passed) {
                d.skip_end = sat_add_u64(buffer_file_offset(d), d.parse_pos + h.size);
                d.parse_pos = view.size();
            } else if (kept) {
                const uint64_t box_at = sat_add_u64(buffer_file_offset(d), d.parse_pos);
                d.keep_end = sat_add_u64(box_at, h.size);
                keep_bytes(d, view.subspan(d.parse_pos + h.header), box_at + h.header, d.keep_end);
                d.parse_pos = view.size();
            } else if (h.size <= std::numeric_limits<size_t>::max() - d.parse_pos) {
                d.input.expect(d.parse_pos + size_t(h.size));
            }
            return;
        }
        const size_t pos = d.parse_pos;
        switch (h.type) {
        case fourcc("mdat"): on_mdat(d, pos, h.header, h.size); break;
        case fourcc("moov"): on_moov(d, view.subspan(pos + h.header, size_t(h.size) - h.header)); break;
        case fourcc("moof"): on_moof(d, pos, h.header, h.size); break;
        default: break;
        }
        d.parse_pos = pos + size_t(h.size);
    }
}

}  // namespace

const Mp4Track* mp4_track_by_id(const Mp4Demuxer& d, uint32_t track_id) {
    auto it = std::lower_bound(d.track_index.begin(), d.track_index.end(), track_id,
                               [](const auto& e, uint32_t id) { return e.first < id; });
    if (it == d.track_index.end() || it->first != track_id) return nullptr;
    return &d.tracks[it->second];
}

void mp4_demuxer_push_bytes(Mp4Demuxer& d, std::span<const uint8_t> bytes) {
    // Bytes of a box passed over never enter the input unless progressive
    // samples may need them.
    if (d.input.empty() && d.head == d.progressive.size()) {
        const uint64_t pos = buffer_file_offset(d);
        if (d.skip_end > pos) {
            const uint64_t n = std::min<uint64_t>(bytes.size(), d.skip_end - pos);
            bytes = bytes.subspan(size_t(n));
            d.bypassed += n;
        }
        if (d.keep_end > pos) {
            const size_t n = size_t(std::min<uint64_t>(bytes.size(), d.keep_end - pos));
            keep_bytes(d, bytes.first(n), pos, d.keep_end);
            bytes = bytes.subspan(n);
            d.bypassed += n;
        }
    }
    d.input.append(bytes);
    walk_boxes(d);
    const uint64_t needed = locate_progressive(d);
    // Input before both the walk and every sample still without its bytes
    // is owed to nobody but the views already taken.
    uint64_t drop = d.parse_pos;
    if (d.head < d.progressive.size()) {
        const uint64_t b = buffer_file_offset(d);
        drop = needed <= b ? 0 : std::min<uint64_t>(drop, needed - b);
    }
    if (drop > 0) {
        d.input.consume(size_t(drop));
        d.parse_pos -= size_t(drop);
    }
}

void mp4_demuxer_set_key(Mp4Demuxer& d, std::optional<std::span<const uint8_t, 16>> key) {
    if (key)
        d.key.set(*key);
    else
        d.key.clear();
    d.cipher.wipe();
}

std::optional<Mp4Ready> mp4_demuxer_next(Mp4Demuxer& d) {
    if (d.output.empty()) return std::nullopt;
    Mp4Output& o = d.output.front();
    Mp4Ready r;
    r.key = o.key;
    if (o.progressive) {
        ProgressiveRun& p = *o.progressive;
        const Mp4Track& track = *mp4_track_by_id(d, d.tracks[p.track].info.track_id);
        Mp4Sample s;
        next_edited_sample(d.tracks[p.track].samples, p.cursor, s);  // within `count`
        if (p.packed) {
            r.packet.payload = p.bytes.slice(p.packed_pos, s.size);
            p.packed_pos += s.size;
        } else {
            r.packet.payload = p.bytes.slice(size_t(s.offset - p.bytes_offset), s.size);
        }
        r.packet.dts = s.dts;
        r.packet.pts = s.pts();
        r.packet.duration = s.duration;
        r.packet.track_id = track.info.track_id;
        r.packet.keyframe = s.sync;
        r.packet.discard = s.discard;
        if (s.index < track.senc.size()) r.entry = track.senc[s.index];
        if (--p.count == 0) d.output.pop_front();
        return r;
    }
    if (!o.run) {
        r.packet = std::move(o.packet);
        r.entry = o.entry;
        d.output.pop_front();
        return r;
    }
    const QueuedRun& q = *o.run;
    const uint32_t index = o.cursor.sample;
    TrunSample s;
    next_run_sample(q.run, o.cursor, s);  // within `count`, so always a sample
    const uint64_t start = s.offset_from_mdat ? sat_add_u64(o.mdat_offset, s.offset) : s.offset;
    r.packet.payload = o.mdat.slice(size_t(start - o.mdat_offset), s.size);
    r.packet.dts = clamp_signed(o.dts);
    r.packet.pts = sat_add_i64(r.packet.dts, s.composition_offset);
    r.packet.duration = s.duration;
    r.packet.track_id = q.run.track_id;
    r.packet.keyframe = s.keyframe;
    if (index < q.senc.size()) r.entry = q.senc[index];
    o.dts = sat_add_u64(o.dts, s.duration);
    if (o.cursor.sample == o.count) {
        r.hold = std::move(o.run);
        d.output.pop_front();
    } else {
        r.hold = o.run;
    }
    return r;
}

void mp4_demuxer_finish(Mp4Demuxer& d, Mp4Ready& r, uint8_t* dst) {
    const size_t n = r.packet.payload.size();
    if (n) std::memcpy(dst, r.packet.payload.data(), n);
    r.packet.payload = {};
    if (!r.key.key) return;
    DecryptResult result =
        decrypt_protected_sample({dst, n}, d.cipher, *r.key.key, *r.key.protection, r.entry ? &*r.entry : nullptr);
    if (result != DecryptResult::Ok) r.packet.discard = true;
    // The last packet queued under a key that is no longer set takes the
    // key's schedule with it.
    if (r.key.key != d.key.shared() && r.key.key.use_count() == 1) d.cipher.wipe();
}

std::optional<Packet> mp4_demuxer_poll_packet(Mp4Demuxer& d) {
    std::optional<Mp4Ready> r = mp4_demuxer_next(d);
    if (!r) return std::nullopt;
    std::vector<uint8_t> bytes(r->packet.payload.size());
    mp4_demuxer_finish(d, *r, bytes.data());
    r->packet.payload = SharedBytes::adopt(std::move(bytes));
    return std::move(r->packet);
}

}  // namespace vorla
