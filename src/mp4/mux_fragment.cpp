// Sample intake, fragment cutting and the moof + mdat writer.
#include <algorithm>
#include <limits>

#include "bitstream/adts_strip.h"
#include "bitstream/avc.h"
#include "mp4/box_writer.h"
#include "mp4/mux.h"

namespace vorla {

namespace {

constexpr uint32_t kKeyFlags = 0x02000000;     // sample_depends_on 2
constexpr uint32_t kNonKeyFlags = 0x01010000;  // depends on others, non-sync
// Reservations driven by the fragment batch stay below these bounds.
constexpr size_t kMaxReservedSamples = 1024;

uint32_t saturate_u32(uint64_t v) { return v > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(v); }

int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int32_t composition_offset(int64_t pts, int64_t dts) {
    int64_t d = saturating_sub(pts, dts);
    return int32_t(std::clamp<int64_t>(d, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max()));
}

void start_fragment(PendingFragment& f, uint64_t batch, int64_t dts) {
    f.active = true;
    f.base_decode_time = dts < 0 ? 0 : uint64_t(dts);
    size_t samples = size_t(std::min<uint64_t>(batch, kMaxReservedSamples));
    if (f.samples.capacity() < samples) f.samples.reserve(samples);
    if (f.payloads.capacity() < samples) f.payloads.reserve(samples);
}

// The payload in its MP4 form, and a configuration record derived from it
// (or empty). Payloads that need no change are shared, not copied.
SharedBytes mp4_payload(Mp4CodecKind kind, const SharedBytes& payload, SharedBytes& config) {
    std::span<const uint8_t> bytes = payload.span();
    if (kind == Mp4CodecKind::H264 && is_annexb(bytes, NalCodec::H264)) {
        std::vector<uint8_t> converted;
        converted.reserve(bytes.size() + 16);
        config = avc_append_length_prefixed(bytes, converted);
        return SharedBytes::adopt(std::move(converted));
    }
    if (kind == Mp4CodecKind::Aac) {
        uint8_t asc[2];
        size_t header = adts_strip_header(bytes, asc);
        if (header) {
            config = SharedBytes::copy(asc, 2);
            return SharedBytes::copy(bytes.subspan(header));
        }
    }
    return payload;
}

void emit_fragment(Mp4Muxer& m, size_t index) {
    PendingFragment& f = m.pending[index];
    if (!f.active) return;
    auto& s = f.samples;
    size_t n = s.size();
    for (size_t i = 0; i + 1 < n; ++i) {
        int64_t d = saturating_sub(s[i + 1].dts, s[i].dts);
        s[i].duration = d <= 1 ? 1 : saturate_u32(uint64_t(d));
    }
    if (s[n - 1].duration == 0) s[n - 1].duration = n > 1 ? s[n - 2].duration : 1;
    if (m.sequence_number != 0xFFFFFFFF) ++m.sequence_number;
    write_fragment(m.output, m.sequence_number, mp4_file_track_id(m.tracks[index].track_id),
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

    // A keyframe opens a new fragment (AAC marks every frame as one).
    if (packet.keyframe && track.kind != Mp4CodecKind::Aac && f.active) emit_fragment(m, index);

    if (!f.active) start_fragment(f, m.fragment_batch, packet.dts);
    SharedBytes config;
    SharedBytes payload = mp4_payload(track.kind, packet.payload, config);
    size_t size = payload.size();
    check(size <= 0xFFFFFFFF, "sample larger than a 32-bit size");
    f.data_size += size;
    check(f.data_size <= 0xFFFFFFFF - 8, "fragment data larger than a 32-bit box");
    f.payloads.push_back(std::move(payload));
    if (!config.empty() && track.codec_config.empty()) track.codec_config = std::move(config);

    if (!m.init_written) {
        write_ftyp(m.output, m.tracks);
        write_moov(m.output, m.tracks);
        m.init_written = true;
    }

    FragmentSample sample;
    sample.dts = packet.dts;
    sample.duration = saturate_u32(packet.duration);
    sample.size = uint32_t(size);
    sample.flags = packet.keyframe ? kKeyFlags : kNonKeyFlags;
    sample.composition_offset = composition_offset(packet.pts, packet.dts);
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
                    std::span<const SharedBytes> payloads) {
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
    // Data offset, then per sample: duration, size, flags, composition offset.
    size_t trun = full_box_begin(w, "trun", 0, 0x000F01);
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
    for (const SharedBytes& p : payloads) w.bytes(p.span());
    box_end(w, mdat);
}

std::span<const uint8_t> mp4_muxer_unread(const Mp4Muxer& m) {
    return std::span<const uint8_t>(m.output).subspan(m.read_pos);
}

void mp4_muxer_mark_read(Mp4Muxer& m) {
    m.read_pos = m.output.size();
    if (m.output.size() >= kMp4OutputReserve) {
        m.output.clear();
        m.read_pos = 0;
    }
}

size_t mp4_muxer_poll_bytes(Mp4Muxer& m, std::vector<uint8_t>& destination) {
    auto unread = mp4_muxer_unread(m);
    if (unread.empty()) return 0;
    destination.insert(destination.end(), unread.begin(), unread.end());
    mp4_muxer_mark_read(m);
    return unread.size();
}

}  // namespace vorla
