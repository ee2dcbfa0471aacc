// FLV: the writer's header and tags, the reader's tag walk, the handles'
// statuses, and agreement with ffmpeg and ffprobe on files made at test time.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/fixture_cache.h"
#include "support/fault_hook.h"
#include "support/handle_contract.h"
#include "support/stream_reader.h"
#include "support/tools.h"
#include "flv/demuxer.h"
#include "vorla/vorla.h"

namespace {

using vt::Bytes;

// A packet copied out of vt::DemuxResult, keeping only the fields the FLV tests compare.
struct Pkt {
    uint32_t track;
    int64_t pts, dts;
    bool keyframe;
    Bytes payload;
};

struct Stream {
    uint32_t track;
    uint32_t codec;
    bool video;
    Bytes config;
};

struct Demuxed {
    std::vector<Pkt> packets;
    std::vector<Stream> streams;
};

// Pushes `input` in the given chunk sizes, polling after every push.
Demuxed demux(const Bytes& input, const std::vector<size_t>& chunks) {
    // Feeds the bytes through the shared stream-reader helpers, then finishes the stream so that
    // trailing data is flushed before the handle closes.
    const vt::StreamReader& flv = vt::flv_reader();
    vorla_flv_demuxer* d = vorla_flv_demuxer_create();
    vt::DemuxResult got;
    vt::feed(flv, d, input, got, chunks);
    vt::finish(flv, d, got);
    vorla_stream_info s{};
    // Asking for the stream just past the last one found must return status 1.
    EXPECT_EQ(vorla_flv_demuxer_stream_at(d, got.streams.size(), &s), 1u);
    vorla_flv_demuxer_close(d);
    EXPECT_TRUE(got.status.ok()) << got.status;
    Demuxed r;
    for (const auto& p : got.packets) {
        // FLV packets must come out with no duration and never flagged for discard.
        EXPECT_EQ(p.duration, 0);
        EXPECT_FALSE(p.discard);
        r.packets.push_back({p.track_id, p.pts, p.dts, p.keyframe, p.data});
    }
    for (const auto& t : got.streams) {
        // Every stream uses a 1/1000 time base, so pts and dts are in milliseconds.
        EXPECT_EQ(t.tb_num, 1u);
        EXPECT_EQ(t.tb_den, 1000u);
        // The demuxer fills none of width, height, sample rate or channels, so their sum must be
        // zero.
        EXPECT_EQ(t.width + t.height + t.sample_rate + t.channels, 0u);
        r.streams.push_back({t.track_id, t.codec, t.is_video, t.config});
    }
    return r;
}

Demuxed demux_whole(const Bytes& input) { return demux(input, {input.size()}); }

// Hand-made pieces of a file.
Bytes file_header(uint32_t data_offset = 9) {
    // Builds the signature, version 1 and a flags byte, then the big-endian data offset. It pads
    // with zeros up to that offset and adds four more zero bytes for the first PreviousTagSize.
    // For example, data_offset 20 gives 24 bytes.
    Bytes h = {'F', 'L', 'V', 1, 5};
    for (int i = 3; i >= 0; --i) h.push_back(uint8_t(data_offset >> (8 * i)));
    h.resize(data_offset + 4, 0);
    return h;
}

// Builds an 11-byte tag header: the type, a 24-bit big-endian body size, the low 24 timestamp bits
// big-endian, then the high timestamp byte, then three zero stream-id bytes. PreviousTagSize is
// body + 11, so a 3-byte body is followed by 0x0000000E. Passing false leaves that size off, so a
// test can hold back the end of a tag.
Bytes tag(uint8_t type, uint32_t timestamp, const Bytes& body, bool with_previous_size = true) {
    size_t n = body.size();
    Bytes t = {type, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), uint8_t(timestamp >> 16),
               uint8_t(timestamp >> 8), uint8_t(timestamp), uint8_t(timestamp >> 24), 0, 0, 0};
    t.insert(t.end(), body.begin(), body.end());
    if (with_previous_size) {
        uint32_t prev = uint32_t(n + 11);
        t.insert(t.end(), {uint8_t(prev >> 24), uint8_t(prev >> 16), uint8_t(prev >> 8), uint8_t(prev)});
    }
    return t;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A muxer with the given tracks and its header already handed out.
struct Mux {
    // The handle lives as long as the Mux and is closed by its destructor.
    vorla_flv_muxer* h = vorla_flv_muxer_create();
    ~Mux() { vorla_flv_muxer_close(h); }

