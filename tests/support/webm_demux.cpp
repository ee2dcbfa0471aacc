#include "support/webm_demux.h"

#include <gtest/gtest.h>

#include <sstream>

#include "webm/demuxer.h"

namespace vt {

std::string describe(const DemuxedPacket& p) {
    std::ostringstream s;
    s << "track " << p.track_id << " pts " << p.pts << " dts " << p.dts << " dur " << p.duration
      << " key " << p.keyframe << " len " << p.data.size();
    return s.str();
}

Demuxed demux_webm(const Bytes& input, const std::vector<size_t>& chunks, bool* failed) {
    Demuxed out;
    vorla::WebmDemuxer d = vorla::webm_demuxer_create();
    size_t off = 0;
    for (size_t n : chunks) {
        vorla::webm_demuxer_push_bytes(d, {input.data() + off, n});
        off += n;
        while (auto p = vorla::webm_demuxer_poll_packet(d)) {
            DemuxedPacket f;
            f.track_id = p->track_id;
            f.pts = p->pts;
            f.dts = p->dts;
            f.duration = int64_t(p->duration);
            f.keyframe = p->keyframe;
            f.discard = p->discard;
            f.data.assign(p->payload.data(), p->payload.data() + p->payload.size());
            out.packets.push_back(std::move(f));
        }
    }
    for (const vorla::StreamInfo& s : d.streams) {
        DemuxedStream t;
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
    if (failed) *failed = d.failed;
    return out;
}

Demuxed demux_webm_all_chunkings(const Bytes& input, bool* failed) {
    Demuxed whole = demux_webm(input, {input.size()}, failed);
    for (const Chunking& c : chunkings()) {
        bool other_failed = false;
        Demuxed other = demux_webm(input, c.sizes(input.size()), &other_failed);
        EXPECT_EQ(other.packets.size(), whole.packets.size()) << c.name;
        for (size_t i = 0; i < std::min(other.packets.size(), whole.packets.size()); ++i)
            EXPECT_TRUE(other.packets[i] == whole.packets[i])
                << c.name << " packet " << i << ": " << describe(other.packets[i]) << " vs "
                << describe(whole.packets[i]);
        EXPECT_TRUE(other.streams == whole.streams) << c.name;
        if (failed) EXPECT_EQ(other_failed, *failed) << c.name;
    }
    return whole;
}

}  // namespace vt
