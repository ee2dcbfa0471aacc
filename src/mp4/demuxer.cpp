#include "mp4/demuxer.h"

#include <algorithm>
#include <limits>

#include "mp4/box_reader.h"
#include "base/saturating.h"

namespace vorla {

namespace {

uint64_t buffer_file_offset(const Mp4Demuxer& d) { return d.input.consumed_total(); }

// The protection of a track, found by its track id.
const TrackProtection* protection_of(const Mp4Demuxer& d, uint32_t track_id) {
    for (size_t i = 0; i < d.tracks.size(); ++i)
        if (d.tracks[i].track_id == track_id) return d.protections[i] ? &*d.protections[i] : nullptr;
    return nullptr;
}

const std::vector<SencEntry>* progressive_senc_of(const Mp4Demuxer& d, uint32_t track_id) {
    for (size_t i = 0; i < d.tracks.size(); ++i)
        if (d.tracks[i].track_id == track_id) return &d.progressive_senc[i];
    return nullptr;
}

// A fresh copy of the sample bytes, decrypted when the track is protected
// and a key is set. Anything but success marks the packet discarded.
SharedBytes make_payload(const Mp4Demuxer& d, std::span<const uint8_t> bytes, uint32_t track_id,
                         const SencEntry* entry, bool& discard) {
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    const TrackProtection* protection = protection_of(d, track_id);
    if (protection && protection->is_protected && d.key.is_set()) {
        DecryptResult r = decrypt_protected_sample(copy, d.key.bytes(), *protection, entry);
        if (r != DecryptResult::Ok) discard = true;
    }
    return SharedBytes::adopt(std::move(copy));
}

int64_t clamp_signed(uint64_t v) {
    return int64_t(std::min<uint64_t>(v, uint64_t(std::numeric_limits<int64_t>::max())));
}

uint64_t& next_dts_slot(Mp4Demuxer& d, uint32_t track_id) {
    for (auto& [id, next] : d.fragment_next_dts)
        if (id == track_id) return next;
    d.fragment_next_dts.emplace_back(track_id, 0);
    return d.fragment_next_dts.back().second;
}

// Cuts the samples of the queued fragment runs out of a complete `mdat`.
void consume_fragment(Mp4Demuxer& d, uint64_t payload_offset, uint64_t payload_end,
                      std::span<const uint8_t> view, uint64_t view_offset) {
    std::vector<QueuedRun> runs = std::move(d.fragment);
    d.fragment.clear();
    for (QueuedRun& q : runs) {
        const FragmentRun& run = q.run;
        uint64_t& next = next_dts_slot(d, run.track_id);
        uint64_t base = run.base_decode_time.value_or(next);
        for (size_t i = 0; i < run.samples.size(); ++i) {
            const TrunSample& s = run.samples[i];
            uint64_t start = s.offset_from_mdat ? sat_add_u64(payload_offset, s.offset) : s.offset;
            uint64_t end = sat_add_u64(start, s.size);
            if (start < payload_offset || end > payload_end) break;
            Packet p;
            bool discard = false;
            const SencEntry* entry = i < q.senc.size() ? &q.senc[i] : nullptr;
            p.payload = make_payload(d, view.subspan(size_t(start - view_offset), s.size), run.track_id,
                                     entry, discard);
            p.dts = clamp_signed(base);
            p.pts = sat_add_i64(p.dts, s.composition_offset);
            p.duration = s.duration;
            p.track_id = run.track_id;
            p.keyframe = s.keyframe;
            p.discard = discard;
            d.packets.push_back(std::move(p));
            base = sat_add_u64(base, s.duration);
        }
        next = base;
    }
}

void on_mdat(Mp4Demuxer& d, size_t box_pos, size_t header, uint64_t size) {
    const uint64_t view_offset = buffer_file_offset(d);
    const uint64_t payload_offset = sat_add_u64(view_offset, box_pos + header);
    const uint64_t payload_end = sat_add_u64(view_offset, box_pos + size);
    if (!d.fragment.empty()) consume_fragment(d, payload_offset, payload_end, d.input.view(), view_offset);
    // Samples of a `moov` still to come may lie here. Once the movie is
    // known, pending samples find their bytes in the input buffer, which is
    // not compacted while they wait.
    if (d.tracks.empty()) {
        auto payload = d.input.view().subspan(box_pos + header, size_t(size) - header);
        d.kept.push_back({SharedBytes::copy(payload), payload_offset});
    }
}

void on_moov(Mp4Demuxer& d, std::span<const uint8_t> payload) {
    if (!d.tracks.empty()) return;
    ParsedMovie movie = parse_moov(payload);
    if (movie.tracks.empty()) return;
    d.pending.clear();
    d.pending_head = 0;
    for (ParsedTrack& t : movie.tracks) {
        for (const Mp4Sample& s : t.samples) d.pending.push_back({s, t.info.track_id});
        d.protections.push_back(std::move(t.protection));
        d.progressive_senc.push_back(std::move(t.senc));
        d.tracks.push_back(std::move(t.info));
    }
    d.extends = std::move(movie.extends);
    // No later `moov` is read: copies no sample will ask for can go.
    if (d.pending.empty()) d.kept.clear();
}

void on_moof(Mp4Demuxer& d, size_t box_pos, size_t header, uint64_t size) {
    auto payload = d.input.view().subspan(box_pos + header, size_t(size) - header);
    uint64_t moof_offset = sat_add_u64(buffer_file_offset(d), box_pos);
    std::vector<FragmentRun> runs = parse_moof(payload, moof_offset, d.extends);
    d.fragment.clear();
    for (FragmentRun& run : runs) {
        QueuedRun q;
        if (run.senc) {
            const TrackProtection* protection = protection_of(d, run.track_id);
            q.senc = read_senc(*run.senc, protection ? protection->per_sample_iv_size : 0);
            run.senc.reset();  // points into the input buffer
        }
        q.run = std::move(run);
        d.fragment.push_back(std::move(q));
    }
}

// Finds the bytes of a progressive sample: in a kept copy, else in the buffer.
std::optional<std::span<const uint8_t>> locate(const Mp4Demuxer& d, uint64_t offset, uint32_t size) {
    const uint64_t end = sat_add_u64(offset, size);
    for (const KeptMdat& k : d.kept) {
        uint64_t k_end = sat_add_u64(k.file_offset, k.payload.size());
        if (k.file_offset <= offset && end <= k_end)
            return k.payload.span().subspan(size_t(offset - k.file_offset), size);
    }
    const uint64_t b = buffer_file_offset(d);
    if (b <= offset && end <= sat_add_u64(b, d.input.size()))
        return d.input.view().subspan(size_t(offset - b), size);
    return std::nullopt;
}

void drain_pending(Mp4Demuxer& d) {
    if (d.pending_head == d.pending.size()) return;
    while (d.pending_head < d.pending.size()) {
        const PendingSample& ps = d.pending[d.pending_head];
        const Mp4Sample& s = ps.sample;
        auto bytes = locate(d, s.offset, s.size);
        if (!bytes) return;
        const std::vector<SencEntry>* senc = progressive_senc_of(d, ps.track_id);
        const SencEntry* entry = senc && s.index < senc->size() ? &(*senc)[s.index] : nullptr;
        Packet p;
        bool discard = s.discard;
        p.payload = make_payload(d, *bytes, ps.track_id, entry, discard);
        p.dts = s.dts;
        p.pts = s.pts();
        p.duration = s.duration;
        p.track_id = ps.track_id;
        p.keyframe = s.sync;
        p.discard = discard;
        d.packets.push_back(std::move(p));
        ++d.pending_head;
    }
    d.pending.clear();
    d.pending_head = 0;
    d.kept.clear();
}

// Walks the complete top-level boxes from the parse position.
void walk_boxes(Mp4Demuxer& d) {
    for (;;) {
        auto view = d.input.view();
        PushBox h = peek_push_box(view, d.parse_pos);
        if (h.step == PushBox::End) return;
        const bool key_box = h.type == fourcc("mdat") || h.type == fourcc("moov") || h.type == fourcc("moof");
        if (h.step == PushBox::Undersized) {
            if (key_box) raise_fault("top-level box smaller than its header");
            if (h.size == 0) return;  // a 64-bit size of 0 would stand still
            if (h.size > view.size() - d.parse_pos) return;
            d.parse_pos += size_t(h.size);
            continue;
        }
        if (h.size > view.size() - d.parse_pos) return;  // not complete yet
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

void mp4_demuxer_push_bytes(Mp4Demuxer& d, std::span<const uint8_t> bytes) {
    d.input.append(bytes);
    walk_boxes(d);
    drain_pending(d);
    // While progressive samples wait, every byte stays available to them.
    if (d.pending_head == d.pending.size() && d.parse_pos > 0) {
        d.input.consume(d.parse_pos);
        d.parse_pos = 0;
    }
}

std::optional<Packet> mp4_demuxer_poll_packet(Mp4Demuxer& d) {
    if (d.packets.empty()) return std::nullopt;
    Packet p = std::move(d.packets.front());
    d.packets.pop_front();
    return p;
}

}  // namespace vorla
