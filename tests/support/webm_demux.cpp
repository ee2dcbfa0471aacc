/*
 * Runs the WebM demuxer over a byte buffer pushed in given chunk sizes and copies each polled
 * packet into a plain record that can be compared and printed. demux_webm is the one driver.
 * demux_webm_all_chunkings calls it once for a whole push, then once for each chunking, and
 * compares every result with the whole one through EXPECT checks. as_generic turns a result into
 * the generic handle's records so the two readers can be set side by side.
 */
#include "support/webm_demux.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vt {

std::string describe(const FlatPacket& p) {
    std::ostringstream s;
    s << "track " << p.track_id << " pts " << p.pts << " dts " << p.dts << " dur " << p.duration
      << " key " << p.keyframe << " len " << p.payload.size();
    return s.str();
}

// Assumes the chunk sizes sum to at most input.size(). off moves past each chunk in turn, and
// packets are drained after every push, so none stays queued between pushes. Streams and the
// failed flag are read once, after the last chunk.
WebmDemuxed demux_webm(const Bytes& input, const std::vector<size_t>& chunks) {
    WebmDemuxed out;
    vorla::WebmDemuxer d = vorla::webm_demuxer_create();
    size_t off = 0;
    for (size_t n : chunks) {
        vorla::webm_demuxer_push_bytes(d, {input.data() + off, n});
        off += n;
        while (auto p = vorla::webm_demuxer_poll_packet(d)) {
            FlatPacket f;
            f.track_id = p->track_id;
            f.pts = p->pts;
            f.dts = p->dts;
            f.duration = p->duration;
            f.keyframe = p->keyframe;
            f.discard = p->discard;
            // The payload is copied into the record's own Bytes, so records compare by content.
            f.payload.assign(p->payload.data(), p->payload.data() + p->payload.size());
            out.packets.push_back(std::move(f));
        }
    }
    out.streams = d.streams;
    out.failed = d.failed;
    return out;
}

namespace {

// Field-by-field equality of two stream descriptions, codec configuration bytes included.
bool same_stream(const vorla::StreamInfo& a, const vorla::StreamInfo& b) {
    return a.kind == b.kind && a.codec == b.codec && a.track_id == b.track_id &&
           a.time_base == b.time_base && a.width == b.width && a.height == b.height &&
           a.sample_rate == b.sample_rate && a.channels == b.channels &&
           a.codec_config == b.codec_config;
}

}  // namespace

WebmDemuxed demux_webm_all_chunkings(const Bytes& input) {
    WebmDemuxed whole = demux_webm(input, {input.size()});
    for (const Chunking& c : chunkings()) {
        WebmDemuxed other = demux_webm(input, c.sizes(input.size()));
        // Sizes are compared first and then only the common prefix, so a length mismatch still
        // shows which packets differ without indexing past either vector.
        EXPECT_EQ(other.packets.size(), whole.packets.size()) << c.name;
        for (size_t i = 0; i < std::min(other.packets.size(), whole.packets.size()); ++i)
            EXPECT_TRUE(other.packets[i] == whole.packets[i])
                << c.name << " packet " << i << ": " << describe(other.packets[i]) << " vs "
                << describe(whole.packets[i]);
        EXPECT_EQ(other.streams.size(), whole.streams.size()) << c.name;
        for (size_t i = 0; i < std::min(other.streams.size(), whole.streams.size()); ++i)
            EXPECT_TRUE(same_stream(other.streams[i], whole.streams[i])) << c.name << " stream " << i;
        EXPECT_EQ(other.failed, whole.failed) << c.name;
    }
    return whole;
}

DemuxResult as_generic(const WebmDemuxed& d) {
    DemuxResult out;
    for (const FlatPacket& p : d.packets)
        out.packets.push_back({p.track_id, p.pts, p.dts, int64_t(p.duration), p.keyframe, p.discard, p.payload});
    for (const vorla::StreamInfo& s : d.streams) {
        DemuxStream t;
        t.track_id = s.track_id;
        t.codec = uint32_t(s.codec);
        t.tb_num = s.time_base.num;
        t.tb_den = s.time_base.den;
        t.is_video = s.is_video();
        t.width = s.width;
        t.height = s.height;
        t.sample_rate = s.sample_rate;
        t.channels = s.channels;
        t.config.assign(s.codec_config.data(), s.codec_config.data() + s.codec_config.size());
        out.streams.push_back(std::move(t));
    }
    return out;
}

}  // namespace vt
