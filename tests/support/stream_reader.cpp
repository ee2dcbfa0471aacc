/*
 * Builds the StreamReader descriptions used by the demuxer tests, each paired with a sample made
 * by the library's matching muxer, and drives a reader end to end. drain creates a handle, then
 * feed pushes the input chunk by chunk with poll_all after each push. finish collects
 * end-of-stream packets and then the stream list, and close releases the handle. Every block the
 * library hands out is copied into test-owned data and freed right away. For each stage only the
 * first nonzero status is kept, so later failures do not hide it.
 */
#include "support/stream_reader.h"

#include <gtest/gtest.h>


namespace vt {

namespace {

// Copies the library's block and frees it along with its length, so callers only hold owned Bytes.
Bytes take(uint8_t* data, size_t len) {
    Bytes b(data, data + len);
    vorla_buffer_free(data, len);
    return b;
}

// Everything a byte-polling writer has made so far.
template <class H>
Bytes poll_bytes(uint32_t (*poll)(H*, uint8_t**, size_t*), H* m) {
    // A single poll after all pushes collects the writer's whole output; a nonzero status fails
    // the test.
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(poll(m, &data, &len), 0u);
    return take(data, len);
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// The packet points into payload without copying, so payload must outlive every use of it. pts
// equals dts and every packet is a keyframe, as expect_one_audio_track later requires.
vorla_packet packet_of(const Bytes& payload, uint32_t track_id, int64_t pts) {
    vorla_packet p{};
    p.track_id = track_id;
    p.pts = p.dts = pts;
    p.keyframe = 1;
    p.data = const_cast<uint8_t*>(payload.data());
    p.len = payload.size();
    return p;
}

// Two AAC frames of 44.1 kHz stereo.
Bytes adts_sample() {
    vorla_adts_muxer* m = vorla_adts_muxer_create(44100, 2);
    const Bytes payload(10, 0x21);
    for (int64_t pts : {0, 1024}) {
        vorla_packet p = packet_of(payload, 0, pts);
        EXPECT_EQ(vorla_adts_muxer_push_packet(m, &p), 0u);
    }
    Bytes out = poll_bytes(vorla_adts_muxer_poll_bytes, m);
    vorla_adts_muxer_close(m);
    return out;
}

// Two MPEG-1 Layer III frames, 128 kbit/s at 44.1 kHz.
Bytes mp3_sample() {
    vorla_mp3_muxer_config c{0, 128, 44100, 0};
    vorla_mp3_muxer* m = vorla_mp3_muxer_create(&c);
    const Bytes body(413, 0x55);
    Bytes out;
    for (int i = 0; i < 2; ++i) {
        uint8_t* data = nullptr;
        size_t len = 0;
        // Each write returns that frame's bytes at once, so they are appended in order instead of
        // polled.
        EXPECT_EQ(vorla_mp3_muxer_write_frame(m, body.data(), body.size(), 0, &data, &len), 0u);
        append(out, take(data, len));
    }
    vorla_mp3_muxer_close(m);
    return out;
}

// A header, then an AAC track's sequence header and two frames.
Bytes flv_sample() {
    vorla_flv_muxer* m = vorla_flv_muxer_create();
    const uint8_t asc[] = {0x12, 0x10};
    vorla_audio_track_config c{};
    c.codec = VORLA_CODEC_AAC;
    c.codec_config = asc;
    c.codec_config_len = sizeof asc;
    // The track is added before the header is written. The header and each packet's bytes come
    // back from their own calls and are appended in order.
    EXPECT_EQ(vorla_flv_muxer_add_audio_track(m, &c), 0u);
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_flv_muxer_write_header(m, 1, 0, &data, &len), 0u);
    Bytes out = take(data, len);
    const Bytes payload(10, 0x21);
    for (int64_t pts : {0, 23}) {
        vorla_packet p = packet_of(payload, 1, pts);
        EXPECT_EQ(vorla_flv_muxer_push_packet(m, &p, &data, &len), 0u);
        append(out, take(data, len));
    }
    vorla_flv_muxer_close(m);
    return out;
}

// PAT, PMT (one AAC stream on PID 0x100) and two access units.
Bytes ts_sample() {
    const vorla_ts_muxer_stream streams[] = {{0x100, VORLA_CODEC_AAC}};
    vorla_ts_muxer* m = vorla_ts_muxer_create(1, 0x1000, streams, 1);
    uint8_t* data = nullptr;
    size_t len = 0;
    // PAT and PMT come first, then the access units for the same PID.
    EXPECT_EQ(vorla_ts_muxer_write_pat_pmt(m, &data, &len), 0u);
    Bytes out = take(data, len);
    const Bytes payload(10, 0x21);
    for (uint64_t pts : {0, 1920}) {
        EXPECT_EQ(vorla_ts_muxer_write_access_unit(m, 0x100, payload.data(), payload.size(), pts, false, 0, true,
                                                   &data, &len),
                  0u);
        append(out, take(data, len));
    }
    vorla_ts_muxer_close(m);
    return out;
}

// An Opus identification header and two packets, one page each.
Bytes ogg_sample() {
    const Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0};
    vorla_ogg_muxer* m = vorla_ogg_muxer_create(1);
    const Bytes frame = {1 << 3, 0x11};
    // The identification header goes in as the first packet at pts 0, followed by the two frames.
    vorla_packet p = packet_of(head, 0, 0);
    EXPECT_EQ(vorla_ogg_muxer_push_packet(m, &p), 0u);
    for (int64_t pts : {960, 1920}) {
        p = packet_of(frame, 0, pts);
        EXPECT_EQ(vorla_ogg_muxer_push_packet(m, &p), 0u);
    }
    Bytes out = poll_bytes(vorla_ogg_muxer_poll_bytes, m);
    vorla_ogg_muxer_close(m);
    return out;
}

// Attaches the sample generator and the number of streams its output should produce.
StreamReader with_sample(StreamReader r, Bytes (*sample)(), size_t streams) {
    r.sample = sample;
    r.sample_streams = streams;
    return r;
}

}  // namespace

