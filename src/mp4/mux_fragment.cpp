// Sample intake, fragment cutting and the moof + mdat writer.
#include <algorithm>
#include <limits>

#include "base/saturating.h"
#include "bitstream/adts_strip.h"
#include "bitstream/avc.h"
#include "bitstream/hevc.h"
#include "mp4/box_writer.h"
#include "mp4/mux.h"

namespace vorla {

namespace {

constexpr uint32_t kKeyFlags = 0x02000000;     // sample_depends_on 2
constexpr uint32_t kNonKeyFlags = 0x01010000;  // depends on others, non-sync
// Reservations driven by the fragment batch stay below these bounds.
constexpr size_t kMaxReservedSamples = 1024;

int32_t composition_offset(int64_t pts, int64_t dts) {
    return clamp_i64<int32_t>(sat_sub_i64(pts, dts), std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max());
}

// `dts` is on the shifted timeline; a dts still below 0 (input that steps
// back below the track's first) is written from 0.
void start_fragment(PendingFragment& f, uint64_t batch, int64_t dts) {
    f.active = true;
    f.base_decode_time = dts < 0 ? 0 : uint64_t(dts);
    size_t samples = size_t(std::min<uint64_t>(batch, kMaxReservedSamples));
    if (f.samples.capacity() < samples) f.samples.reserve(samples);
    if (f.payloads.capacity() < samples) f.payloads.reserve(samples);
}

// How the payload reaches the mdat and its size there. The pushed bytes are
// shared, never copied here; a configuration record is derived from them
// only while the track has none.
FragmentPayload mp4_payload(Mp4CodecKind kind, const SharedBytes& payload, bool want_config,
                            SharedBytes& config, uint64_t& size) {
    std::span<const uint8_t> bytes = payload.span();
    size = bytes.size();
    if (kind == Mp4CodecKind::H264 && is_annexb(bytes, NalCodec::H264)) {
        size = avc_length_prefixed_size(bytes);
        if (want_config) config = avc_annexb_to_length_prefixed(bytes).config;
        return {payload, 0, PayloadForm::AnnexbH264};
    }
    if (kind == Mp4CodecKind::Hevc && is_annexb(bytes, NalCodec::Hevc)) {
        size = hevc_length_prefixed_size(bytes);
        if (want_config) config = hevc_annexb_to_length_prefixed(bytes).config;
        return {payload, 0, PayloadForm::AnnexbHevc};
    }
    if (kind == Mp4CodecKind::Aac) {
        uint8_t asc[2];
        size_t header = adts_strip_header(bytes, asc);
        if (header) {
            if (want_config) config = SharedBytes::copy(asc, 2);
            size -= header;
            return {payload, uint32_t(header), PayloadForm::AsIs};
        }
    }
    return {payload, 0, PayloadForm::AsIs};
}

void emit_fragment(Mp4Muxer& m, size_t index) {
    PendingFragment& f = m.pending[index];
    if (!f.active) return;
    auto& s = f.samples;
    size_t n = s.size();
    for (size_t i = 0; i + 1 < n; ++i) {
        int64_t d = sat_sub_i64(s[i + 1].dts, s[i].dts);
        s[i].duration = d <= 1 ? 1 : sat_u32(uint64_t(d));
    }
    if (s[n - 1].duration == 0) s[n - 1].duration = n > 1 ? s[n - 2].duration : 1;
    if (m.sequence_number != 0xFFFFFFFF) ++m.sequence_number;
    write_fragment(m.output.bytes(), m.sequence_number, mp4_file_track_id(m.tracks[index].track_id),
                   f.base_decode_time, s, f.payloads);
    s.clear();
    f.payloads.clear();
    f.data_size = 0;
    f.active = false;
}

}  // namespace

std::optional<Mp4MuxError> mp4_muxer_push_packet(Mp4Muxer& m, const Packet& packet) {
    size_t index = 0;
    while (index < m.tracks.size() && m.tracks[index].track_id != packet.track_id) ++index;
    if (index == m.tracks.size()) return Mp4MuxError::TrackNotFound;
    TrackInfo& track = m.tracks[index];
    PendingFragment& f = m.pending[index];
    TrackTimeline& timeline = m.timelines[index];

    SharedBytes config;
    uint64_t size = 0;
    FragmentPayload payload = mp4_payload(track.kind, packet.payload,
                                          track.codec_config.empty(), config, size);
    // A zero-size sample makes the whole file unreadable to some readers:
    // refused before anything changes.
    if (size == 0) return Mp4MuxError::EmptyPayload;
    check(size <= m.max_fragment_data, "sample larger than a fragment can hold");

    if (!timeline.started) {
        timeline.started = true;
        timeline.dts_shift = packet.dts < 0 ? sat_sub_i64(0, packet.dts) : 0;
    }
    int64_t dts = sat_add_i64(packet.dts, timeline.dts_shift);

    // A keyframe opens a new fragment (AAC marks every frame as one), and so
    // does a sample that would take the mdat past its 32-bit size.
    if (f.active && ((packet.keyframe && track.kind != Mp4CodecKind::Aac) ||
                     f.data_size + size > m.max_fragment_data))
        emit_fragment(m, index);

    if (!f.active) start_fragment(f, m.fragment_batch, dts);
    f.data_size += size;
    f.payloads.push_back(std::move(payload));
    if (!config.empty() && track.codec_config.empty()) track.codec_config = std::move(config);

    if (!m.init_written) {
        write_ftyp(m.output.bytes(), m.tracks);
        write_moov(m.output.bytes(), m.tracks);
        m.init_written = true;
    }

    FragmentSample sample;
    sample.dts = dts;
    sample.duration = sat_u32(packet.duration);
    sample.size = uint32_t(size);
    sample.flags = packet.keyframe ? kKeyFlags : kNonKeyFlags;
    sample.composition_offset = composition_offset(packet.pts, dts);
    f.samples.push_back(sample);

    if (f.samples.size() >= m.fragment_batch) emit_fragment(m, index);
    return std::nullopt;
}

void mp4_muxer_flush(Mp4Muxer& m) {
    std::vector<size_t> order;
    for (size_t i = 0; i < m.pending.size(); ++i)
        if (m.pending[i].active) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return mp4_file_track_id(m.tracks[a].track_id) < mp4_file_track_id(m.tracks[b].track_id);
    });
    for (size_t i : order) emit_fragment(m, i);
}

