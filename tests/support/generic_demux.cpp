#include "support/generic_demux.h"

#include <gtest/gtest.h>

#include "support/fixture_cache.h"
#include "vorla/vorla.h"

namespace vt {

namespace {

void poll_all(vorla_demuxer* d, DemuxResult& out) {
    for (;;) {
        vorla_packet p{};
        uint8_t has = 0;
        ASSERT_EQ(vorla_demuxer_poll_packet(d, &p, &has), 0u);
        if (!has) return;
        DemuxPacket q;
        q.track_id = p.track_id;
        q.pts = p.pts;
        q.dts = p.dts;
        q.duration = p.duration;
        q.keyframe = p.keyframe;
        q.discard = p.discard;
        q.data.assign(p.data, p.data + p.len);
        out.packets.push_back(std::move(q));
        vorla_packet_free(&p);
    }
}

}  // namespace

DemuxResult demux(const Bytes& bytes, const std::vector<size_t>& sizes, uint32_t format,
              const std::optional<Bytes>& key) {
    DemuxResult out;
    vorla_demuxer* d = vorla_demuxer_create_for_format(format);
    EXPECT_NE(d, nullptr);
    if (!d) return out;
    if (key) {
        EXPECT_EQ(vorla_demuxer_set_decryption_key(d, key->data(), key->size()), 0u);
    }
    std::vector<size_t> chunks = sizes.empty() ? std::vector<size_t>{bytes.size()} : sizes;
    size_t off = 0;
    for (size_t n : chunks) {
        EXPECT_EQ(vorla_demuxer_push_bytes(d, bytes.data() + off, n), 0u);
        off += n;
        poll_all(d, out);
    }
    for (size_t i = 0; i < vorla_demuxer_stream_count(d); ++i) {
        vorla_stream_info s{};
        EXPECT_EQ(vorla_demuxer_stream_at(d, i, &s), 0u);
        DemuxStream t;
        t.track_id = s.track_id;
        t.codec = s.codec;
        t.tb_num = s.time_base.time_base_num;
        t.tb_den = s.time_base.time_base_den;
        t.is_video = s.is_video;
        t.width = s.width;
        t.height = s.height;
        t.sample_rate = s.sample_rate;
        t.channels = s.channels;
        t.config.assign(s.codec_config, s.codec_config + s.codec_config_len);
        out.streams.push_back(std::move(t));
        vorla_stream_info_free(&s);
    }
    vorla_demuxer_close(d);
    return out;
}

std::vector<ProbeStream> ffprobe_stream_list(const std::string& path) {
    std::vector<ProbeStream> streams;
    for (auto& m : ffprobe_streams(path)) {
        ProbeStream s;
        s.codec_name = m["codec_name"];
        s.codec_type = m["codec_type"];
        if (!m["width"].empty()) s.width = std::stoul(m["width"]);
        if (!m["height"].empty()) s.height = std::stoul(m["height"]);
        if (!m["sample_rate"].empty()) s.sample_rate = std::stoul(m["sample_rate"]);
        if (!m["channels"].empty()) s.channels = std::stoul(m["channels"]);
        s.time_base = m["time_base"];
        s.extradata = unhex(m["extradata"]);
        streams.push_back(std::move(s));
    }
    return streams;
}

void ffmpeg_make(const std::string& inputs, const std::string& args, const std::string& out,
                 const std::vector<std::string>& files) {
    std::string ffmpeg = require_tool("ffmpeg");
    make_fixture(ffmpeg + " -v error -y -nostdin " + inputs + " " + args + " '" + out + "'", out, files);
}

}  // namespace vt