    // An empty config is passed as a null pointer with length 0. The same holds for add_audio.
    uint32_t add_video(uint32_t codec, const Bytes& config) {
        vorla_video_track_config c{};
        c.codec = codec;
        c.codec_config = config.empty() ? nullptr : config.data();
        c.codec_config_len = config.size();
        return vorla_flv_muxer_add_video_track(h, &c);
    }
    uint32_t add_audio(uint32_t codec, const Bytes& config) {
        vorla_audio_track_config c{};
        c.codec = codec;
        c.codec_config = config.empty() ? nullptr : config.data();
        c.codec_config_len = config.size();
        return vorla_flv_muxer_add_audio_track(h, &c);
    }
    // Copies the header out of the library's buffer, then frees that buffer with its own length.
    Bytes header(uint8_t audio = 1, uint8_t video = 1) {
        uint8_t* out = nullptr;
        size_t len = 0;
        EXPECT_EQ(vorla_flv_muxer_write_header(h, audio, video, &out, &len), 0u);
        Bytes b(out, out + len);
        vorla_buffer_free(out, len);
        return b;
    }
    // Pushes; on failure checks the out-pointers were left alone.
    uint32_t push(uint32_t track, int64_t pts, int64_t dts, bool key, const Bytes& payload,
                  Bytes& out) {
        vorla_packet p{};
        p.track_id = track;
        p.pts = pts;
        p.dts = dts;
        p.keyframe = key;
        p.data = const_cast<uint8_t*>(payload.data());
        p.len = payload.size();
        // The sentinel points at itself, which gives a non-null address no call could return.
        // Together with len 77, it shows whether a failing push wrote to either out-parameter.
        uint8_t* sentinel = reinterpret_cast<uint8_t*>(&sentinel);
        uint8_t* o = sentinel;
        size_t len = 77;
        uint32_t s = vorla_flv_muxer_push_packet(h, &p, &o, &len);
        if (s == 0) {
            out.assign(o, o + len);
            vorla_buffer_free(o, len);
        } else {
            EXPECT_EQ(o, sentinel);
            EXPECT_EQ(len, 77u);
        }
        return s;
    }
};

const Bytes kAvcC = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x1F, 1, 0, 2, 0x68, 0xEE};
const Bytes kAsc = {0x12, 0x10};

// Only the flags byte changes across the four audio/video combinations. Each header is 13 bytes: 9
// for the file header and 4 for the zero PreviousTagSize.
TEST(FlvMuxer, HeaderBytes) {
    struct Case {
        uint8_t audio, video;
        const char* hex;
    } cases[] = {{1, 1, "464c56010500000009" "00000000"},
                 {1, 0, "464c56010400000009" "00000000"},
                 {0, 1, "464c56010100000009" "00000000"},
                 {0, 0, "464c56010000000009" "00000000"}};
    for (auto c : cases) {
        Mux m;
        EXPECT_EQ(vt::hex(m.header(c.audio, c.video)), c.hex);
    }
}

// Codecs the FLV muxer does not take, or that sit on the wrong kind of track, return 9, while an
// unknown codec value returns 1.
TEST(FlvMuxer, TracksAndStatuses) {
    Mux m;
    EXPECT_EQ(m.add_video(VORLA_CODEC_HEVC, {}), 9u);
    EXPECT_EQ(m.add_audio(VORLA_CODEC_OPUS, {}), 9u);
    EXPECT_EQ(m.add_audio(VORLA_CODEC_H264, {}), 9u);
    EXPECT_EQ(m.add_video(VORLA_CODEC_AAC, {}), 9u);
    EXPECT_EQ(m.add_video(100, {}), 1u);
    Bytes out;
    EXPECT_EQ(m.push(0, 0, 0, true, {1}, out), 10u);  // no header, but no track either
    m.header();
    // Status 10 is also what the contract table expects for push_unknown_track. After the header,
    // tracks 0 and 1 still fail because no track exists yet.
    EXPECT_EQ(m.push(0, 0, 0, true, {1}, out), 10u);
    EXPECT_EQ(m.push(1, 0, 0, true, {1}, out), 10u);
    // The video track is track 0 and the audio track is track 1, so after these adds track 2 is
    // still unknown.
    ASSERT_EQ(m.add_video(VORLA_CODEC_H264, kAvcC), 0u);
    ASSERT_EQ(m.add_audio(VORLA_CODEC_AAC, kAsc), 0u);
    EXPECT_EQ(m.push(2, 0, 0, true, {1}, out), 10u);
    EXPECT_EQ(m.push(0, 0, 0, true, {1}, out), 0u);
}