void write_fragment(std::vector<uint8_t>& out, uint32_t sequence_number, uint32_t track_ID,
                    uint64_t base_decode_time, std::span<const FragmentSample> samples,
                    std::span<const FragmentPayload> payloads) {
    // One reservation for the whole fragment, so the payloads are copied
    // once, into their place.
    uint64_t data_size = 0;
    for (const FragmentSample& s : samples) data_size += s.size;
    size_t need = out.size() + size_t(data_size) + 128 + 16 * samples.size();
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
    ByteWriter w(out);
    size_t moof = box_begin(w, "moof");
    size_t mfhd = full_box_begin(w, "mfhd", 0, 0);
    w.u32be(sequence_number);
    box_end(w, mfhd);
    size_t traf = box_begin(w, "traf");
    size_t tfhd = full_box_begin(w, "tfhd", 0, 0x020000);  // default-base-is-moof
    w.u32be(track_ID);
    box_end(w, tfhd);
    size_t tfdt = full_box_begin(w, "tfdt", 1, 0);
    w.u64be(base_decode_time);
    box_end(w, tfdt);
    // Data offset, then per sample: duration, size, flags, composition
    // offset (signed in version 1, which only a negative offset needs).
    bool negative = std::any_of(samples.begin(), samples.end(),
                                [](const FragmentSample& s) { return s.composition_offset < 0; });
    size_t trun = full_box_begin(w, "trun", negative ? 1 : 0, 0x000F01);
    w.u32be(uint32_t(samples.size()));
    size_t data_offset_at = w.size();
    w.u32be(0);
    for (const auto& s : samples) {
        w.u32be(s.duration);
        w.u32be(s.size);
        w.u32be(s.flags);
        w.u32be(uint32_t(s.composition_offset));
    }
    box_end(w, trun);
    box_end(w, traf);
    box_end(w, moof);
    uint64_t offset = uint64_t(w.size() - moof) + 8;
    check(offset <= 0xFFFFFFFF, "moof larger than a 32-bit size");
    w.patch_u32be(data_offset_at, uint32_t(offset));
    size_t mdat = box_begin(w, "mdat");
    for (const FragmentPayload& p : payloads) {
        std::span<const uint8_t> bytes = p.bytes.span().subspan(p.skip);
        switch (p.form) {
            case PayloadForm::AsIs: w.bytes(bytes); break;
            case PayloadForm::AnnexbH264: avc_append_length_prefixed(bytes, out); break;
            case PayloadForm::AnnexbHevc: hevc_append_length_prefixed(bytes, out); break;
        }
    }
    box_end(w, mdat);
}

}  // namespace vorla
