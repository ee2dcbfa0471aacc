#include "webm/demuxer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "webm/codec_table.h"
#include "webm/ebml.h"
#include "webm/ebml_ids.h"

namespace vorla {

namespace {

using namespace ebml_id;

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
// Masters nested deeper than this put the walk in its failed state.
constexpr size_t kMaxDepth = 64;

// Stream offset of the next unread byte.
uint64_t read_position(const WebmDemuxer& d) { return d.input.consumed_total() + d.bypassed; }

bool is_master(uint32_t id) {
    switch (id) {
        case kSegment: case kSeekHead: case kSeek: case kInfo: case kTracks: case kTrackEntry:
        case kContentEncodings: case kVideo: case kAudio: case kCluster: case kBlockGroup: case kCues: case kCuePoint:
        case kCueTrackPositions:
            return true;
        default:
            return false;
    }
}

// Level-1 elements that end a Cluster of unknown size.
bool ends_unknown_cluster(uint32_t id) {
    return id == kSeekHead || id == kInfo || id == kTracks || id == kCluster || id == kCues;
}

uint32_t parent_id(const WebmDemuxer& d) { return d.open.empty() ? 0 : d.open.back().id; }

uint32_t clamp_u32(uint64_t v) { return uint32_t(std::min(v, kU32Max)); }

// Blocks of this many bytes or fewer are parsed from their bytes as they
// lie; of a longer one only its front is read (gathered when it crosses an
// input segment), unless its lace sizes run past it.
constexpr size_t kBlockHead = 4096;

// Whether a lacing stores frame sizes, read from the block as frames are cut.
bool sizes_laced(Lacing lacing) { return lacing == Lacing::Xiph || lacing == Lacing::Ebml; }

void queue_frames(WebmDemuxer& d, const ParsedBlock& block, QueuedBytes data,
                  std::optional<uint64_t> duration, bool keyframe) {
    // Lace sizes are read from the block as each frame is cut, so a laced
    // block crossing an input segment's end (a small one: laced frames are
    // audio) is made one piece.
    if (sizes_laced(block.frames.lacing) && !data.contiguous()) data = QueuedBytes(data.copy());
    d.frames.push_back({duration, std::move(data), block.frames, block.track_number, block.timestamp, keyframe});
}

// Parses the block that is the `len` bytes at `at` of the input.
std::optional<ParsedBlock> parse_block(WebmDemuxer& d, size_t at, size_t len) {
    if (len > kBlockHead)
        if (auto block = webm_parse_block(d.input.read(at, kBlockHead), len, d.cluster_timecode)) return block;
    return webm_parse_block(d.input.read(at, len), len, d.cluster_timecode);
}

void start_master(WebmDemuxer& d, uint32_t id) {
    if (id == kTrackEntry) d.builder.emplace();
    else if (id == kBlockGroup) d.group.emplace();
    else if (id == kCluster) d.cluster_timecode = 0;
}

void end_master(WebmDemuxer& d, uint32_t id) {
    if (id == kBlockGroup) {
        if (d.group && d.group->block)
            queue_frames(d, *d.group->block, std::move(d.group->block_data), d.group->duration,
                         !d.group->reference_seen);
        d.group.reset();
    } else if (id == kTrackEntry) {
        // A track whose frames are compressed or encrypted is not kept, so
        // its blocks are dropped with those of tracks never described.
        if (d.builder && d.builder->track_number && d.builder->codec_id && !d.builder->content_encoded) {
            TrackEntryBuilder& b = *d.builder;
            TrackEntry t;
            t.codec_id = std::move(*b.codec_id);
            t.track_number = *b.track_number;
            t.codec_private = b.codec_private.value_or(SharedBytes());
            t.sampling_frequency = b.sampling_frequency.value_or(8000.0);
            t.pixel_width = b.pixel_width;
            t.pixel_height = b.pixel_height;
            t.channels = b.channels.value_or(1);
            t.track_type = b.track_type.value_or(0);
            d.tracks.push_back(std::move(t));
        }
        d.builder.reset();
    }
}

void pop_open(WebmDemuxer& d) {
    uint32_t id = d.open.back().id;
    d.open.pop_back();
    end_master(d, id);
}

// Decides from its header alone whether a leaf is read (and so must be
// buffered whole) or skipped. Leaves whose effect needs none of their data
// (ReferenceBlock, an over-long BlockDuration) take effect here and are then
// skipped like the rest.
bool leaf_is_read(WebmDemuxer& d, uint32_t id, uint64_t size) {
    bool small = size <= 8;
    bool track = d.builder.has_value();
    switch (id) {
        case kTimecodeScale: case kTimecode: return small;
        case kTrackNumber: case kTrackType: return track && small;
        case kCodecId: case kCodecPrivate: return track;
        case kPixelWidth: case kPixelHeight: return track && small && parent_id(d) == kVideo;
        case kChannels: return track && small && parent_id(d) == kAudio;
        case kSamplingFrequency: return track && (size == 4 || size == 8) && parent_id(d) == kAudio;
        case kSimpleBlock: return true;
        case kBlock: return d.group.has_value();
        case kBlockDuration:
            if (d.group && !small) d.group->duration.reset();
            return d.group && small;
        case kReferenceBlock:
            if (d.group) d.group->reference_seen = true;
            return false;
        case kContentEncoding:
            if (track && parent_id(d) == kContentEncodings) d.builder->content_encoded = true;
            return false;
        default: return false;
    }
}

// A read leaf whose data is buffered whole, `len` bytes at `at` of the
// input; leaf_is_read held for it. Blocks stay views of the input.
void read_leaf(WebmDemuxer& d, uint32_t id, size_t at, size_t len) {
    if (id == kSimpleBlock) {
        if (auto block = parse_block(d, at, len)) {
            bool key = (block->flags & kBlockKeyframe) != 0;
            queue_frames(d, *block, d.input.share(at, len), std::nullopt, key);
        }
        return;
    }
    if (id == kBlock) {
        if (auto block = parse_block(d, at, len)) {
            d.group->block = block;
            d.group->block_data = d.input.share(at, len);
        }
        return;
    }
    std::span<const uint8_t> data = d.input.read(at, len);
    uint64_t v = ebml_read_uint(data).value_or(0);  // meaningful for integer leaves only
    TrackEntryBuilder* b = d.builder ? &*d.builder : nullptr;
    switch (id) {
        case kTimecodeScale: d.timecode_scale = v == 0 ? 1 : v; break;
        case kTimecode: d.cluster_timecode = v; break;
        case kTrackNumber: b->track_number = v; break;
        case kTrackType: b->track_type = uint8_t(v); break;
        case kCodecId: {
            std::span<const uint8_t> text = ebml_string_bytes(data);
            if (utf8_valid(text)) b->codec_id.emplace(text.begin(), text.end());
            else b->codec_id.reset();
            break;
        }
        case kCodecPrivate: b->codec_private = SharedBytes::copy(data); break;
        case kPixelWidth: b->pixel_width = uint32_t(v); break;
        case kPixelHeight: b->pixel_height = uint32_t(v); break;
        case kChannels: b->channels = uint32_t(v); break;
        case kSamplingFrequency: b->sampling_frequency = ebml_read_float(data); break;
        case kBlockDuration: d.group->duration = v; break;
        default: break;
    }
}

// Moves past buffered bytes of the element being skipped. False while the
// element goes on beyond them.
bool continue_skip(WebmDemuxer& d) {
    uint64_t pos = read_position(d);
    if (d.skip_end <= pos) return true;
    uint64_t n = std::min<uint64_t>(d.input.size(), d.skip_end - pos);
    d.input.consume(size_t(n));
    return d.skip_end <= read_position(d);
}

void walk(WebmDemuxer& d) {
    while (!d.failed) {
        if (!continue_skip(d)) return;
        uint64_t pos = read_position(d);
        while (!d.open.empty() && d.open.back().end && pos >= *d.open.back().end) pop_open(d);
        if (d.input.empty()) return;

        // An ID takes at most 4 bytes and a size at most 8.
        std::span<const uint8_t> view = d.input.peek(0, 12);
        Vint id = read_element_id(view);
        if (id.status == VintStatus::Invalid) {
            d.failed = true;
            return;
        }
        if (id.status == VintStatus::NeedMore) return;
        ElementSize size = read_element_size(view.subspan(id.length));
        if (size.vint.status == VintStatus::Invalid) {
            d.failed = true;
            return;
        }
        if (size.vint.status == VintStatus::NeedMore) return;

        auto element = uint32_t(id.value);
        if (ends_unknown_cluster(element))
            while (!d.open.empty() && d.open.back().id == kCluster && !d.open.back().end) pop_open(d);

        size_t header = size_t(id.length) + size.vint.length;
        uint64_t data_start = pos + header;
        if (is_master(element)) {
            if (d.open.size() >= kMaxDepth) {
                d.failed = true;
                return;
            }
            d.input.consume(header);
            start_master(d, element);
            std::optional<uint64_t> end;
            if (!size.unknown) end = data_start + size.vint.value;
            d.open.push_back({element, end});
            continue;
        }
        if (size.unknown) {
            d.failed = true;
            return;
        }
        if (leaf_is_read(d, element, size.vint.value)) {
            if (size.vint.value > d.input.size() - header) return;  // wait for the rest
            auto len = size_t(size.vint.value);
            read_leaf(d, element, header, len);
            d.input.consume(header + len);
        } else {
            d.input.consume(header);
            d.skip_end = data_start + size.vint.value;
        }
    }
}

uint32_t sample_rate_from(double hz) {
    if (!std::isfinite(hz) || hz <= 0) return 0;
    if (hz >= double(kU32Max)) return uint32_t(kU32Max);
    return uint32_t(hz);
}

}  // namespace

WebmDemuxer webm_demuxer_create() { return WebmDemuxer{}; }

void webm_demuxer_push_bytes(WebmDemuxer& d, std::span<const uint8_t> bytes) {
    // A failed walk never reads again, so its input is not kept.
    if (!d.failed) {
        // Bytes of an element being skipped never enter the input buffer.
        uint64_t pos = read_position(d);
        if (d.input.empty() && d.skip_end > pos) {
            uint64_t n = std::min<uint64_t>(bytes.size(), d.skip_end - pos);
            bytes = bytes.subspan(size_t(n));
            d.bypassed += n;
        }
        d.input.append(bytes);
        walk(d);
    }
    if (d.tracks.size() != d.streams_built_from || d.timecode_scale != d.streams_scale) {
        d.streams = webm_tracks_to_streams(d.tracks, {d.timecode_scale, 1000000000});
        d.streams_built_from = d.tracks.size();
        d.streams_scale = d.timecode_scale;
    }
}

std::optional<Packet> webm_demuxer_poll_packet(WebmDemuxer& d) {
    while (!d.frames.empty()) {
        WebmFrame& f = d.frames.front();
        uint32_t track_id = clamp_u32(f.track_number);
        bool known = std::any_of(d.streams.begin(), d.streams.end(),
                                 [&](const StreamInfo& s) { return s.track_id == track_id; });
        if (!known) {
            d.frames.pop_front();
            continue;
        }
        Packet p;
        std::span<const uint8_t> head;  // the lace sizes, when the lacing has any
        if (sizes_laced(f.lace.lacing)) head = f.data.span();
        auto [at, len] = webm_next_frame(head, f.data.size(), f.lace);
        p.payload = f.data.slice(at, len).to_shared();
        p.pts = p.dts = f.timestamp;
        p.duration = f.duration.value_or(0);
        p.track_id = track_id;
        p.keyframe = f.keyframe;
        if (f.lace.left == 0) d.frames.pop_front();
        return p;
    }
    return std::nullopt;
}

std::vector<StreamInfo> webm_tracks_to_streams(std::span<const TrackEntry> tracks, TimeBase tb) {
    std::vector<StreamInfo> streams;
    for (const TrackEntry& t : tracks) {
        auto codec = webm_codec_from_id(t.codec_id);
        if (!codec) continue;
        uint32_t track_id = clamp_u32(t.track_number);
        if (t.track_type == 1)
            streams.push_back(StreamInfo::video(*codec, track_id, tb, t.pixel_width,
                                                t.pixel_height, t.codec_private));
        else
            streams.push_back(StreamInfo::audio(*codec, uint16_t(std::min<uint32_t>(t.channels, 65535)),
                                                track_id, sample_rate_from(t.sampling_frequency),
                                                tb, t.codec_private));
    }
    return streams;
}

size_t webm_demuxer_buffered_bytes(const WebmDemuxer& d) { return d.input.size(); }

}  // namespace vorla