TEST(FlvMuxer, PacketBeforeHeaderLeavesTheSequenceHeaderDue) {
    Mux m;
    ASSERT_EQ(m.add_video(VORLA_CODEC_H264, kAvcC), 0u);
    Bytes out;
    // Pushing before the header fails with 5, the status the contract table lists as
    // push_before_header, and hands nothing out.
    EXPECT_EQ(m.push(0, 40, 40, true, {9, 9}, out), 5u);
    m.header();
    ASSERT_EQ(m.push(0, 40, 40, true, {9, 9}, out), 0u);
    // The first successful push writes the AVC sequence header (packet type 0, carrying the
    // config) ahead of the frame (packet type 1). Both tags use the frame's timestamp.
    Bytes seq = tag(9, 40, cat({{0x17, 0, 0, 0, 0}, kAvcC}));
    Bytes frame = tag(9, 40, {0x17, 1, 0, 0, 0, 9, 9});
    EXPECT_EQ(vt::hex(out), vt::hex(cat({seq, frame})));
    // For this non-key frame the tag timestamp is dts 40, and the composition time is pts − dts =
    // 80 − 40 = 40. The sequence header is not repeated.
    ASSERT_EQ(m.push(0, 80, 40, false, {7}, out), 0u);
    EXPECT_EQ(vt::hex(out), vt::hex(tag(9, 40, {0x27, 1, 0, 0, 40, 7})));
}

// A frame whose tag body would pass 0xFFFFFF bytes fails with nothing handed
// out, and its track's sequence header is still written with the next one.
TEST(FlvMuxer, FailedPushKeepsTheSequenceHeaderDue) {
    // The 24-bit size field caps a tag body at 0xFFFFFF bytes. A video body adds 5 bytes before
    // the payload: frame/codec byte, packet type and 3 composition-time bytes. An AAC body adds 2.
    struct Case {
        const char* name;
        uint32_t track;
        size_t prefix;  // bytes the frame tag adds before the payload
    } cases[] = {{"video", 0, 5}, {"aac", 1, 2}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        Mux m;
        ASSERT_EQ(m.add_video(VORLA_CODEC_H264, kAvcC), 0u);
        ASSERT_EQ(m.add_audio(VORLA_CODEC_AAC, kAsc), 0u);
        m.header();
        Bytes out;
        // One byte over the cap fails. The next push, exactly at the cap, must still write the
        // sequence header, and demuxing it gives back the config and the full payload.
        EXPECT_EQ(m.push(c.track, 0, 0, true, Bytes(0xFFFFFF - c.prefix + 1, 0), out), 5u);
        ASSERT_EQ(m.push(c.track, 0, 0, true, Bytes(0xFFFFFF - c.prefix, 0), out), 0u);
        auto back = demux_whole(cat({m.header(), out}));
        ASSERT_EQ(back.packets.size(), 1u);
        EXPECT_EQ(back.packets[0].payload.size(), 0xFFFFFF - c.prefix);
        ASSERT_EQ(back.streams.size(), 1u);
        EXPECT_EQ(back.streams[0].config, c.track == 0 ? kAvcC : kAsc);
    }
}

