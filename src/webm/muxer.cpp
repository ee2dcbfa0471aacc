/*
 * Writes a WebM stream from packets. A WebmPayload starts with a builder that collects tracks
 * converted from StreamInfo. webm_muxer_begin moves the builder into the writer and writes the
 * EBML header, an unknown-size Segment, Info and Tracks through the output's writer. Each frame
 * then becomes a SimpleBlock in the output's held tail inside an open Cluster. That Cluster's
 * header is filled in only on close, once its size is known. Tracks must be added before begin,
 * which drops the builder, and flush closes the last Cluster.
 */
#include "webm/muxer.h"

#include <algorithm>

#include "base/byte_writer.h"
#include "webm/ebml_ids.h"
#include "webm/ebml_writer.h"

namespace vorla {

namespace {

// The range of the signed 16-bit relative timecode a SimpleBlock stores against its Cluster's
// Timecode.
constexpr int64_t kRelativeMin = -32768;
constexpr int64_t kRelativeMax = 32767;

void write_ebml_header(ByteWriter& w) {
    // Children go into a separate buffer first so the master's size is known before its header is
    // written; the other masters here are built the same way.
    std::vector<uint8_t> body;
    ByteWriter b(body);
    write_uint_element(b, ebml_id::kEbmlVersion, 1);
    write_uint_element(b, ebml_id::kEbmlReadVersion, 1);
    write_uint_element(b, ebml_id::kEbmlMaxIdLength, 4);
    write_uint_element(b, ebml_id::kEbmlMaxSizeLength, 8);
    write_string_element(b, ebml_id::kDocType, "webm");
    write_uint_element(b, ebml_id::kDocTypeVersion, 2);
    write_uint_element(b, ebml_id::kDocTypeReadVersion, 2);
    write_element_header(w, ebml_id::kEbml, body.size());
    w.bytes(body);
}

// Segment of unknown size, in a four-byte size field.
void write_segment_header(ByteWriter& w) {
    write_ebml_id(w, ebml_id::kSegment);
    // 0x1FFFFFFF is a four-byte size whose value bits are all ones, which read_element_size
    // reports as unknown, so the Segment's length is never filled in.
    w.u32be(0x1FFFFFFF);
}

void write_info(ByteWriter& w, uint64_t timecode_scale) {
    std::vector<uint8_t> body;
    ByteWriter b(body);
    write_uint_element(b, ebml_id::kTimecodeScale, timecode_scale);
    write_element_header(w, ebml_id::kInfo, body.size());
    w.bytes(body);
}

void write_track_entry(ByteWriter& w, const TrackEntry& t) {
    std::vector<uint8_t> body;
    ByteWriter b(body);
    write_uint_element(b, ebml_id::kTrackNumber, t.track_number);
    write_uint_element(b, ebml_id::kTrackType, t.track_type);
    write_string_element(b, ebml_id::kCodecId, t.codec_id);
    // An empty CodecPrivate is left out rather than written with size 0.
    if (!t.codec_private.empty())
        write_binary_element(b, ebml_id::kCodecPrivate, t.codec_private.span());
    std::vector<uint8_t> settings;
    ByteWriter s(settings);
    // Type 1 gets a Video master with width and height; any other type gets an Audio master with
    // rate and channels, where the demuxer looks for each.
    if (t.track_type == 1) {
        write_uint_element(s, ebml_id::kPixelWidth, t.pixel_width);
        write_uint_element(s, ebml_id::kPixelHeight, t.pixel_height);
        write_element_header(b, ebml_id::kVideo, settings.size());
    } else {
        write_float_element(s, ebml_id::kSamplingFrequency, t.sampling_frequency);
        write_uint_element(s, ebml_id::kChannels, t.channels);
        write_element_header(b, ebml_id::kAudio, settings.size());
    }
    b.bytes(settings);
    write_element_header(w, ebml_id::kTrackEntry, body.size());
    w.bytes(body);
}

void write_tracks(ByteWriter& w, const std::vector<TrackEntry>& tracks) {
    // With no tracks, no Tracks element is written at all.
    if (tracks.empty()) return;
    std::vector<uint8_t> body;
    ByteWriter b(body);
    for (const TrackEntry& t : tracks) write_track_entry(b, t);
    write_element_header(w, ebml_id::kTracks, body.size());
    w.bytes(body);
}

bool has_track(const WebmMuxer& m, uint64_t number) { return m.by_number.find(number).has_value(); }

// Room before the open Cluster's Timecode for its ID (4 bytes) and the
// longest size (8).
constexpr size_t kClusterHeaderRoom = 12;
// The held tail is reserved this much before the first Cluster: a Cluster
// of 720p video at several Mbit/s is written into it without moving, and
// pages it never reaches are never touched. Growing by doubling from a few
// bytes instead would touch about twice each handle's largest Cluster in
// fresh pages, copying it on the way.
constexpr size_t kClusterReserve = size_t(1) << 20;

void open_cluster(WebmMuxer& m, int64_t timestamp) {
    // A Cluster's bytes and its later header occupy the held tail alone until close releases them.
    check(m.output.held_size() == 0, "a Cluster opened over held bytes");
    m.cluster_open = true;
    // A Cluster Timecode is unsigned, so a negative first timestamp opens the Cluster at 0, and
    // its blocks carry negative relative timecodes.
    m.cluster_timecode = std::max<int64_t>(timestamp, 0);
    ByteWriter w = m.output.held_writer();
    if (w.buffer().capacity() < kClusterReserve) reserve_or_abort(w.buffer(), kClusterReserve);
    // Twelve zero bytes leave room for the Cluster ID and a size of up to eight bytes;
    // webm_close_cluster writes the header into their tail.
    w.zeros(kClusterHeaderRoom);
    write_uint_element(w, ebml_id::kTimecode, static_cast<uint64_t>(m.cluster_timecode));
}

void append_block(WebmMuxer& m, uint64_t track_number, int64_t relative, bool keyframe,
                  std::span<const uint8_t> data) {
    ByteWriter body = m.output.held_writer();
    // The cast keeps the value because webm_write_frame holds relative within
    // kRelativeMin..kRelativeMax; block_count feeds the block_limit test there.
    write_simple_block(body, track_number, static_cast<int16_t>(relative), keyframe, data);
    ++m.block_count;
}

TrackEntry track_entry_for(const StreamInfo& s, std::string_view codec_id) {
    TrackEntry t;
    t.codec_id = std::string(codec_id);
    // The stream's track_id becomes the track number, so webm_add_track_entry rejects it when zero
    // or repeated.
    t.track_number = s.track_id;
    t.codec_private = s.codec_config;
    if (s.is_video()) {
        t.track_type = 1;
        t.pixel_width = s.width;
        t.pixel_height = s.height;
    } else {
        t.track_type = 2;
        t.sampling_frequency = static_cast<double>(s.sample_rate);
        t.channels = s.channels;
    }
    return t;
}

}  // namespace

WebmMuxer webm_muxer_new() { return WebmMuxer{}; }

std::optional<WebmMuxError> webm_add_track_entry(WebmMuxer& m, TrackEntry entry) {
    // insert fails on a number already present; the index stored is the position the entry is
    // about to take in tracks.
    if (entry.track_number == 0) return WebmMuxError{WebmMuxErrorKind::ZeroTrackNumber, 0};
    if (!m.by_number.insert(entry.track_number, m.tracks.size()))
        return WebmMuxError{WebmMuxErrorKind::DuplicateTrack, entry.track_number};
    m.tracks.push_back(std::move(entry));
    return std::nullopt;
}

WebmMuxer webm_write_header(WebmMuxer m) {
    ByteWriter w = m.output.writer();
    write_ebml_header(w);
    write_segment_header(w);
    write_info(w, m.timecode_scale);
    write_tracks(w, m.tracks);
    return m;
}

std::optional<WebmMuxError> webm_write_frame(WebmMuxer& m, uint64_t track_number,
                                             int64_t timestamp, bool keyframe,
                                             std::span<const uint8_t> data) {
    if (!has_track(m, track_number))
        return WebmMuxError{WebmMuxErrorKind::TrackNotFound, track_number};
    // A Cluster's Timecode is unsigned, so a negative timestamp sits in a
    // Cluster at 0 and reaches at most 32768 below it.
    if (timestamp < kRelativeMin)
        return WebmMuxError{WebmMuxErrorKind::TimestampOutOfRange,
                            static_cast<uint64_t>(timestamp)};
    // The range test is written so that nothing overflows: the cluster
    // timecode is at least 0 and the timestamp at least -32768.
    if (m.cluster_open && m.block_count < m.block_limit &&
        timestamp >= m.cluster_timecode + kRelativeMin &&
        timestamp - kRelativeMax <= m.cluster_timecode) {
        // With the Cluster at 1000, timestamp 33767 passes (33767 - 32767 = 1000) and gets
        // relative 32767, while 33768 starts a new Cluster. Reaching block_limit also forces one.
        append_block(m, track_number, timestamp - m.cluster_timecode, keyframe, data);
        return std::nullopt;
    }
    // Closing first empties the held tail, as open_cluster requires; the new Cluster is timed at
    // this frame, so its first block's relative timecode is 0, or negative below 0.
    webm_close_cluster(m);
    open_cluster(m, timestamp);
    append_block(m, track_number, timestamp - m.cluster_timecode, keyframe, data);
    return std::nullopt;
}

void webm_close_cluster(WebmMuxer& m) {
    if (m.cluster_open) {
        // The open Cluster holds at least one block: opening appends one.
        std::span<uint8_t> held = m.output.held();
        // Content is everything after the 12 reserved bytes: the Timecode element and all blocks.
        uint64_t content = held.size() - kClusterHeaderRoom;
        std::vector<uint8_t> header;
        ByteWriter h(header);
        write_element_header(h, ebml_id::kCluster, content);
        // The header, four ID bytes plus the size vint, is placed flush against the content.
        // Content of 5000 bytes takes a two-byte size, so the header is 6 bytes and skip is 6
        // leading zero bytes, passed to release_held.
        size_t skip = kClusterHeaderRoom - header.size();
        std::copy(header.begin(), header.end(), held.begin() + std::ptrdiff_t(skip));
        m.output.release_held(skip);
    }
    m.cluster_open = false;
    m.block_count = 0;
}

WebmPayload webm_muxer_create() {
    WebmPayload p;
    p.builder = webm_muxer_new();
    return p;
}

std::optional<ContainerError> webm_muxer_add_track(WebmPayload& p, StreamInfo stream) {
    auto codec_id = webm_codec_id(stream.codec);
    if (!codec_id) return ContainerError::unsupported_codec(static_cast<uint8_t>(stream.codec));
    TrackEntry entry = track_entry_for(stream, *codec_id);
    // Once webm_muxer_begin has run, the builder is gone and every add fails with unknown_track.
    if (!p.builder) return ContainerError::unknown_track(stream.track_id);
    if (auto e = webm_add_track_entry(*p.builder, std::move(entry)))
        return ContainerError::format(*e);
    p.streams.push_back(std::move(stream));
    return std::nullopt;
}

WebmPayload webm_muxer_begin(WebmPayload p) {
    // Without a builder, as on a second begin, the writer starts from a fresh muxer with no
    // tracks.
    WebmMuxer builder = p.builder ? std::move(*p.builder) : webm_muxer_new();
    p.builder.reset();
    p.writer = webm_write_header(std::move(builder));
    return p;
}

std::optional<ContainerError> webm_muxer_push_packet(WebmPayload& p, const Packet& packet) {
    return webm_muxer_push_frame(p, packet.track_id, packet.pts, packet.keyframe,
                                 packet.payload.span());
}

std::optional<ContainerError> webm_muxer_push_frame(WebmPayload& p, uint32_t track_id, int64_t pts,
                                                    bool keyframe, std::span<const uint8_t> data) {
    // The writer holds exactly the tracks of `streams`.
    if (!p.writer || !has_track(*p.writer, track_id)) return ContainerError::unknown_track(track_id);
    if (auto e = webm_write_frame(*p.writer, track_id, pts, keyframe, data))
        return ContainerError::format(*e);
    return std::nullopt;
}

// Null until webm_muxer_begin has created the writer.
OutputBuffer* webm_muxer_output(WebmPayload& p) { return p.writer ? &p.writer->output : nullptr; }

void webm_muxer_flush(WebmPayload& p) {
    // Writes the open Cluster's header and releases its held bytes; a later frame starts a new
    // Cluster.
    if (p.writer) webm_close_cluster(*p.writer);
}

}  // namespace vorla
