#include "mp4/demuxer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/saturating.h"
#include "mp4/box_reader.h"

namespace vorla {

namespace {

constexpr uint64_t kNoOffset = std::numeric_limits<uint64_t>::max();

uint64_t buffer_file_offset(const Mp4Demuxer& d) { return d.input.consumed_total() + d.bypassed; }

// Whether samples of `media` are decrypted when a key is set.
bool is_protected(const Mp4Media* media) {
    return media && media->m.protection && media->m.protection->is_protected && media->m.protection->readable;
}

// Whether samples of `media` are protected in a way no key can undo: they
// come out as stored, marked discarded, key set or not.
bool undecryptable(const Mp4Media* media) {
    return media && media->m.protection && !media->m.protection->readable;
}

// The key a sample of `media` queued now is decrypted with (nullptr: none).
std::shared_ptr<const HeldKey> key_for(const Mp4Demuxer& d, const Mp4Media* media) {
    return is_protected(media) ? d.key.shared() : nullptr;
}

// How a sample of `media` queued under `key` is decrypted.
SampleKey sample_key(const std::shared_ptr<const HeldKey>& key, const Mp4Media* media) {
    SampleKey k;
    if (key && is_protected(media)) {
        k.key = key;
        k.protection = &*media->m.protection;
    }
    return k;
}

StreamInfo stream_from_track(const TrackInfo& t) {
    const Mp4CodecRow& row = mp4_codec_for_kind(t.kind);
    if (row.media == MediaKind::Video)
        return StreamInfo::video(row.codec, t.track_id, t.time_base, t.width, t.height, t.codec_config);
    return StreamInfo::audio(row.codec, t.channels, t.track_id, t.sample_rate, t.time_base, t.codec_config);
}

// --- fragments --------------------------------------------------------------

uint64_t resolve(const ActiveFragment& f, DataPos p) { return p.from_mdat ? sat_add_u64(f.mdat_offset, p.at) : p.at; }

// The `senc` entries of run `run`, nullptr when it has none.
const SencTable* senc_of(const QueuedFragment& f, size_t run) {
    auto it = std::lower_bound(f.senc.begin(), f.senc.end(), run,
                               [](const auto& e, size_t r) { return e.first < r; });
    return it != f.senc.end() && it->first == run ? &it->second : nullptr;
}

// Reads the active fragment's next sample from `at` into `next`, moving on
// to the next run where a run ends (at its last record, or at its first
// sample outside the `mdat` payload).
void peek_fragment(Mp4Demuxer& d) {
    ActiveFragment& f = *d.active;
    const std::vector<FragmentRun>& runs = f.fragment->runs;
    while (f.run < runs.size()) {
        const FragmentRun& run = runs[f.run];
        if (!f.started) {
            f.at = {};
            auto slot = d.fragment_next_dts.try_emplace(run.track_id, 0).first;
            f.dts = run.base_decode_time.value_or(slot->second);
            f.started = true;
        }
        f.after = f.at;
        if (next_run_sample(run, f.after, f.next)) {
            const uint64_t start = f.next.offset_from_mdat ? sat_add_u64(f.mdat_offset, f.next.offset) : f.next.offset;
            if (start >= f.mdat_offset && sat_add_u64(start, f.next.size) <= f.mdat_end) {
                f.next_start = start;
                f.has_next = true;
                return;
            }
        }
        // Where the track's next fragment starts without a `tfdt`.
        d.fragment_next_dts[run.track_id] = f.dts;
        ++f.run;
        f.started = false;
    }
    f.has_next = false;
}

// The runs of the last `moof` begin to read from the `mdat` whose payload
// lies at file offsets [payload_offset, payload_end).
void start_fragment(Mp4Demuxer& d, uint64_t payload_offset, uint64_t payload_end) {
    ActiveFragment& f = d.active.emplace();
    f.mdat_offset = payload_offset;
    f.mdat_end = payload_end;
    f.fragment = std::move(d.fragment);
    d.fragment.reset();
    const std::vector<FragmentRun>& runs = f.fragment->runs;
    f.first_trun.reserve(runs.size());
    size_t truns = 0;
    for (const FragmentRun& run : runs) {
        f.first_trun.push_back(truns);
        truns += run.truns.size();
    }
    // A run ends at its first sample outside the payload, so only the truns
    // that start inside it may still need bytes.
    f.low.assign(truns + 1, kNoOffset);
    size_t k = truns;
    for (size_t r = runs.size(); r-- > 0;) {
        const std::vector<TrunRecords>& t = runs[r].truns;
        for (size_t i = t.size(); i-- > 0;) {
            const uint64_t at = resolve(f, t[i].start);
            f.low[k - 1] = at >= payload_offset && at < payload_end ? std::min(at, f.low[k]) : f.low[k];
            --k;
        }
    }
    peek_fragment(d);
}

// File offset of the active fragment's next sample; kNoOffset when none.
uint64_t fragment_front(const Mp4Demuxer& d) {
    return d.active && d.active->has_next ? d.active->next_start : kNoOffset;
}

// Queues the samples of the active fragment whose bytes are buffered and
// that start below `limit`, run after run; false when none was.
bool locate_fragment(Mp4Demuxer& d, uint64_t limit) {
    ActiveFragment& f = *d.active;
    const uint64_t b = buffer_file_offset(d);
    const uint64_t buffered_end = sat_add_u64(b, d.input.size());
    bool moved = false;
    while (f.has_next) {
        const size_t r = f.run;
        const RunCursor from = f.at;
        const uint64_t from_dts = f.dts;
        uint64_t lo = kNoOffset, hi = 0;
        uint32_t end_sample = from.sample;
        while (f.has_next && f.run == r) {
            const uint64_t start = f.next_start, end = sat_add_u64(start, f.next.size);
            if (start >= limit || end > buffered_end) break;
            check(start >= b, "fragment sample before the retained input");
            lo = std::min(lo, start);
            hi = std::max(hi, end);
            f.dts = sat_add_u64(f.dts, f.next.duration);
            f.at = f.after;
            end_sample = f.at.sample;
            peek_fragment(d);
        }
        if (lo == kNoOffset) break;
        moved = true;
        const FragmentRun& run = f.fragment->runs[r];
        Mp4Output o;
        o.key = key_for(d, mp4_media_by_id(d, run.track_id));
        o.fragment = f.fragment;
        o.run = r;
        o.senc = senc_of(*f.fragment, r);
        o.cursor = from;
        o.end = end_sample;
        o.dts = from_dts;
        o.bytes = d.input.share(size_t(lo - b), size_t(hi - lo));
        o.bytes_offset = lo;
        o.mdat_offset = f.mdat_offset;
        d.output.push_back(std::move(o));
    }
    return moved;
}

// The lowest file offset a sample of the active fragment may still need:
// the start of the next one, or of a later trun.
uint64_t fragment_needed(const Mp4Demuxer& d) {
    if (!d.active || !d.active->has_next) return kNoOffset;
    const ActiveFragment& f = *d.active;
    return std::min(f.next_start, f.low[f.first_trun[f.run] + f.after.trun + 1]);
}

void on_moof(Mp4Demuxer& d, size_t box_pos, size_t header, uint64_t size) {
    auto f = std::make_shared<QueuedFragment>();
    // A copy of the box, so that the runs' spans never hold the input.
    f->moof = d.input.share(box_pos, size_t(size)).copy();
    const uint64_t moof_offset = sat_add_u64(buffer_file_offset(d), box_pos);
    f->runs = parse_moof(f->moof.span().subspan(header), moof_offset, d.extends);
    // Runs of a track without a stream are passed over.
    std::erase_if(f->runs, [&](const FragmentRun& run) { return mp4_track_passed_over(d, run.track_id); });
    for (size_t i = 0; i < f->runs.size(); ++i) {
        FragmentRun& run = f->runs[i];
        if (!run.senc) continue;
        const Mp4Media* media = mp4_media_by_id(d, run.track_id);
        const uint8_t iv_size = media && media->m.protection ? media->m.protection->per_sample_iv_size : 0;
        SencTable senc = read_senc(*run.senc, iv_size);
        run.senc.reset();
        if (!senc.empty()) f->senc.emplace_back(i, std::move(senc));
    }
    d.fragment = f->runs.empty() ? nullptr : std::move(f);
}

// --- the movie box and kept media data --------------------------------------

void on_moov(Mp4Demuxer& d, std::span<const uint8_t> payload, uint64_t start) {
    if (d.movie) return;
    ParsedMovie movie = parse_moov(payload);
    if (movie.tracks.empty()) return;
    d.movie = true;
    d.streams.reserve(size_t(std::count_if(movie.tracks.begin(), movie.tracks.end(),
                                           [](const ParsedTrack& t) { return t.has_codec; })));
    d.track_index.reserve(movie.tracks.size());
    d.media.reserve(size_t(std::count_if(movie.tracks.begin(), movie.tracks.end(),
                                         [](const ParsedTrack& t) { return t.media != nullptr; })));
    for (ParsedTrack& t : movie.tracks) {
        if (!t.has_codec) {
            d.track_index.emplace_back(t.info.track_id, kNoStream);
            continue;
        }
        uint32_t m = kNoMedia;
        if (t.media) {
            m = uint32_t(d.media.size());
            d.media.push_back({t.info.track_id, std::move(*t.media)});
            t.media.reset();
        }
        d.track_index.emplace_back(t.info.track_id, m);
        d.streams.push_back(stream_from_track(t.info));
    }
    // By id, the tracks with a stream before those without one.
    std::stable_sort(d.track_index.begin(), d.track_index.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second != kNoStream && b.second == kNoStream;
    });
    d.extends = std::move(movie.extends);
    d.movie_start = start;
    std::vector<const TrackSamples*> lanes;
    std::vector<uint32_t> of;
    for (size_t i = 0; i < d.media.size(); ++i) {
        if (d.media[i].m.samples.tables.count == 0) continue;
        lanes.push_back(&d.media[i].m.samples);
        of.push_back(uint32_t(i));
    }
    d.walk = progressive_walk(lanes, of);
    d.reader = progressive_walk(lanes, of, false);
}

// A complete `mdat` before any movie box: samples of a `moov` still to come
// may lie there, so the payload is kept as a view of the input, not copied.
void on_mdat(Mp4Demuxer& d, size_t box_pos, size_t header, uint64_t size) {
    if (d.movie) return;
    const uint64_t payload_offset = sat_add_u64(buffer_file_offset(d), box_pos + header);
    d.kept.push_back({d.input.share(box_pos + header, size_t(size) - header), payload_offset});
}

// Keeps the `n` bytes at `pos` of the input (file offset `at`) of the
// `mdat` before the movie box that is arriving: a view of the input
// segments they lie in, added to what is kept of that `mdat`.
void keep_input(Mp4Demuxer& d, size_t pos, size_t n, uint64_t at) {
    if (n == 0) return;
    if (d.kept.empty() || sat_add_u64(d.kept.back().file_offset, d.kept.back().payload.size()) != at)
        d.kept.push_back({{}, at});
    d.kept.back().payload.append(d.input.share(pos, n));
}

// --- progressive samples ----------------------------------------------------

// Where the bytes of a progressive sample are: in kept `mdat` payload k
// (k >= 0), in the input (kInInput), not buffered yet (kMissing), or never
// to be (kGone).
constexpr ptrdiff_t kInInput = -1, kMissing = -2, kGone = -3;

ptrdiff_t locate(const Mp4Demuxer& d, uint64_t offset, uint32_t size) {
    const uint64_t end = sat_add_u64(offset, size);
    // Kept payloads are in file order and do not overlap: the one that can
    // hold the sample is the last starting at or before it.
    auto it = std::upper_bound(d.kept.begin(), d.kept.end(), offset,
                               [](uint64_t o, const KeptMdat& k) { return o < k.file_offset; });
    if (it != d.kept.begin()) {
        const KeptMdat& k = *--it;
        if (end <= sat_add_u64(k.file_offset, k.payload.size())) return it - d.kept.begin();
    }
    // Before the movie box only `mdat` payloads kept then hold samples: a
    // sample starting outside them there (in a box header or another box) is
    // never complete, whether or not the input happens to still hold those
    // bytes, so that every split of the input gives the same packets. (The
    // movie box itself is whole in the input when its samples are first
    // located.)
    uint64_t walked = d.movie_start;
    if (!d.kept.empty()) {
        const KeptMdat& last = d.kept.back();
        walked = std::max(walked, sat_add_u64(last.file_offset, last.payload.size()));
    }
    if (offset < walked) return kGone;
    const uint64_t b = buffer_file_offset(d);
    if (b <= offset && end <= sat_add_u64(b, d.input.size())) return kInInput;
    return kMissing;
}

// Locates the samples whose bytes are now buffered, in the walk's file
// order, and queues them: consecutive samples from one source (of any
// tracks) as one entry, which the poll reads again with its own walk. The
// walk stops at the first sample whose bytes are still to come, or that
// starts past `limit` or at or past `walked`. False when none was queued.
bool locate_progressive(Mp4Demuxer& d, uint64_t limit, uint64_t walked) {
    bool moved = false;
    std::optional<Mp4Output> run;
    ptrdiff_t source = kMissing;
    uint64_t lo = kNoOffset, hi = 0;
    auto queue = [&] {
        if (!run) return;
        if (source >= 0) {
            const KeptMdat& k = d.kept[size_t(source)];
            run->bytes = k.payload.slice(size_t(lo - k.file_offset), size_t(hi - lo));
            run->bytes_offset = lo;
        } else if (source == kInInput) {
            run->bytes = d.input.share(size_t(lo - buffer_file_offset(d)), size_t(hi - lo));
            run->bytes_offset = lo;
        }
        d.output.push_back(std::move(*run));
        run.reset();
    };
    while (const ProgressiveLane* lane = progressive_front(d.walk)) {
        const Mp4Sample& s = lane->next;
        const ptrdiff_t here = locate(d, s.offset, s.size);
        if (here != kGone && (here == kMissing || s.offset > limit || s.offset >= walked)) break;
        if (here == kGone) {
            queue();
            ++d.skipped;
            progressive_advance(d.walk);
            continue;
        }
        // A protected sample holds the key it was queued under, so an entry
        // holds one only when all of its samples need it.
        std::shared_ptr<const HeldKey> key = key_for(d, mp4_media_by_id(d, d.media[lane->media].track_id));
        if (run && (here != source || key != run->key)) queue();
        if (!run) {
            run = Mp4Output{};
            run->key = std::move(key);
            run->progressive.skip = d.skipped;
            d.skipped = 0;
            source = here;
            lo = kNoOffset;
            hi = 0;
        }
        ++run->progressive.count;
        moved = true;
        lo = std::min(lo, s.offset);
        hi = std::max(hi, sat_add_u64(s.offset, s.size));
        progressive_advance(d.walk);
    }
    queue();
    // Entries hold the kept payloads they read from.
    if (d.movie && !progressive_front(d.walk)) d.kept.clear();
    return moved;
}

// Queues every sample whose bytes are buffered, progressive and fragment
// samples in file order: of the next sample of each, the one that starts
// lower goes first (the progressive one on a tie), and one waits for the
// other while that one's bytes are still to come. A progressive sample
// also waits for the walk to pass its start, so that a `moof` whose samples
// may come before it is read first, however the input is split. It does not
// wait where the walk cannot pass: at a box that runs to the end of the
// file (no `moof` follows it), or at one whose end is not buffered, which
// holds every buffered byte past the walk: were it a `moof`, its samples
// would lie in an `mdat` after it. So a sample in bytes that end the input
// (a cut box) comes out, however the input is split.
void locate_samples(Mp4Demuxer& d) {
    const uint64_t walked =
        d.open_end || d.waiting ? kNoOffset : sat_add_u64(buffer_file_offset(d), d.parse_pos);
    for (;;) {
        bool moved = locate_progressive(d, fragment_front(d), walked);
        if (d.active) {
            const ProgressiveLane* lane = progressive_front(d.walk);
            moved |= locate_fragment(d, lane ? lane->next.offset : kNoOffset);
            if (!d.active->has_next) d.active.reset();
        }
        if (!moved) return;
    }
}

// --- the top-level walk -----------------------------------------------------

// Walks the top-level boxes from the parse position as far as the input goes.
void walk_boxes(Mp4Demuxer& d) {
    d.open_end = false;
    d.waiting = false;
    for (;;) {
        locate_samples(d);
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
            keep_input(d, d.parse_pos, n, walked);
            d.parse_pos += n;
            if (n < left) return;
        }
        const size_t available = d.input.size() - d.parse_pos;
        BoxHeader h = read_box_header_front(d.input.peek(d.parse_pos, 16), available);
        // A header still cut, or a box running to the end of a file whose
        // end is never known: nothing more to walk.
        if (h.step == BoxStep::End || h.step == BoxStep::Partial) {
            d.waiting = true;
            return;
        }
        if (h.to_end) {
            d.open_end = true;
            return;
        }
        const bool key_box = h.type == fourcc("mdat") || h.type == fourcc("moov") || h.type == fourcc("moof");
        if (h.step == BoxStep::Bad) {
            if (key_box) raise_fault("top-level box smaller than its header");
            if (h.size == 0 || h.size > available) {  // a 64-bit size of 0 would stand still
                d.waiting = true;
                return;
            }
            d.parse_pos += size_t(h.size);
            continue;
        }
        const uint64_t box_at = sat_add_u64(buffer_file_offset(d), d.parse_pos);
        if (h.type == fourcc("mdat") && d.fragment) {
            // One fragment is located at a time: the last one's samples
            // may still wait for progressive samples before them.
            if (d.active) return;
            // The `moof` said where every sample lies, so each comes out
            // once its own bytes are buffered: the `mdat` is passed over as
            // its bytes arrive, never buffered whole, and never kept for a
            // movie box that may follow.
            start_fragment(d, sat_add_u64(box_at, h.header), sat_add_u64(box_at, h.size));
            d.skip_end = sat_add_u64(box_at, h.size);
            d.parse_pos += h.header;
            continue;
        }
        if (h.step == BoxStep::Overrun) {  // not complete yet
            // A box whose end changes nothing is passed over as its bytes
            // arrive: one that is not read, or an `mdat` once the movie is
            // known (its samples find their bytes as they come). Bytes
            // samples still need are kept; an `mdat` before the movie box is
            // kept as it arrives.
            if (!key_box || (h.type == fourcc("mdat") && d.movie)) {
                d.skip_end = sat_add_u64(box_at, h.size);
                d.parse_pos = d.input.size();
            } else if (h.type == fourcc("mdat")) {
                d.keep_end = sat_add_u64(box_at, h.size);
                keep_input(d, d.parse_pos + h.header, available - h.header, box_at + h.header);
                d.parse_pos = d.input.size();
            } else {
                d.waiting = true;  // a `moov` or `moof` still to come whole
            }
            return;
        }
        const size_t pos = d.parse_pos;
        switch (h.type) {
        case fourcc("mdat"): on_mdat(d, pos, h.header, h.size); break;
        case fourcc("moov"):
            on_moov(d, d.input.read(pos + h.header, size_t(h.size) - h.header), box_at);
            break;
        case fourcc("moof"): on_moof(d, pos, h.header, h.size); break;
        default: break;
        }
        d.parse_pos = pos + size_t(h.size);
    }
}

}  // namespace