// Each case pushes a plain keyframe first, so the checked push writes only its frame tag. The
// timestamp is dts cut to 32 bits, with negative or wider values becoming 0. The composition time
// is pts − dts clamped to the signed 24-bit range. Example: pts 8388648 with dts 16777256 gives
// timestamp bytes 000028 and 01, a CT of −8388608, and a demuxed pts of 16777256 − 8388608 =
// 8388648.
TEST(FlvMuxer, TimestampsAndCompositionTime) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* name;
        int64_t pts, dts;
        const char* timestamp;  // the four timestamp bytes, hex
        const char* ct;         // CompositionTime, hex
        int64_t pts_back;
    } cases[] = {
        {"plain", 120, 40, "00002800", "000050", 120},
        {"one tick below", 39, 40, "00002800", "ffffff", 39},
        {"extended byte", 0x12345678, 0x12345678, "34567812", "000000", 0x12345678},
        {"largest positive", 40 + 8388607, 40, "00002800", "7fffff", 40 + 8388607},
        {"clamped above, not wrapped", 40 + 8388608, 40, "00002800", "7fffff", 40 + 8388607},
        {"clamped far above", kMax, 40, "00002800", "7fffff", 40 + 8388607},
        {"most negative", 8388608 + 40, 40 + 2 * 8388608, "00002801", "800000", 8388648},
        {"clamped below, not wrapped", 0, 8388649, "80002900", "800000", 41},
        {"negative dts gives 0", -5, -10, "00000000", "000005", 5},
        {"dts above 32 bits gives 0", 0x100000000LL, 0x100000000LL, "00000000", "000000", 0},
        {"difference saturates", kMax, kMin, "00000000", "7fffff", 8388607},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mux m;
        ASSERT_EQ(m.add_video(VORLA_CODEC_H264, kAvcC), 0u);
        Bytes head = m.header();
        Bytes first, out;
        ASSERT_EQ(m.push(0, 0, 0, true, {1}, first), 0u);
        ASSERT_EQ(m.push(0, c.pts, c.dts, false, {2}, out), 0u);
        // 11 bytes of tag header, a 6-byte body (5-byte prefix plus one payload byte) and the
        // 4-byte PreviousTagSize.
        ASSERT_EQ(out.size(), 11u + 6 + 4);
        // The timestamp starts after the type byte and the 3 size bytes. The composition time
        // starts at 11 + 2, after the frame/codec byte and the packet type.
        EXPECT_EQ(vt::hex(out.data() + 4, 4), c.timestamp);
        EXPECT_EQ(vt::hex(out.data() + 13, 3), c.ct);
        auto back = demux_whole(cat({head, first, out}));
        ASSERT_EQ(back.packets.size(), 2u);
        EXPECT_EQ(back.packets[1].pts, c.pts_back);
    }
}

// MP3 has no config, so each push is one tag whose body is the single sound-format byte followed
// by the payload.
TEST(FlvMuxer, AudioTags) {
    Mux m;
    ASSERT_EQ(m.add_audio(VORLA_CODEC_MP3, {}), 0u);
    m.header();
    Bytes out;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(m.push(1, 26 * i, 26 * i, true, {0xFF, 0xFB}, out), 0u);
        EXPECT_EQ(vt::hex(out), vt::hex(tag(8, uint32_t(26 * i), {0x2F, 0xFF, 0xFB})));
    }
    // Replacing the track with AAC: a sequence header first, then frames.
    ASSERT_EQ(m.add_audio(VORLA_CODEC_AAC, kAsc), 0u);
    ASSERT_EQ(m.push(1, 60, 60, true, {5}, out), 0u);
    EXPECT_EQ(vt::hex(out), vt::hex(cat({tag(8, 60, {0xAF, 0, 0x12, 0x10}), tag(8, 60, {0xAF, 1, 5})})));
    ASSERT_EQ(m.push(1, 80, 80, true, {6}, out), 0u);
    EXPECT_EQ(vt::hex(out), vt::hex(tag(8, 80, {0xAF, 1, 6})));
    // A new AAC config makes the sequence header due again. The result is 37 bytes: a 19-byte
    // sequence-header tag (11 + 4 body + 4) and an 18-byte frame tag (11 + 3 + 4).
    ASSERT_EQ(m.add_audio(VORLA_CODEC_AAC, {0x11, 0x90}), 0u);
    ASSERT_EQ(m.push(1, 100, 100, true, {7}, out), 0u);
    EXPECT_EQ(out.size(), 2u * 15 + 4 + 3);
}