const StreamReader& adts_reader() {
    // Function-local statics: each description is built once on first use and returned by
    // reference, so the pointers from stream_readers stay valid.
    static const StreamReader r = with_sample(VT_STREAM_READER(adts_demuxer), adts_sample, 1);
    return r;
}

const StreamReader& mp3_reader() {
    static const StreamReader r = with_sample(VT_STREAM_READER(mp3_demuxer), mp3_sample, 1);
    return r;
}

const StreamReader& flv_reader() {
    static const StreamReader r = with_sample(VT_STREAM_READER(flv_demuxer), flv_sample, 1);
    return r;
}

const StreamReader& ts_reader() {
    static const StreamReader r = [] {
        StreamReader t = with_sample(VT_STREAM_READER(ts_demuxer), ts_sample, 1);
        // The TS reader also gets finish and finish_free here. The lambda adapts the typed finish
        // call to the void* handle.
        t.finish = [](void* h, vorla_packet** p, size_t* n) {
            return vorla_ts_demuxer_finish(static_cast<vorla_ts_demuxer*>(h), p, n);
        };
        t.finish_free = vorla_ts_demuxer_finish_free;
        return t;
    }();
    return r;
}

const StreamReader& ogg_reader() {
    static const StreamReader r = with_sample(VT_STREAM_READER(ogg_demuxer), ogg_sample, 1);
    return r;
}

const StreamReader& demuxer_reader() {
    // No sample is attached, and stream_readers leaves this reader out.
    static const StreamReader r = VT_STREAM_READER(demuxer);
    return r;
}

std::vector<const StreamReader*> stream_readers() {
    // These are the five readers built with a sample.
    return {&adts_reader(), &mp3_reader(), &flv_reader(), &ts_reader(), &ogg_reader()};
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
    // Bytes are copied only when len is nonzero, so a null data pointer with length 0 is accepted.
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

void expect_one_audio_track(const DemuxResult& r) {
    for (size_t i = 0; i < r.packets.size(); ++i) {
        const DemuxPacket& p = r.packets[i];
        EXPECT_EQ(p.track_id, 0u) << i;
        EXPECT_TRUE(p.keyframe) << i;
        EXPECT_FALSE(p.discard) << i;
        EXPECT_EQ(p.pts, p.dts) << i;
    }
}

// Polls until the reader reports nothing pending or returns a nonzero status; only the first poll
// error is kept, and it ends this round. Each packet is deep-copied before vorla_packet_free
// releases it.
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
    // With no sizes given, the input is split by whole_chunk. Chunks that run past the input fail
    // the test and stop the feed.
    const std::vector<size_t> chunks = sizes.empty() ? whole_chunk(input.size()) : sizes;
    size_t off = 0;
    for (size_t n : chunks) {
        EXPECT_LE(off + n, input.size()) << r.name << ": chunks longer than the input";
        if (off + n > input.size()) break;
        // A failing push is recorded but feeding continues. poll_all runs after every push, so
        // packets are drained between chunks.
        uint32_t s = r.push(h, input.data() + off, n);
        if (s != 0 && out.status.push == 0) out.status.push = s;
        off += n;
        poll_all(r, h, out);
    }
}

// Packets from the reader's finish call go to out.finished, kept apart from those polled earlier,
// and the block is handed back through finish_free. Streams are read only afterwards and from
// scratch, so they describe the reader at the end of input.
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
        // A failing index is skipped so later streams are still collected; its status is kept only
        // if it is the first.
        if (st != 0) {
            if (out.status.stream_at == 0) out.status.stream_at = st;
            continue;
        }
        out.streams.push_back(copy_stream(s));
        vorla_stream_info_free(&s);
    }
}

// A reader whose create returns null fails the test and yields an empty result. Otherwise the
// handle is closed after finish.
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

DemuxResult drain_frames(const StreamReader& r, const Bytes& input, const std::vector<size_t>& sizes) {
    // Adds the checks for sample-style audio input: every stage succeeded, the packets have the
    // one-track shape, and exactly one stream exists when any packet came out, none otherwise.
    DemuxResult out = drain(r, input, sizes);
    EXPECT_TRUE(out.status.ok()) << r.name << " " << out.status;
    expect_one_audio_track(out);
    EXPECT_EQ(out.streams.size(), out.packets.empty() ? 0u : 1u) << r.name;
    return out;
}

}  // namespace vt
