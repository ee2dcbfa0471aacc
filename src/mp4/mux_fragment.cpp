// Sample intake, fragment cutting and the moof + mdat writer.
#include <algorithm>
#include <limits>

#include "base/saturating.h"
#include "bitstream/adts_header.h"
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

// The payload in its MP4 form and its size there: Annex B converted to
// 4-byte lengths, an ADTS header left out, anything else as it is. `shared`
// is the SharedBytes `bytes` belong to, kept instead of a copy where the
// bytes reach the mdat unchanged; without it they are copied. A
// configuration record is derived from the payload only while the track has
// none.
FragmentPayload mp4_payload(Mp4CodecKind kind, std::span<const uint8_t> bytes, const SharedBytes* shared,
                            bool want_config, SharedBytes& config) {
    auto keep = [&](size_t skip) -> FragmentPayload {
        if (shared) return {*shared, uint32_t(skip)};
        return {SharedBytes::copy(bytes.subspan(skip)), 0};
    };
    if (kind == Mp4CodecKind::H264 && is_annexb(bytes, NalCodec::H264)) {
        ConvertedUnit unit = avc_annexb_to_length_prefixed(bytes);
        if (want_config) config = std::move(unit.config);
        return {std::move(unit.payload), 0};
    }
    if (kind == Mp4CodecKind::Hevc && is_annexb(bytes, NalCodec::Hevc)) {
        ConvertedUnit unit = hevc_annexb_to_length_prefixed(bytes);
        if (want_config) config = std::move(unit.config);
        return {std::move(unit.payload), 0};
    }
    if (kind == Mp4CodecKind::Aac) {
        uint8_t asc[2];
        if (size_t header = adts_strip_header(bytes, asc)) {
            if (want_config) config = SharedBytes::copy(asc, 2);
            return keep(header);
        }
    }
    return keep(0);
}

void write_init(Mp4Muxer& m) {
    write_ftyp(m.output.bytes(), m.tracks);
    write_moov(m.output.bytes(), m.tracks);
    m.init_written = true;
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
    // A fragment must follow the init segment, whatever configurations are
    // still to come.
    if (!m.init_written) write_init(m);
    if (m.sequence_number != 0xFFFFFFFF) ++m.sequence_number;
    std::vector<uint8_t>& head = m.fragment_head;
    head.clear();
    write_fragment_head(head, m.sequence_number, mp4_file_track_id(m.tracks[index].track_id),
                        f.base_decode_time, s, f.data_size);
    if (m.output.empty()) {
        // Nothing is waiting: the fragment goes straight into the block the
        // next poll hands over.
        OutputBlock block(head.size() + size_t(f.data_size));
        block.append(head);
        for (const FragmentPayload& p : f.payloads) block.append(p.written());
        m.output.append_block(std::move(block));
    } else {
        ByteWriter w = m.output.writer();
        grow_or_abort(w.buffer(), head.size() + size_t(f.data_size));
        w.bytes(head);
        for (const FragmentPayload& p : f.payloads) w.bytes(p.written());
    }
    s.clear();
    f.payloads.clear();
    f.data_size = 0;
    f.active = false;
}

// The fields of one sample; its payload is in MP4 form, not empty.
struct SampleIn {
    int64_t pts = 0;
    int64_t dts = 0;
    uint64_t duration = 0;
    bool keyframe = false;
};

void add_sample(Mp4Muxer& m, size_t index, const SampleIn& in, FragmentPayload&& payload) {
    TrackInfo& track = m.tracks[index];
    PendingFragment& f = m.pending[index];
    TrackTimeline& timeline = m.timelines[index];
    uint64_t size = payload.written().size();

    if (!timeline.started) {
        timeline.started = true;
        timeline.dts_shift = in.dts < 0 ? sat_sub_i64(0, in.dts) : 0;
    }
    int64_t dts = sat_add_i64(in.dts, timeline.dts_shift);

    // A keyframe opens a new fragment (AAC marks every frame as one), and so
    // does a sample that would take the mdat past its 32-bit size.
    if (f.active && ((in.keyframe && track.kind != Mp4CodecKind::Aac) ||
                     f.data_size + size > m.max_fragment_data))
        emit_fragment(m, index);

    if (!f.active) start_fragment(f, m.fragment_batch, dts);
    f.data_size += size;
    f.payloads.push_back(std::move(payload));

    FragmentSample sample;
    sample.dts = dts;
    sample.duration = sat_u32(in.duration);
    sample.size = uint32_t(size);
    sample.flags = in.keyframe ? kKeyFlags : kNonKeyFlags;
    sample.composition_offset = composition_offset(in.pts, dts);
    f.samples.push_back(sample);

    if (f.samples.size() >= m.fragment_batch) emit_fragment(m, index);
}