const Mp4Media* mp4_media_by_id(const Mp4Demuxer& d, uint32_t track_id) {
    auto it = std::lower_bound(d.track_index.begin(), d.track_index.end(), track_id,
                               [](const auto& e, uint32_t id) { return e.first < id; });
    if (it == d.track_index.end() || it->first != track_id || it->second == kNoMedia || it->second == kNoStream)
        return nullptr;
    return &d.media[it->second];
}

bool mp4_track_passed_over(const Mp4Demuxer& d, uint32_t track_id) {
    auto it = std::lower_bound(d.track_index.begin(), d.track_index.end(), track_id,
                               [](const auto& e, uint32_t id) { return e.first < id; });
    return it != d.track_index.end() && it->first == track_id && it->second == kNoStream;
}

void mp4_demuxer_push_bytes(Mp4Demuxer& d, std::span<const uint8_t> bytes) {
    // Bytes of a box passed over never enter the input unless samples may
    // need them.
    if (d.input.empty() && !progressive_front(d.walk) && !d.active) {
        const uint64_t pos = buffer_file_offset(d);
        if (d.skip_end > pos) {
            const uint64_t n = std::min<uint64_t>(bytes.size(), d.skip_end - pos);
            bytes = bytes.subspan(size_t(n));
            d.bypassed += n;
        }
    }
    d.input.append(bytes);
    walk_boxes(d);
    locate_samples(d);
    // Input before both the walk and every sample still without its bytes
    // is owed to nobody but the views already taken.
    const uint64_t needed = std::min(progressive_lowest_offset(d.walk), fragment_needed(d));
    uint64_t drop = d.parse_pos;
    if (needed != kNoOffset) {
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
    if (!o.fragment) {
        ProgressiveRun& p = o.progressive;
        for (; p.skip > 0; --p.skip) progressive_advance(d.reader);
        const ProgressiveLane& lane = *progressive_front(d.reader);  // within `count`
        const Mp4Sample& s = lane.next;
        const uint32_t track_id = d.media[lane.media].track_id;
        r.bytes = o.bytes.slice(size_t(s.offset - o.bytes_offset), s.size);
        r.packet.dts = s.dts;
        r.packet.pts = s.pts();
        r.packet.duration = s.duration;
        r.packet.track_id = track_id;
        r.packet.keyframe = s.sync;
        // Decrypted as the first track of this id says.
        const Mp4Media* keyed = mp4_media_by_id(d, track_id);
        r.packet.discard = s.discard || undecryptable(keyed);
        r.key = sample_key(o.key, keyed);
        if (keyed && s.index < keyed->m.senc.size()) r.entry = keyed->m.senc[s.index];
        progressive_advance(d.reader);
        if (--p.count == 0) d.output.pop_front();
        return r;
    }
    const FragmentRun& run = o.fragment->runs[o.run];
    const uint32_t index = o.cursor.sample;
    TrunSample s;
    next_run_sample(run, o.cursor, s);  // before `end`, so always a sample
    const uint64_t start = s.offset_from_mdat ? sat_add_u64(o.mdat_offset, s.offset) : s.offset;
    r.bytes = o.bytes.slice(size_t(start - o.bytes_offset), s.size);
    r.packet.dts = clamp_to_i64(o.dts);
    r.packet.pts = sat_add_i64(r.packet.dts, s.composition_offset);
    r.packet.duration = s.duration;
    r.packet.track_id = run.track_id;
    r.packet.keyframe = s.keyframe;
    const Mp4Media* media = mp4_media_by_id(d, run.track_id);
    r.packet.discard = undecryptable(media);
    r.key = sample_key(o.key, media);
    if (o.senc && index < o.senc->size()) r.entry = (*o.senc)[index];
    o.dts = sat_add_u64(o.dts, s.duration);
    if (o.cursor.sample == o.end) {
        r.hold = std::move(o.fragment);
        d.output.pop_front();
    } else {
        r.hold = o.fragment;
    }
    return r;
}

void mp4_demuxer_finish(Mp4Demuxer& d, Mp4Ready& r, uint8_t* dst) {
    const size_t n = r.bytes.size();
    r.bytes.copy_to(dst);
    r.bytes = {};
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
    std::vector<uint8_t> bytes(r->bytes.size());
    mp4_demuxer_finish(d, *r, bytes.data());
    r->packet.payload = SharedBytes::adopt(std::move(bytes));
    return std::move(r->packet);
}

}  // namespace vorla
