#include "support/stream_reader.h"

#include <gtest/gtest.h>


namespace vt {

const StreamReader& adts_reader() {
    static const StreamReader r = VT_STREAM_READER(adts_demuxer);
    return r;
}

const StreamReader& mp3_reader() {
    static const StreamReader r = VT_STREAM_READER(mp3_demuxer);
    return r;
}

const StreamReader& flv_reader() {
    static const StreamReader r = VT_STREAM_READER(flv_demuxer);
    return r;
}

const StreamReader& ts_reader() {
    static const StreamReader r = [] {
        StreamReader t = VT_STREAM_READER(ts_demuxer);
        t.finish = [](void* h, vorla_packet** p, size_t* n) {
            return vorla_ts_demuxer_finish(static_cast<vorla_ts_demuxer*>(h), p, n);
        };
        t.finish_free = vorla_ts_demuxer_finish_free;
        return t;
    }();
    return r;
}

const StreamReader& ogg_reader() {
    static const StreamReader r = VT_STREAM_READER(ogg_demuxer);
    return r;
}

const StreamReader& demuxer_reader() {
    static const StreamReader r = VT_STREAM_READER(demuxer);
    return r;
}

std::ostream& operator<<(std::ostream& os, const ReaderStatuses& s) {
    return os << "{push " << s.push << " poll " << s.poll << " stream_at " << s.stream_at << " finish " << s.finish
              << "}";
}

DemuxPacket copy_packet(const vorla_packet& p) {
    // The interface's flags are 0 or 1, whatever the reader.
    EXPECT_LE(p.keyframe, 1);
    EXPECT_LE(p.discard, 1);
    DemuxPacket q;
    q.track_id = p.track_id;
    q.pts = p.pts;
    q.dts = p.dts;
    q.duration = p.duration;
    q.keyframe = p.keyframe;
    q.discard = p.discard;
    if (p.len) q.data.assign(p.data, p.data + p.len);
    return q;
}

DemuxStream copy_stream(const vorla_stream_info& s) {
    DemuxStream t;
    t.track_id = s.track_id;
    t.codec = s.codec;
    t.tb_num = s.time_base.time_base_num;
    t.tb_den = s.time_base.time_base_den;
    EXPECT_LE(s.is_video, 1);
    t.is_video = s.is_video;
    t.width = s.width;
    t.height = s.height;
    t.sample_rate = s.sample_rate;
    t.channels = s.channels;
    EXPECT_EQ(s.codec_config == nullptr, s.codec_config_len == 0);
    if (s.codec_config_len) t.config.assign(s.codec_config, s.codec_config + s.codec_config_len);
    return t;
}

void poll_all(const StreamReader& r, void* h, DemuxResult& out) {
    for (;;) {
        vorla_packet p{};
        uint8_t has = 0;
        uint32_t s = r.poll(h, &p, &has);
        if (s != 0) {
            if (out.status.poll == 0) out.status.poll = s;
            return;
        }
        if (!has) return;
        out.packets.push_back(copy_packet(p));
        vorla_packet_free(&p);
    }
}

void feed(const StreamReader& r, void* h, const Bytes& input, DemuxResult& out, const std::vector<size_t>& sizes) {
    const std::vector<size_t> chunks = sizes.empty() ? whole_chunk(input.size()) : sizes;
    size_t off = 0;
    for (size_t n : chunks) {
        EXPECT_LE(off + n, input.size()) << r.name << ": chunks longer than the input";
        if (off + n > input.size()) break;
        uint32_t s = r.push(h, input.data() + off, n);
        if (s != 0 && out.status.push == 0) out.status.push = s;
        off += n;
        poll_all(r, h, out);
    }
}

void finish(const StreamReader& r, void* h, DemuxResult& out) {
    if (r.finish) {
        vorla_packet* packets = nullptr;
        size_t count = 0;
        uint32_t s = r.finish(h, &packets, &count);
        if (s != 0 && out.status.finish == 0) out.status.finish = s;
        EXPECT_EQ(packets == nullptr, count == 0) << r.name;
        for (size_t i = 0; i < count; ++i) out.finished.push_back(copy_packet(packets[i]));
        r.finish_free(packets, count);
    }
    out.streams.clear();
    const size_t count = r.stream_count(h);
    for (size_t i = 0; i < count; ++i) {
        vorla_stream_info s{};
        uint32_t st = r.stream_at(h, i, &s);
        if (st != 0) {
            if (out.status.stream_at == 0) out.status.stream_at = st;
            continue;
        }
        out.streams.push_back(copy_stream(s));
        vorla_stream_info_free(&s);
    }
}

DemuxResult drain(const StreamReader& r, const Bytes& input, const std::vector<size_t>& sizes) {
    DemuxResult out;
    void* h = r.create();
    EXPECT_NE(h, nullptr) << r.name;
    if (!h) return out;
    feed(r, h, input, out, sizes);
    finish(r, h, out);
    r.close(h);
    return out;
}

}  // namespace vt