// A configuration derived from a payload is the track's while it has none
// (after the init segment it no longer reaches the output, but is not
// derived again). The first packet of a track settles its configuration:
// the init segment goes out once no track waits for one.
void configure_from(Mp4Muxer& m, size_t index, SharedBytes&& config) {
    TrackInfo& track = m.tracks[index];
    if (!config.empty() && track.codec_config.empty()) track.codec_config = std::move(config);
    mp4_track_configured(m, index);
    if (!m.init_written && m.awaiting_config == 0) write_init(m);
}

// A payload of several whole ADTS frames (an MPEG-TS PES) becomes one
// sample per frame, each without its header, timed from the packet's
// times by the frames' lengths at their own rate.
std::optional<Mp4MuxError> push_adts_frames(Mp4Muxer& m, size_t index, const Packet& head,
                                            std::span<const uint8_t> bytes, const SharedBytes* shared) {
    std::span<const uint8_t> rest = bytes;
    while (!rest.empty()) {
        AdtsFrame f;
        check(adts_read_frame(rest, f) == FrameRead::Frame, "counted ADTS frame unread");
        if (f.frame_length == f.header_length) return Mp4MuxError::EmptyPayload;
        rest = rest.subspan(f.frame_length);
    }
    uint32_t den = m.tracks[index].time_base.den;
    uint64_t samples = 0;
    size_t at = 0;
    while (at < bytes.size()) {
        AdtsFrame f;
        adts_read_frame(bytes.subspan(at), f);
        std::span<const uint8_t> frame = bytes.subspan(at, f.frame_length);
        SharedBytes config, slice = shared ? shared->slice(at, f.frame_length) : SharedBytes();
        FragmentPayload payload = mp4_payload(Mp4CodecKind::Aac, frame, shared ? &slice : nullptr,
                                              m.tracks[index].codec_config.empty(), config);
        // Ticks of 1/`den` from the packet's start to the frame's, to nearest.
        int64_t offset = mul_div_nearest_u64(samples, den, f.header.sample_rate);
        uint64_t length = uint64_t(1024) * f.raw_data_blocks;
        SampleIn in;
        in.dts = sat_add_i64(head.dts, offset);
        in.pts = sat_add_i64(head.pts, offset);
        in.duration = uint64_t(mul_div_nearest_u64(samples + length, den, f.header.sample_rate) - offset);
        in.keyframe = head.keyframe;
        if (at == 0) configure_from(m, index, std::move(config));
        add_sample(m, index, in, std::move(payload));
        samples += length;
        at += f.frame_length;
    }
    return std::nullopt;
}

std::optional<Mp4MuxError> push(Mp4Muxer& m, const Packet& head, std::span<const uint8_t> bytes,
                                const SharedBytes* shared) {
    auto index = mp4_track_index(m, head.track_id);
    if (!index) return Mp4MuxError::TrackNotFound;
    TrackInfo& track = m.tracks[*index];
    if (track.kind == Mp4CodecKind::Aac && adts_frame_count(bytes) > 1)
        return push_adts_frames(m, *index, head, bytes, shared);

    SharedBytes config;
    FragmentPayload payload = mp4_payload(track.kind, bytes, shared, track.codec_config.empty(), config);
    // A zero-size sample makes the whole file unreadable to some readers:
    // refused before anything changes.
    if (payload.written().empty()) return Mp4MuxError::EmptyPayload;
    check(payload.written().size() <= m.max_fragment_data, "sample larger than a fragment can hold");
    configure_from(m, *index, std::move(config));
    add_sample(m, *index, {head.pts, head.dts, head.duration, head.keyframe}, std::move(payload));
    return std::nullopt;
}

}  // namespace

std::optional<Mp4MuxError> mp4_muxer_push_packet(Mp4Muxer& m, const Packet& packet) {
    return push(m, packet, packet.payload.span(), &packet.payload);
}

std::optional<Mp4MuxError> mp4_muxer_push_borrowed(Mp4Muxer& m, const Packet& head,
                                                   std::span<const uint8_t> payload) {
    return push(m, head, payload, nullptr);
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

void write_fragment_head(std::vector<uint8_t>& out, uint32_t sequence_number, uint32_t track_ID,
                         uint64_t base_decode_time, std::span<const FragmentSample> samples,
                         uint64_t data_size) {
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
    check(data_size <= kMp4MaxFragmentData, "mdat larger than a 32-bit size");
    w.u32be(uint32_t(data_size + 8));
    w.fourcc("mdat");
}

}  // namespace vorla
