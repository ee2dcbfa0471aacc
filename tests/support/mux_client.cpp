/*
 * Translates the test-side MuxTrack and MuxPacket records into the C muxer's config and packet
 * structs. It also runs a whole mux: add tracks, begin, push each packet with a poll after it,
 * flush, poll once more, close. Output from every poll accumulates in one buffer. ts_demux_for_mux
 * goes the other way, turning the MPEG-TS reader's drained result into that same input.
 */
#include "support/mux_client.h"

#include <gtest/gtest.h>

#include "support/stream_reader.h"

namespace vt {

uint32_t mux_add(vorla_muxer* m, const MuxTrack& t) {
    if (t.video) {
        vorla_video_track_config c{};
        c.track_id = t.track_id;
        c.codec = t.codec;
        // The time base is always 1/time_base_den.
        c.time_base = {1, t.time_base_den};
        c.width = t.width;
        c.height = t.height;
        // An empty config is passed as a null pointer with length 0.
        c.codec_config = t.config.empty() ? nullptr : t.config.data();
        c.codec_config_len = t.config.size();
        return vorla_muxer_add_video_track(m, &c);
    }
    vorla_audio_track_config c{};
    c.track_id = t.track_id;
    c.codec = t.codec;
    c.time_base = {1, t.time_base_den};
    c.sample_rate = t.sample_rate;
    c.channels = uint16_t(t.channels);
    c.codec_config = t.config.empty() ? nullptr : t.config.data();
    c.codec_config_len = t.config.size();
    return vorla_muxer_add_audio_track(m, &c);
}

uint32_t mux_push(vorla_muxer* m, const MuxPacket& p) {
    vorla_packet c{};
    c.track_id = p.track_id;
    c.pts = p.pts;
    c.dts = p.dts;
    c.duration = p.duration;
    c.keyframe = p.keyframe ? 1 : 0;
    // The const_cast only fits the C struct's pointer type; an empty payload becomes null.
    c.data = const_cast<uint8_t*>(p.data.empty() ? nullptr : p.data.data());
    c.len = p.data.size();
    return vorla_muxer_push_packet(m, &c);
}

uint32_t mux_poll(vorla_muxer* m, Bytes& out) {
    uint8_t* data = nullptr;
    size_t len = 0;
    uint32_t st = vorla_muxer_poll_bytes(m, &data, &len);
    if (st == 0) {
        EXPECT_EQ(data == nullptr, len == 0) << "a block is handed out exactly when it has bytes";
    }
    if (st == 0 && len) out.insert(out.end(), data, data + len);
    // The block is released after copying on every path, whether the poll succeeded or not.
    vorla_buffer_free(data, len);
    return st;
}

Bytes mux_file(const std::vector<MuxTrack>& tracks, const std::vector<MuxPacket>& packets,
               uint64_t batch, uint32_t format) {
    // format 1 creates a muxer by format and ignores batch. Any other value creates one with that
    // fragment batch.
    vorla_muxer* m = format == 1 ? vorla_muxer_create_for_format(format) : vorla_muxer_create_with_fragment_batch(batch);
    Bytes out;
    for (const auto& t : tracks) EXPECT_EQ(mux_add(m, t), 0u) << "track " << t.track_id;
    EXPECT_EQ(vorla_muxer_begin(m), 0u);
    for (const auto& p : packets) {
        EXPECT_EQ(mux_push(m, p), 0u);
        EXPECT_EQ(mux_poll(m, out), 0u);
    }
    EXPECT_EQ(vorla_muxer_flush(m), 0u);
    // Whatever the flush produced is only collected by this final poll.
    EXPECT_EQ(mux_poll(m, out), 0u);
    vorla_muxer_close(m);
    return out;
}

MuxInput ts_demux_for_mux(const Bytes& ts) {
    DemuxResult r = drain(ts_reader(), ts);
    EXPECT_TRUE(r.status.ok()) << r.status;
    MuxInput out;
    // Packets handed out while pushing come first, then those returned by finish.
    for (const auto* list : {&r.packets, &r.finished})
        for (const auto& p : *list) out.packets.push_back({p.track_id, p.pts, p.dts, p.duration, p.keyframe, p.data});
    for (const auto& s : r.streams) {
        // MuxTrack holds only the denominator, so the numerator must be 1 for the time base to
        // carry over.
        EXPECT_EQ(s.tb_num, 1u);
        out.tracks.push_back({s.is_video, s.track_id, s.codec, s.tb_den, s.width, s.height, s.sample_rate,
                              s.channels, s.config});
    }
    return out;
}

}  // namespace vt