// In key, composition time 0x28 at timestamp 0 gives pts 40. In inter, 0xFFFFFF is −1 at timestamp
// 40, giving pts 39. Sequence headers add or fill a stream but produce no packet.
TEST(FlvDemuxer, TagWalkCases) {
    const Bytes h = file_header();
    const Bytes avc_seq = tag(9, 0, cat({{0x17, 0, 0, 0, 0}, kAvcC}));
    const Bytes key = tag(9, 0, {0x17, 1, 0, 0, 0x28, 0xAA});
    const Bytes inter = tag(9, 40, {0x27, 1, 0xFF, 0xFF, 0xFF, 0xBB});
    const Bytes aac_seq = tag(8, 0, {0xAF, 0, 0x12, 0x10});
    const Bytes aac = tag(8, 23, {0xAF, 1, 0xCC});
    const Bytes mp3 = tag(8, 26, {0x2F, 0xFF, 0xFB});
    struct Case {
        const char* name;
        Bytes input;
        std::vector<std::pair<uint32_t, int64_t>> packets;  // track, pts
        std::vector<std::pair<uint32_t, Bytes>> streams;    // codec, config
    } cases[] = {
        {"video and audio", cat({h, avc_seq, aac_seq, key, aac, inter}), {{0, 40}, {1, 23}, {0, 39}},
         {{VORLA_CODEC_H264, kAvcC}, {VORLA_CODEC_AAC, kAsc}}},
        {"empty after header", h, {}, {}},
        {"script tags skipped", cat({h, tag(18, 0, {2, 0, 10}), mp3}), {{1, 26}}, {{VORLA_CODEC_MP3, {}}}},
        {"data offset above 9", cat({file_header(20), mp3}), {{1, 26}}, {{VORLA_CODEC_MP3, {}}}},
        {"not FLV", cat({Bytes{'F', 'L', 'X', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}, mp3}), {}, {}},
        {"filter bit stops the reader", cat({h, mp3, tag(0x28, 0, {0x2F, 1}), mp3}), {{1, 26}}, {{VORLA_CODEC_MP3, {}}}},
        {"aac before its sequence header", cat({h, aac}), {{1, 23}}, {{VORLA_CODEC_AAC, {}}}},
        {"second avc sequence header keeps the first", cat({h, avc_seq, tag(9, 0, {0x17, 0, 0, 0, 0, 1, 2}), key}), {{0, 40}}, {{VORLA_CODEC_H264, kAvcC}}},
        {"other video codec skipped", cat({h, tag(9, 0, {0x1C, 1, 0, 0, 0, 1}), key}), {{0, 40}}, {{VORLA_CODEC_H264, {}}}},
        {"end of sequence skipped", cat({h, key, tag(9, 80, {0x17, 2, 0, 0, 0})}), {{0, 40}}, {{VORLA_CODEC_H264, {}}}},
        {"short bodies skipped", cat({h, tag(9, 0, {0x17, 1, 0, 0}), tag(8, 0, {}), tag(8, 0, {0xAF}), tag(8, 0, {0xAF, 5, 1}), tag(8, 0, {0x6F, 1})}), {}, {}},
        {"extended timestamp", cat({h, tag(8, 0x01020304, {0x2F, 1})}), {{1, 0x01020304}}, {{VORLA_CODEC_MP3, {}}}},
        {"tag waits for its PreviousTagSize", cat({h, tag(8, 26, {0x2F, 1}, false)}), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must give the same packets and streams however vt::chunkings splits the
        // input.
        for (const auto& chunking : vt::chunkings()) {
            auto d = demux(c.input, chunking.sizes(c.input.size()));
            ASSERT_EQ(d.packets.size(), c.packets.size()) << chunking.name;
            for (size_t i = 0; i < d.packets.size(); ++i) {
                EXPECT_EQ(d.packets[i].track, c.packets[i].first);
                EXPECT_EQ(d.packets[i].pts, c.packets[i].second);
            }
            ASSERT_EQ(d.streams.size(), c.streams.size()) << chunking.name;
            for (size_t i = 0; i < d.streams.size(); ++i) {
                EXPECT_EQ(d.streams[i].codec, c.streams[i].first);
                EXPECT_EQ(d.streams[i].config, c.streams[i].second);
                // Only H264 streams are video, and the video stream is always track 0 while audio
                // is track 1.
                EXPECT_EQ(d.streams[i].video, d.streams[i].codec == VORLA_CODEC_H264);
                EXPECT_EQ(d.streams[i].track, d.streams[i].video ? 0u : 1u);
            }
        }
    }
}

// The demuxed payload drops the 5-byte video prefix. The second packet's pts is 40 + (−1) = 39.
TEST(FlvDemuxer, PacketFields) {
    Bytes input = cat({file_header(), tag(9, 0, {0x17, 1, 0, 0, 0x28, 0xAA, 0xAB}),
                       tag(9, 40, {0x27, 1, 0xFF, 0xFF, 0xFF, 0xBB})});
    auto d = demux_whole(input);
    ASSERT_EQ(d.packets.size(), 2u);
    EXPECT_EQ(d.packets[0].payload, (Bytes{0xAA, 0xAB}));
    EXPECT_EQ(d.packets[0].dts, 0);
    EXPECT_TRUE(d.packets[0].keyframe);
    EXPECT_EQ(d.packets[1].dts, 40);
    EXPECT_EQ(d.packets[1].pts, 39);
    EXPECT_FALSE(d.packets[1].keyframe);

    // The tag is complete only with the PreviousTagSize after it.
    vorla_flv_demuxer* h = vorla_flv_demuxer_create();
    vorla_packet p{};
    // has starts at 1, so the check proves the poll wrote 0 rather than leaving the value alone.
    uint8_t has = 1;
    EXPECT_EQ(vorla_flv_demuxer_poll_packet(h, &p, &has), 0u);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(vorla_flv_demuxer_stream_count(h), 0u);
    Bytes one = cat({file_header(), tag(8, 5, {0x2F, 1, 2})});
    // Everything but the last PreviousTagSize byte is pushed, and the tag must not come out yet.
    ASSERT_EQ(vorla_flv_demuxer_push_bytes(h, one.data(), one.size() - 1), 0u);
    EXPECT_EQ(vorla_flv_demuxer_poll_packet(h, &p, &has), 0u);
    EXPECT_EQ(has, 0);
    ASSERT_EQ(vorla_flv_demuxer_push_bytes(h, one.data() + one.size() - 1, 1), 0u);
    EXPECT_EQ(vorla_flv_demuxer_poll_packet(h, &p, &has), 0u);
    ASSERT_EQ(has, 1);
    EXPECT_EQ(p.len, 2u);
    EXPECT_EQ(p.pts, 5);
    vorla_packet_free(&p);
    vorla_flv_demuxer_close(h);
}

// ffmpeg's own FLV files: our packets, timestamps, key flags and codec
// configurations are ffprobe's, however the bytes are split; written back
// through our muxer they make a file that ffprobe reads without a word, with
// the same packets, and that ffmpeg decodes.
struct FfmpegCase {
    const char* name;
    const char* audio;  // ffmpeg audio encoder
    uint32_t audio_codec;
};

// Lets gtest print the case by its name instead of as raw bytes.
void PrintTo(const FfmpegCase& c, std::ostream* os) { *os << c.name; }

class FlvAgainstFfmpeg : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(FlvAgainstFfmpeg, PacketsRemuxAndDecode) {
    const auto& c = GetParam();
    std::string ffmpeg = vt::require_tool("ffmpeg");
    std::string ffprobe = vt::require_tool("ffprobe");
    vt::TempDir dir;
    std::string src = dir.path("in.flv");
    // With -bf 2 the stream has B-frames, so pts and dts differ and composition times get
    // exercised. -g 12 gives several keyframes in 1.5 s. make_fixture reuses the file across runs
    // while the recipe stays the same.
    vt::make_fixture(ffmpeg + " -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                     "sine=frequency=500:sample_rate=44100 -t 1.5 -c:v libx264 -bf 2 -g 12 -c:a " +
                         c.audio + " -b:a 64k -f flv " + src,
                     src);
    Bytes input = vt::read_file(src);
    auto probe = vt::ffprobe_packets(src);
    auto streams = vt::ffprobe_streams(src);
    auto extradata = vt::ffprobe_extradata(src);
    ASSERT_EQ(streams.size(), 2u);
    // Requiring more than 40 packets makes sure the file has real content to compare.
    ASSERT_GT(probe.size(), 40u);

    auto ours = demux_whole(input);
    ASSERT_EQ(ours.packets.size(), probe.size());
    for (size_t i = 0; i < probe.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& pp = probe[i];
        // ffprobe numbers streams by its own index, so the codec type decides which of our tracks
        // (0 video, 1 audio) the packet must be on.
        bool video = streams[size_t(pp.stream_index)]["codec_type"] == "video";
        EXPECT_EQ(ours.packets[i].track, video ? 0u : 1u);
        EXPECT_EQ(ours.packets[i].pts, pp.pts);
        EXPECT_EQ(ours.packets[i].dts, pp.dts);
        EXPECT_EQ(ours.packets[i].keyframe, pp.keyframe);
        EXPECT_EQ(ours.packets[i].payload.size(), pp.size);
        EXPECT_EQ(vt::md5_hex(ours.packets[i].payload), pp.hash);
    }
    ASSERT_EQ(ours.streams.size(), 2u);
    for (const auto& s : ours.streams) {
        size_t index = 0;
        // Our stream order need not match ffprobe's, so this looks up the ffprobe stream of the
        // same kind to compare extradata with.
        while (index < streams.size() && (streams[index]["codec_type"] == "video") != s.video)
            ++index;
        ASSERT_LT(index, streams.size());
        EXPECT_EQ(s.codec, s.video ? uint32_t(VORLA_CODEC_H264) : c.audio_codec);
        EXPECT_EQ(s.config, extradata[index]);
    }

    for (const auto& chunking : vt::chunkings()) {
        auto again = demux(input, chunking.sizes(input.size()));
        ASSERT_EQ(again.packets.size(), ours.packets.size()) << chunking.name;
        for (size_t i = 0; i < again.packets.size(); ++i) {
            ASSERT_EQ(again.packets[i].payload, ours.packets[i].payload) << chunking.name << i;
            ASSERT_EQ(again.packets[i].pts, ours.packets[i].pts) << chunking.name << i;
        }
    }

    // Adds the tracks in our demuxed order, writes the header, and appends each pushed packet's
    // tags to make a whole file.
    Mux m;
    for (const auto& s : ours.streams)
        ASSERT_EQ(s.video ? m.add_video(s.codec, s.config) : m.add_audio(s.codec, s.config), 0u);
    Bytes written = m.header();
    for (const auto& p : ours.packets) {
        Bytes out;
        ASSERT_EQ(m.push(p.track, p.pts, p.dts, p.keyframe, p.payload, out), 0u);
        written.insert(written.end(), out.begin(), out.end());
    }
    std::string path = dir.path("ours.flv");
    vt::write_file(path, written);
    std::string out, err;
    // At -v warning, any warning ffprobe has about the file lands in err, which must stay empty.
    EXPECT_EQ(vt::fixture_run(ffprobe + " -v warning -show_packets -show_data_hash MD5 " + path, {path}, &out, &err), 0);
    EXPECT_EQ(err, "");
    auto reprobe = vt::parse_probe_packets(out);
    ASSERT_EQ(reprobe.size(), probe.size());
    for (size_t i = 0; i < probe.size(); ++i) {
        EXPECT_EQ(reprobe[i].pts, probe[i].pts) << i;
        EXPECT_EQ(reprobe[i].dts, probe[i].dts) << i;
        EXPECT_EQ(reprobe[i].hash, probe[i].hash) << i;
        EXPECT_EQ(reprobe[i].keyframe, probe[i].keyframe) << i;
    }
    EXPECT_EQ(vt::fixture_run(ffmpeg + " -v error -i " + path + " -f null -", {path}, &out, &err), 0);
    EXPECT_EQ(err, "");
    // And our reader reads our file as it read ffmpeg's.
    auto back = demux_whole(written);
    ASSERT_EQ(back.packets.size(), ours.packets.size());
    for (size_t i = 0; i < back.packets.size(); ++i)
        EXPECT_EQ(back.packets[i].payload, ours.packets[i].payload) << i;
}

// The third argument names each instance after its case, for example h264_aac.
INSTANTIATE_TEST_SUITE_P(Files, FlvAgainstFfmpeg,
                         ::testing::Values(FfmpegCase{"h264_aac", "aac", VORLA_CODEC_AAC},
                                           FfmpegCase{"h264_mp3", "libmp3lame", VORLA_CODEC_MP3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// After vt::inject_fault the next add must fail with 7. The poisoned rows below then expect 8 from
// later calls on the same handle.
Mux& poison(Mux& m) {
    vt::inject_fault();
    EXPECT_EQ(m.add_audio(VORLA_CODEC_AAC, {}), 7u);
    return m;
}

// Either out-parameter can be passed as null. A successful header is 13 bytes and is freed here,
// and a failure must leave the out-pointer unchanged.
uint32_t header_status(vorla_flv_muxer* h, bool out_ptr, bool len_ptr) {
    uint8_t* sentinel = reinterpret_cast<uint8_t*>(&sentinel);
    uint8_t* o = sentinel;
    size_t l = 77;
    uint32_t s = vorla_flv_muxer_write_header(h, 1, 1, out_ptr ? &o : nullptr, len_ptr ? &l : nullptr);
    if (s == 0) {
        EXPECT_EQ(l, 13u);
        vorla_buffer_free(o, l);
    } else {
        EXPECT_EQ(o, sentinel);
    }
    return s;
}

// A packet whose data pointer is null but whose length is 3.
uint32_t push_bad_bytes(Mux& m) {
    vorla_packet p{};
    p.len = 3;
    uint8_t* o;
    size_t l;
    return vorla_flv_muxer_push_packet(m.h, &p, &o, &l);
}

// A config with a null pointer but a length of 2. The audio config is AAC, and the video config
// keeps its zero-initialised codec.
uint32_t add_bad_config(Mux& m, bool video) {
    vorla_video_track_config v{};
    vorla_audio_track_config a{};
    a.codec = VORLA_CODEC_AAC;
    v.codec_config_len = a.codec_config_len = 2;
    return video ? vorla_flv_muxer_add_video_track(m.h, &v) : vorla_flv_muxer_add_audio_track(m.h, &a);
}

}  // namespace

// Each row names the handle, the state it is put in, the call, a lambda making that call, and the
// status the lambda must return. The null close row returns 0 itself, so it only checks that
// closing null returns.
VORLA_HANDLE_CONTRACT(flv_muxer) {
    return {
        {"flv_muxer", "null", "add_audio", [] { vorla_audio_track_config c{}; return vorla_flv_muxer_add_audio_track(nullptr, &c); }, 1},
        {"flv_muxer", "fresh", "add_audio_null_config", [] { Mux m; return vorla_flv_muxer_add_audio_track(m.h, nullptr); }, 1},
        {"flv_muxer", "fresh", "add_video_null_config", [] { Mux m; return vorla_flv_muxer_add_video_track(m.h, nullptr); }, 1},
        {"flv_muxer", "fresh", "add_audio_null_nonzero", [] { Mux m; return add_bad_config(m, false); }, 1},
        {"flv_muxer", "fresh", "add_video_null_nonzero", [] { Mux m; return add_bad_config(m, true); }, 1},
        {"flv_muxer", "fresh", "header_null_out", [] { Mux m; return header_status(m.h, false, true); }, 1},
        {"flv_muxer", "fresh", "header_null_len", [] { Mux m; return header_status(m.h, true, false); }, 1},
        {"flv_muxer", "fresh", "header", [] { Mux m; return header_status(m.h, true, true); }, 0},
        {"flv_muxer", "fresh", "push_null_packet", [] { Mux m; uint8_t* o; size_t l; return vorla_flv_muxer_push_packet(m.h, nullptr, &o, &l); }, 1},
        {"flv_muxer", "fresh", "push_null_out", [] { Mux m; vorla_packet p{}; size_t l; return vorla_flv_muxer_push_packet(m.h, &p, nullptr, &l); }, 1},
        {"flv_muxer", "fresh", "push_null_nonzero", [] { Mux m; return push_bad_bytes(m); }, 1},
        {"flv_muxer", "fresh_with_video", "push_before_header", [] { Mux m; m.add_video(VORLA_CODEC_H264, kAvcC); Bytes o; return m.push(0, 0, 0, true, {1}, o); }, 5},
        {"flv_muxer", "after_header", "push_unknown_track", [] { Mux m; m.header(); Bytes o; return m.push(1, 0, 0, true, {1}, o); }, 10},
        {"flv_muxer", "poisoned", "add_audio", [] { Mux m; poison(m); return m.add_audio(VORLA_CODEC_AAC, {}); }, 8},
        {"flv_muxer", "poisoned", "add_audio_null_nonzero", [] { Mux m; poison(m); return add_bad_config(m, false); }, 8},
        {"flv_muxer", "poisoned", "header", [] { Mux m; poison(m); return header_status(m.h, true, true); }, 8},
        {"flv_muxer", "poisoned", "push", [] { Mux m; poison(m); return push_bad_bytes(m); }, 8},
        {"flv_muxer", "null", "close", [] { vorla_flv_muxer_close(nullptr); return 0u; }, 0},
    };
}
