// MP3 frames: header rules of the reader and the writer, the handles'
// statuses, and agreement with lame, ffprobe, ffmpeg and mpg123 on files
// made at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixture_cache.h"
#include "support/fault_hook.h"
#include "support/gst_buffers.h"
#include "support/handle_contract.h"
#include "support/stream_reader.h"
#include "support/tools.h"
#include "mp3/mp3.h"
#include "vorla/vorla.h"

namespace {

using vt::Bytes;

// One demuxed frame: the body without its four-byte header, with pts and duration in samples at
// the stream rate.
struct Frame {
    Bytes body;
    int64_t pts;
    int64_t duration;
};

// Pushes `input` in the given chunk sizes, polling after every push.
std::vector<Frame> demux(const Bytes& input, const std::vector<size_t>& chunks,
                         vt::DemuxStream* info = nullptr) {
    // drain_frames pushes each chunk and polls after it, so the same input can be split any way
    // and must give the same frames.
    vt::DemuxResult r = vt::drain_frames(vt::mp3_reader(), input, chunks);
    std::vector<Frame> frames;
    for (const auto& p : r.packets) frames.push_back({p.data, p.pts, p.duration});
    // info is written only when a stream appeared; otherwise the caller's value stays as it was.
    if (info && !r.streams.empty()) *info = r.streams[0];
    return frames;
}

std::vector<Frame> demux_whole(const Bytes& input, vt::DemuxStream* info = nullptr) {
    return demux(input, {input.size()}, info);
}

vorla_mp3_muxer* make_muxer(uint32_t version, uint16_t kbps, uint32_t rate, uint32_t mode) {
    vorla_mp3_muxer_config c{version, kbps, rate, mode};
    // Returns null for any refused combination, which the header-case test relies on.
    return vorla_mp3_muxer_create(&c);
}

// Writes one frame; the block is returned in `frame`.
uint32_t write(vorla_mp3_muxer* m, const Bytes& body, bool padded, Bytes& frame) {
    uint8_t* out = nullptr;
    size_t len = 0;
    // An empty body goes in as a null pointer with length 0, the case the contract rows below
    // expect to answer 4.
    uint32_t s = vorla_mp3_muxer_write_frame(m, body.empty() ? nullptr : body.data(), body.size(),
                                             padded, &out, &len);
    if (s == 0) {
        frame.assign(out, out + len);
        vorla_buffer_free(out, len);
    } else {
        // A failed write must leave the out parameters as they were set above.
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(len, 0u);
    }
    return s;
}

// One whole frame of the given header, body filled with `fill`.
Bytes frame_of(uint32_t version, uint16_t kbps, uint32_t rate, uint32_t mode, bool padded,
               uint8_t fill = 0x11) {
    vorla_mp3_muxer* m = make_muxer(version, kbps, rate, mode);
    EXPECT_NE(m, nullptr);
    // Layer III frame length is 144000*kbps/rate bytes for MPEG-1 (version 0) and 72000*kbps/rate
    // for MPEG-2 and 2.5, plus one when padded; the body is that less the four header bytes. For
    // 128 kbps at 44100 Hz: 18432000/44100 = 417, so the body is 413, or 414 padded.
    uint64_t k = version == 0 ? 144000 : 72000;
    size_t body = size_t(k * kbps / rate) + (padded ? 1 : 0) - 4;
    Bytes frame;
    EXPECT_EQ(write(m, Bytes(body, fill), padded, frame), 0u);
    vorla_mp3_muxer_close(m);
    return frame;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Mp3Muxer, CreateAndHeaderCases) {
    struct Case {
        const char* name;
        uint32_t version;
        uint16_t kbps;
        uint32_t rate;
        uint32_t mode;
        bool ok;
        size_t frame_length;  // unpadded
        const char* header;   // unpadded
    } cases[] = {
        {"mpeg1 128k 44.1k joint", 0, 128, 44100, 1, true, 417, "fffb9044"},
        {"mpeg1 128k 44.1k stereo", 0, 128, 44100, 0, true, 417, "fffb9004"},
        {"mpeg2 64k 22.05k mono", 1, 64, 22050, 3, true, 208, "fff380c4"},
        {"mpeg2.5 8k 8k stereo", 2, 8, 8000, 0, true, 72, "ffe31804"},
        {"mpeg1 320k 32k dual", 0, 320, 32000, 2, true, 1440, "fffbe884"},
        {"mpeg1 8k refused", 0, 8, 44100, 0, false, 0, ""},
        {"mpeg2 44.1k refused", 1, 64, 44100, 0, false, 0, ""},
        {"mpeg2 320k refused", 1, 320, 22050, 0, false, 0, ""},
        {"version 3 refused", 3, 128, 44100, 0, false, 0, ""},
        {"version 256 refused, not truncated", 256, 128, 44100, 0, false, 0, ""},
        {"channel mode 4 refused", 0, 128, 44100, 4, false, 0, ""},
        {"channel mode 257 refused, not truncated", 0, 128, 44100, 257, false, 0, ""},
    };
    // For each accepted configuration the unpadded frame must have the listed length and header
    // bytes, with the body starting right after the header.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorla_mp3_muxer* m = make_muxer(c.version, c.kbps, c.rate, c.mode);
        // Version 256 and mode 257 are refused, so the fields are range-checked whole rather than
        // cut to a byte, where 256 would read as 0 and 257 as 1.
        ASSERT_EQ(m != nullptr, c.ok);
        if (!m) continue;
        Bytes frame;
        ASSERT_EQ(write(m, Bytes(c.frame_length - 4, 0x5A), false, frame), 0u);
        ASSERT_EQ(frame.size(), c.frame_length);
        EXPECT_EQ(vt::hex(frame.data(), 4), c.header);
        EXPECT_EQ(frame[4], 0x5A);
        // The padded frame is one byte longer, with the padding bit set.
        EXPECT_EQ(write(m, Bytes(c.frame_length - 4, 0x5A), true, frame), 4u);
        ASSERT_EQ(write(m, Bytes(c.frame_length - 3, 0x5A), true, frame), 0u);
        // Bit 0x02 of the third header byte is the padding bit.
        EXPECT_EQ(frame[2] & 2, 2);
        vorla_mp3_muxer_close(m);
    }
    EXPECT_EQ(vorla_mp3_muxer_create(nullptr), nullptr);
}

TEST(Mp3Muxer, WrongBodyLengthWritesNothing) {
    vorla_mp3_muxer* m = make_muxer(0, 128, 44100, 1);
    Bytes frame;
    EXPECT_EQ(write(m, {}, false, frame), 4u);
    // For 128 kbps at 44100 Hz unpadded, 413 is the only accepted body length: 0, 412 and 414 all
    // give 4.
    EXPECT_EQ(write(m, Bytes(412, 0), false, frame), 4u);
    EXPECT_EQ(write(m, Bytes(414, 0), false, frame), 4u);
    // Two frames from two calls: nothing is kept between them.
    ASSERT_EQ(write(m, Bytes(413, 1), false, frame), 0u);
    EXPECT_EQ(frame.size(), 417u);
    ASSERT_EQ(write(m, Bytes(413, 2), false, frame), 0u);
    EXPECT_EQ(frame.size(), 417u);
    // The body byte comes from the second call, not the first.
    EXPECT_EQ(frame[4], 2);
    vorla_mp3_muxer_close(m);
}

// An ID3v2 tag header: "ID3", version, revision, flags, syncsafe size.
Bytes id3_header(uint32_t size, uint8_t version = 4, uint8_t flags = 0) {
    // Syncsafe: seven bits per byte, top bit clear; 0x204081 becomes 01 01 01 01.
    return {'I', 'D', '3', version, 0, flags, uint8_t(size >> 21 & 0x7F), uint8_t(size >> 14 & 0x7F),
            uint8_t(size >> 7 & 0x7F), uint8_t(size & 0x7F)};
}

TEST(Mp3Demuxer, FramingCases) {
    Bytes f44 = frame_of(0, 128, 44100, 0, false);
    Bytes f44p = frame_of(0, 128, 44100, 0, true);
    Bytes crc = f44;
    crc[1] &= 0xFE;  // protection bit 0: two CRC bytes follow the header
    Bytes layer2 = f44;
    // Layer field set to 10, Layer II.
    layer2[1] = uint8_t((layer2[1] & ~0x06) | 0x04);
    Bytes reserved_version = f44;
    // Version field 01, the reserved value.
    reserved_version[1] = uint8_t((reserved_version[1] & ~0x18) | 0x08);
    Bytes free_format = f44;
    // Bitrate index 0, free format.
    free_format[2] &= 0x0F;
    Bytes bitrate15 = f44;
    // Bitrate index 15, which has no bitrate.
    bitrate15[2] |= 0xF0;
    Bytes rate3 = f44;
    // Sample-rate index 3, reserved.
    rate3[2] |= 0x0C;
    // A v2.4 tag declaring size 10: the 10-byte header then ten zero bytes, 20 bytes in all.
    const Bytes id3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes frame_inside = cat({f44, Bytes(7, 0)});  // a whole frame as tag data
    Bytes bad_size = id3_header(20);
    bad_size[8] |= 0x80;
    // A footer is the header with "3DI" in place of "ID3"; the 0x10 flag declares it, adding ten
    // bytes past the declared size.
    Bytes footer = {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 20};

    // bodies and pts list the expected frames in order; empty lists mean nothing may come out.
    struct Case {
        const char* name;
        Bytes input;
        std::vector<size_t> bodies;
        std::vector<int64_t> pts;
    } cases[] = {
        {"three frames", cat({f44, f44p, f44}), {413, 414, 413}, {0, 1152, 2304}},
        {"three bytes", Bytes(f44.begin(), f44.begin() + 3), {}, {}},
        {"frame less one byte", Bytes(f44.begin(), f44.end() - 1), {}, {}},
        {"crc skipped", crc, {411}, {0}},
        {"id3 tag at the start passed over", cat({id3, f44, f44}), {413, 413}, {0, 1152}},
        {"garbage blocks what follows", cat({Bytes{0x00}, f44}), {}, {}},
        {"layer II blocks", cat({layer2, f44}), {}, {}},
        {"reserved version blocks", cat({reserved_version, f44}), {}, {}},
        {"free format blocks", cat({free_format, f44}), {}, {}},
        {"bitrate 15 blocks", cat({bitrate15, f44}), {}, {}},
        {"rate field 3 blocks", cat({rate3, f44}), {}, {}},
        {"frame then garbage then frame", cat({f44, Bytes{0xFF, 0x00, 0, 0}, f44}), {413}, {0}},
        {"mpeg2 frames count 576", cat({frame_of(1, 64, 22050, 3, false), frame_of(1, 64, 22050, 3, true)}), {204, 205}, {0, 576}},
        {"mpeg2.5", frame_of(2, 8, 8000, 0, false), {68}, {0}},
        // A tag at the very start is passed over by the size its header
        // declares, exactly: a frame header inside the tag is not read, one
        // byte more or less lands off the next frame. Anywhere else, or
        // malformed, a tag blocks.
        {"empty tag", cat({id3_header(0), f44, f44p}), {413, 414}, {0, 1152}},
        {"padded v2.3 tag", cat({id3_header(3000, 3), Bytes(3000, 0), f44, f44p}), {413, 414}, {0, 1152}},
        {"frame inside the tag is tag data",
         cat({id3_header(uint32_t(frame_inside.size())), frame_inside, f44p}), {414}, {0}},
        {"size across all four syncsafe bytes",
         cat({id3_header(0x204081), Bytes(0x204081, 0xFF), f44}), {413}, {0}},
        {"footer flag adds ten bytes", cat({id3_header(20, 4, 0x10), Bytes(20, 0), footer, f44}), {413}, {0}},
        {"tag one byte longer than declared blocks", cat({id3_header(19), Bytes(20, 0), f44}), {}, {}},
        {"tag one byte shorter than declared blocks", cat({id3_header(21), Bytes(20, 0), f44, f44}), {}, {}},
        {"size byte with its top bit blocks", cat({bad_size, Bytes(20, 0), f44}), {}, {}},
        {"version 0xFF blocks", cat({id3_header(20, 0xFF), Bytes(20, 0), f44}), {}, {}},
        {"tag after a frame blocks", cat({f44, id3_header(20), Bytes(20, 0), f44p}), {413}, {0}},
        {"second tag blocks", cat({id3_header(0), id3_header(0), f44}), {}, {}},
        {"ID then not 3 blocks", cat({Bytes{'I', 'D', '2', 4, 0, 0, 0, 0, 0, 0}, f44}), {}, {}},
        {"tag header cut short", Bytes{'I', 'D', '3', 4, 0, 0, 0}, {}, {}},
    };
    // Every case must come out the same under every chunking in vt::chunkings, so no rule may hang
    // on where a push ends.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& chunking : vt::chunkings()) {
            auto frames = demux(c.input, chunking.sizes(c.input.size()));
            // Frame pts advance by samples per frame: 1152 for MPEG-1 and 576 for MPEG-2 and 2.5.
            // Three MPEG-1 frames therefore land at 0, 1152 and 2304.
            ASSERT_EQ(frames.size(), c.bodies.size()) << chunking.name;
            for (size_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(frames[i].body.size(), c.bodies[i]) << chunking.name;
                EXPECT_EQ(frames[i].pts, c.pts[i]) << chunking.name;
            }
        }
    }
}

TEST(Mp3Demuxer, FirstFrameFixesTheStream) {
    // An MPEG-1 joint-stereo 44.1 kHz frame, then an MPEG-2 mono 22.05 kHz frame, then MPEG-1
    // again.
    Bytes input = cat({frame_of(0, 128, 44100, 1, false), frame_of(1, 64, 22050, 3, false),
                       frame_of(0, 128, 44100, 1, false)});
    vt::DemuxStream info;
    auto frames = demux_whole(input, &info);
    ASSERT_EQ(frames.size(), 3u);
    // The odd middle frame is still passed, with its own 576-sample duration, but the stream info
    // keeps what the first frame set.
    EXPECT_EQ(frames[1].pts, 1152);
    EXPECT_EQ(frames[1].duration, 576);
    EXPECT_EQ(frames[2].pts, 1152 + 576);
    EXPECT_EQ(info.codec, uint32_t(VORLA_CODEC_MP3));
    EXPECT_EQ(info.is_video, 0);
    EXPECT_EQ(info.track_id, 0u);
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.tb_num, 1u);
    EXPECT_EQ(info.tb_den, 44100u);
    EXPECT_TRUE(info.config.empty());

    // MPEG-2 mode 3 gives one channel and a 1/24000 time base.
    auto mono = demux_whole(frame_of(1, 64, 24000, 3, false), &info);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.tb_den, 24000u);
}

TEST(Mp3Demuxer, StreamAppearsWithTheFirstPolledFrame) {
    Bytes f = frame_of(0, 128, 44100, 0, false);
    vorla_mp3_demuxer* d = vorla_mp3_demuxer_create();
    // 200 of the frame's 417 bytes: not a whole frame, so the poll answers none and clears has.
    ASSERT_EQ(vorla_mp3_demuxer_push_bytes(d, f.data(), 200), 0u);
    vorla_packet p{};
    uint8_t has = 1;
    ASSERT_EQ(vorla_mp3_demuxer_poll_packet(d, &p, &has), 0u);
    EXPECT_EQ(has, 0);
    ASSERT_EQ(vorla_mp3_demuxer_push_bytes(d, f.data() + 200, f.size() - 200), 0u);
    // The rest of the first frame and then a second whole frame: two frames now wait.
    ASSERT_EQ(vorla_mp3_demuxer_push_bytes(d, f.data(), f.size()), 0u);
    // Whole frames pushed, none polled yet: still no stream.
    EXPECT_EQ(vorla_mp3_demuxer_stream_count(d), 0u);
    vorla_stream_info info{};
    // stream_at for a stream that does not exist yet answers 1.
    EXPECT_EQ(vorla_mp3_demuxer_stream_at(d, 0, &info), 1u);
    ASSERT_EQ(vorla_mp3_demuxer_poll_packet(d, &p, &has), 0u);
    ASSERT_EQ(has, 1);
    EXPECT_EQ(p.len, 413u);
    vorla_packet_free(&p);
    EXPECT_EQ(vorla_mp3_demuxer_stream_count(d), 1u);
    // The shared stream queries answer alike under both names.
    EXPECT_EQ(vorla_adts_demuxer_stream_count(reinterpret_cast<vorla_adts_demuxer*>(d)), 1u);
    vorla_mp3_demuxer_close(d);
}

// A bad front is found at the push as well as at the poll, so a host that
// never polls piles up nothing behind it.
TEST(Mp3Demuxer, BadFrontBlocksAtThePush) {
    // Drives the internal demuxer directly to see its input buffer and blocked flag.
    vorla::Mp3Demuxer mp3;
    vorla::mp3_demuxer_push_bytes(mp3, Bytes(64, 0x00));
    EXPECT_TRUE(mp3.blocked);
    // 1 MiB pushed after the block is dropped, not buffered.
    for (int i = 0; i < 16; ++i) vorla::mp3_demuxer_push_bytes(mp3, Bytes(64 << 10, 0xFF));
    EXPECT_EQ(mp3.input.size(), 0u);
    EXPECT_FALSE(vorla::mp3_demuxer_poll_packet(mp3));
}

// A tag larger than any push (a cover picture) is never held: the reader
// passes over each push of it as it comes, and the frames after it read.
TEST(Mp3Demuxer, TagLargerThanAnyPushIsNotHeld) {
    // A 3 MiB tag, pushed in 48 chunks of 64 KiB after its header.
    constexpr uint32_t kTag = 3u << 20;
    const Bytes f = frame_of(0, 128, 44100, 1, false);
    const Bytes chunk(64 << 10, 0xFF);
    vorla::Mp3Demuxer mp3;
    Bytes header = id3_header(kTag);
    // The header arrives one byte at a time, so its size must be read across pushes.
    for (uint8_t b : header) vorla::mp3_demuxer_push_bytes(mp3, {&b, 1});
    EXPECT_FALSE(vorla::mp3_demuxer_poll_packet(mp3));
    for (size_t pushed = 0; pushed < kTag; pushed += chunk.size()) {
        vorla::mp3_demuxer_push_bytes(mp3, chunk);
        EXPECT_FALSE(vorla::mp3_demuxer_poll_packet(mp3));
        ASSERT_EQ(mp3.input.size(), 0u) << pushed;
        // At most one push is held at any time while the tag is passed over.
        ASSERT_LE(mp3.input.held(), chunk.size()) << pushed;
    }
    // Exactly the declared size was consumed, leaving none of the frames that follow inside the
    // tag.
    EXPECT_EQ(mp3.tag_left, 0u);
    vorla::mp3_demuxer_push_bytes(mp3, cat({f, f}));
    auto first = vorla::mp3_demuxer_poll_packet(mp3);
    ASSERT_TRUE(first);
    // The payload is a view of the input, copied out once at the handle.
    EXPECT_EQ(first->payload.block(), mp3.input.tail_segment());
    auto second = vorla::mp3_demuxer_poll_packet(mp3);
    ASSERT_TRUE(second);
    // Second frame of the pair, one MPEG-1 frame of 1152 samples in.
    EXPECT_EQ(second->pts, 1152);
    EXPECT_FALSE(mp3.blocked);
}

// Files made by lame (CBR, no Xing/Info frame, no ID3): our frames are
// ffprobe's packets minus the header, pts counts samples, the bodies written
// back through our muxer give the file again byte for byte, and mpg123 and
// ffmpeg decode what we write without a word.
struct LameCase {
    const char* name;
    int rate;
    int channels;
    const char* mode;  // lame -m
    int kbps;
    int samples_per_frame;
};

void PrintTo(const LameCase& c, std::ostream* os) { *os << c.name; }

class Mp3AgainstLame : public ::testing::TestWithParam<LameCase> {};

TEST_P(Mp3AgainstLame, FramesRemuxAndDecode) {
    const auto& c = GetParam();
    std::string sox = vt::require_tool("sox");
    std::string lame = vt::require_tool("lame");
    std::string ffmpeg = vt::require_tool("ffmpeg");
    std::string mpg123 = vt::require_tool("mpg123");
    vt::TempDir dir;
    std::string wav = dir.path("in.wav"), src = dir.path("in.mp3");
    // A 0.7 s sine sweep at the case's rate and channel count, then turned into CBR MP3 by lame.
    vt::make_fixture(sox + " -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                         " -b 16 " + wav + " synth 0.7 sine 300-3000",
                     wav);
    vt::make_fixture(lame + " --quiet -t -m " + c.mode + " -b " + std::to_string(c.kbps) + " " + wav +
                         " " + src,
                     src, {wav});
    Bytes input = vt::read_file(src);
    auto probe = vt::ffprobe_packets(src);
    ASSERT_GT(probe.size(), 5u);

    vt::DemuxStream info;
    auto frames = demux_whole(input, &info);
    ASSERT_EQ(frames.size(), probe.size());
    EXPECT_EQ(info.sample_rate, uint32_t(c.rate));
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.tb_den, uint32_t(c.rate));
    auto streams = vt::ffprobe_streams(src);
    ASSERT_EQ(streams.size(), 1u);
    const std::string tb = streams[0]["time_base"];
    ASSERT_EQ(tb.rfind("1/", 0), 0u) << tb;
    const int64_t ticks_per_second = std::stoll(tb.substr(2));
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& pp = probe[i];
        ASSERT_GE(pp.pos, 0);
        // ffprobe's packet is the whole frame, so its size is our body plus the four header bytes,
        // and its md5 over the file at its position must match.
        ASSERT_EQ(pp.size, frames[i].body.size() + 4) << i;
        EXPECT_EQ(vt::md5_hex(input.data() + pp.pos, pp.size), pp.hash) << i;
        EXPECT_TRUE(std::equal(frames[i].body.begin(), frames[i].body.end(),
                               input.begin() + pp.pos + 4)) << i;
        EXPECT_EQ(frames[i].pts, int64_t(i) * c.samples_per_frame);
        EXPECT_EQ(frames[i].duration, c.samples_per_frame);
        // Our pts counts 1/rate ticks and ffprobe's counts 1/ticks_per_second; cross-multiplying
        // compares them without division. For example, 1152 at 44100 equals 2304 at 88200, since
        // 1152*88200 = 2304*44100.
        EXPECT_EQ(frames[i].pts * ticks_per_second, pp.pts * c.rate) << i;
    }

    // The body of each frame must not depend on how the file is split.
    for (const auto& chunking : vt::chunkings()) {
        auto again = demux(input, chunking.sizes(input.size()));
        ASSERT_EQ(again.size(), frames.size()) << chunking.name;
        for (size_t i = 0; i < frames.size(); ++i)
            ASSERT_EQ(again[i].body, frames[i].body) << chunking.name << " " << i;
    }

    // MPEG version from rate: 32000 and above is MPEG-1 (0), 16000 to 31999 is MPEG-2 (1), and
    // lower is MPEG-2.5 (2); so 22050 gives 1 and 11025 gives 2.
    const uint32_t version = c.rate >= 32000 ? 0 : c.rate >= 16000 ? 1 : 2;
    // lame -m m is mono (mode 3); the other cases use -m s, written as mode 0.
    const uint32_t mode = std::string(c.mode) == "m" ? 3 : 0;
    vorla_mp3_muxer* m = make_muxer(version, uint16_t(c.kbps), uint32_t(c.rate), mode);
    ASSERT_NE(m, nullptr);
    Bytes remuxed;
    for (const auto& f : frames) {
        Bytes frame;
        // The padding bit is whichever makes the body fit.
        if (write(m, f.body, false, frame) != 0) {
            ASSERT_EQ(write(m, f.body, true, frame), 0u);
        }
        remuxed.insert(remuxed.end(), frame.begin(), frame.end());
    }
    vorla_mp3_muxer_close(m);
    // Byte-for-byte equal: every header field the muxer writes, padding included, matches lame's.
    EXPECT_EQ(remuxed, input);

    std::string ours = dir.path("ours.mp3");
    vt::write_file(ours, remuxed);
    std::string out, err;
    std::string decoded = dir.path("mpg123.wav");
    vt::make_fixture(mpg123 + " -q -w " + decoded + " " + ours, decoded, {ours}, &err);
    EXPECT_EQ(err, "");
    // sox --i -s prints the sample count; anything but 0 means mpg123 decoded audio.
    EXPECT_NE(vt::fixture_output(sox + " --i -s " + decoded, {decoded}), "0\n");
    EXPECT_EQ(vt::fixture_run(ffmpeg + " -v error -i " + ours + " -f null -", {ours}, &out, &err), 0);
    EXPECT_EQ(err, "");
}

// samples_per_frame is 1152 for the MPEG-1 rates (32 kHz and up) and 576 below.
INSTANTIATE_TEST_SUITE_P(
    Files, Mp3AgainstLame,
    ::testing::Values(LameCase{"stereo44k", 44100, 2, "s", 128, 1152},
                      LameCase{"mono48k", 48000, 1, "m", 64, 1152},
                      LameCase{"stereo32k", 32000, 2, "s", 96, 1152},
                      LameCase{"mpeg2_mono22k", 22050, 1, "m", 32, 576},
                      LameCase{"mpeg2_stereo24k", 24000, 2, "s", 64, 576},
                      LameCase{"mpeg2_mono16k", 16000, 1, "m", 24, 576},
                      LameCase{"mpeg25_mono11k", 11025, 1, "m", 16, 576},
                      LameCase{"mpeg25_stereo8k", 8000, 2, "s", 16, 576}),
    [](const auto& info) { return std::string(info.param.name); });

// Files that begin with an ID3v2 tag, from ffmpeg (which always writes one,
// and an Info frame), lame and GStreamer: after the tag our frames are
// ffprobe's packets (which leave out the Info frame) and GStreamer's
// mpegaudioparse buffers (which keep it), in every split of the input; the
// Info frame is a packet and counted in the timestamps. Two files one after
// the other give the first one's frames only: the second tag blocks.
enum class TagWriter { Ffmpeg, Lame, Gstreamer };

// One tagged-file case; options are passed to the writer as they stand.
struct TaggedCase {
    const char* name;
    TagWriter writer;
    int rate;
    int channels;
    const char* options;  // the writer's own
    bool picture;         // ffmpeg: a cover picture larger than any push
    bool info_frame;      // the first frame is a Xing/Info frame
};

void PrintTo(const TaggedCase& c, std::ostream* os) { *os << c.name; }

class Mp3TaggedFiles : public ::testing::TestWithParam<TaggedCase> {};

// Writes a 0.6 s sweep as WAV, then the MP3. ffmpeg uses libmp3lame and can add a noise PNG as an
// attached picture. lame takes its own options, and the GStreamer pipeline places the options
// between lamemp3enc and filesink.
std::string make_tagged(const TaggedCase& c, const vt::TempDir& dir) {
    std::string ffmpeg = vt::require_tool("ffmpeg");
    std::string wav = dir.path("in.wav"), out = dir.path("in.mp3");
    std::string rate = std::to_string(c.rate), channels = std::to_string(c.channels);
    vt::make_fixture(vt::require_tool("sox") + " -n -r " + rate + " -c " + channels + " -b 16 " + wav +
                         " synth 0.6 sine 300-3000",
                     wav);
    switch (c.writer) {
        case TagWriter::Ffmpeg: {
            std::string inputs = " -i " + wav, maps;
            std::vector<std::string> made = {wav};
            if (c.picture) {
                // Noise compresses badly: a picture of about 300 KB.
                std::string png = dir.path("cover.png");
                vt::make_fixture(ffmpeg + " -v error -y -f lavfi -i \"nullsrc=s=320x320,geq=random(1)*255:"
                                 "random(1)*255:128\" -frames:v 1 " + png,
                                 png);
                inputs += " -i " + png;
                made.push_back(png);
                maps = " -map 0 -map 1 -c:v copy -disposition:v attached_pic";
            }
            vt::make_fixture(ffmpeg + " -v error -y" + inputs + maps + " -c:a libmp3lame " + c.options + " " + out, out,
                             made);
            break;
        }
        case TagWriter::Lame:
            vt::make_fixture(vt::require_tool("lame") + " --quiet " + c.options + " " + wav + " " + out, out, {wav});
            break;
        case TagWriter::Gstreamer:
            vt::make_fixture(vt::require_tool("gst-launch-1.0") + " -q filesrc location=" + wav +
                                 " ! wavparse ! audioconvert ! lamemp3enc ! " + c.options + " ! filesink location=" + out,
                             out, {wav});
            break;
    }
    return out;
}

TEST_P(Mp3TaggedFiles, FramesAfterTheTagMatchTwoReaders) {
    const auto& c = GetParam();
    vt::TempDir dir;
    std::string path = make_tagged(c, dir);
    Bytes input = vt::read_file(path);
    ASSERT_EQ(std::string(input.begin(), input.begin() + 3), "ID3");
    // Whole tag length is the 10-byte header plus the syncsafe size: size bytes 00 00 17 76 give
    // 23*128 + 118 = 3062, so 3072.
    const uint64_t tag = 10 + (uint64_t(input[6]) << 21 | input[7] << 14 | input[8] << 7 | input[9]);
    if (c.picture) {
        EXPECT_GT(tag, uint64_t(200) << 10);
    }

    vt::DemuxStream info;
    auto frames = demux_whole(input, &info);
    EXPECT_EQ(info.sample_rate, uint32_t(c.rate));
    EXPECT_EQ(info.channels, c.channels);
    // Samples per frame: 1152 for MPEG-1 rates, 576 below 32 kHz.
    const int64_t spf = c.rate >= 32000 ? 1152 : 576;
    ASSERT_GT(frames.size(), 5u);
    // Looks for the four-letter word in the first 40 body bytes, far enough to reach a Xing or
    // Info header in any channel mode.
    auto has = [](const Bytes& body, const char* word) {
        return std::search(body.begin(), body.begin() + 40, word, word + 4) != body.begin() + 40;
    };
    EXPECT_EQ(has(frames[0].body, "Info") || has(frames[0].body, "Xing"), c.info_frame);
    const size_t skipped = c.info_frame ? 1 : 0;

    // ffprobe: the audio packets are the frames after the Info frame, read
    // from the file's bytes at each packet's position.
    std::vector<vt::ProbePacket> probe;
    // Only stream 0: with -map 0 -map 1 the cover picture is stream 1.
    for (auto& pp : vt::ffprobe_packets(path))
        if (pp.stream_index == 0) probe.push_back(pp);
    // ffprobe leaves out the Info frame, so ours has one frame more when there is one.
    ASSERT_EQ(frames.size(), probe.size() + skipped);
    const std::string tb = vt::ffprobe_streams(path)[0]["time_base"];
    ASSERT_EQ(tb.rfind("1/", 0), 0u) << tb;
    const int64_t ticks = std::stoll(tb.substr(2));
    for (size_t i = 0; i < probe.size(); ++i) {
        const Frame& f = frames[i + skipped];
        const auto& pp = probe[i];
        ASSERT_GE(uint64_t(pp.pos), tag) << i;
        ASSERT_EQ(pp.size, f.body.size() + 4) << i;
        EXPECT_EQ(vt::md5_hex(input.data() + pp.pos, pp.size), pp.hash) << i;
        EXPECT_TRUE(std::equal(f.body.begin(), f.body.end(), input.begin() + pp.pos + 4)) << i;
        // ffprobe's time starts at the first audio frame and ours at the Info frame: with spf
        // 1152, our pts 1152 is ffprobe's 0.
        EXPECT_EQ((f.pts - int64_t(skipped) * spf) * ticks, pp.pts * c.rate) << i;
        EXPECT_EQ(f.duration, spf);
    }

    // GStreamer: every frame, the Info frame too (timed 0 with no duration).
    // Its times are gapless playback times: where a LAME tag gives an
    // encoder delay, the first audio frame is cut and every later one is
    // ours less that delay. It adds up durations rounded to the nanosecond.
    auto gst = vt::gst_buffers("filesrc location=" + path + " ! id3demux ! mpegaudioparse", dir);
    ASSERT_EQ(gst.size(), frames.size());
    // Our time in nanoseconds from the first audio frame, truncated by integer division.
    auto ns = [&](size_t i) { return (frames[i].pts - int64_t(skipped) * spf) * 1000000000 / c.rate; };
    // Measured at the second audio frame, since the first may be cut by the encoder delay; with no
    // delay this comes out 0.
    const int64_t delay = ns(skipped + 1) - gst[skipped + 1].pts_ns;
    EXPECT_EQ(gst[skipped].pts_ns, 0);
    for (size_t i = 0; i < gst.size(); ++i) {
        ASSERT_EQ(gst[i].data.size(), frames[i].body.size() + 4) << i;
        EXPECT_TRUE(std::equal(frames[i].body.begin(), frames[i].body.end(), gst[i].data.begin() + 4))
            << i;
        if (i > skipped) {
            // GStreamer adds up durations rounded to the nanosecond, so frame i may drift by up to
            // about one nanosecond per frame.
            EXPECT_LE(std::abs(ns(i) - delay - gst[i].pts_ns), int64_t(i) + 1) << i;
        }
    }

    for (const auto& chunking : vt::chunkings()) {
        auto again = demux(input, chunking.sizes(input.size()));
        ASSERT_EQ(again.size(), frames.size()) << chunking.name;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(again[i].body, frames[i].body) << chunking.name << " " << i;
            ASSERT_EQ(again[i].pts, frames[i].pts) << chunking.name << " " << i;
        }
    }

    // In the joined file the second tag is not at the start, so it blocks and only the first
    // file's frames come out.
    auto twice = demux_whole(cat({input, input}));
    EXPECT_EQ(twice.size(), frames.size());
}

INSTANTIATE_TEST_SUITE_P(
    Files, Mp3TaggedFiles,
    ::testing::Values(
        TaggedCase{"ffmpeg_default", TagWriter::Ffmpeg, 44100, 2, "", false, true},
        TaggedCase{"ffmpeg_metadata_v23_mono22k", TagWriter::Ffmpeg, 22050, 1,
                   "-id3v2_version 3 -metadata title=Title -metadata artist=Artist", false, true},
        TaggedCase{"ffmpeg_picture_no_xing", TagWriter::Ffmpeg, 48000, 2,
                   "-write_xing 0 -metadata title=Cover", true, false},
        TaggedCase{"lame_add_id3v2", TagWriter::Lame, 44100, 2,
                   "--add-id3v2 --tt Title --ta Artist", false, true},
        TaggedCase{"lame_id3v2_only_padded_cbr", TagWriter::Lame, 32000, 1,
                   "-t -b 64 --id3v2-only --pad-id3v2-size 3000 --tt Title", false, false},
        TaggedCase{"gst_id3v2mux", TagWriter::Gstreamer, 44100, 2, "id3v2mux", false, false},
        TaggedCase{"gst_taginject_id3v2mux_24k", TagWriter::Gstreamer, 24000, 1,
                   "taginject tags=\"title=Title,artist=Artist\" ! id3v2mux", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A muxer handle for one contract row, closed at the end.
struct Mp3Mux {
    // MPEG-1 128 kbps 44.1 kHz stereo, where a 413-byte body is the one unpadded length accepted.
    vorla_mp3_muxer* h = make_muxer(0, 128, 44100, 0);
    ~Mp3Mux() { vorla_mp3_muxer_close(h); }
    Mp3Mux& poisoned() {
        // After the injected fault the next write answers 7; the contract's poisoned row then
        // expects 8 from a later write.
        vt::inject_fault();
        uint8_t* out = nullptr;
        size_t len = 0;
        EXPECT_EQ(vorla_mp3_muxer_write_frame(h, nullptr, 0, 0, &out, &len), 7u);
        return *this;
    }
};

uint32_t write_status(vorla_mp3_muxer* h, const uint8_t* data, size_t len, uint8_t** out,
                      size_t* out_len) {
    // The pointer's own address serves as a value no call returns, with 77 as the length, so a
    // failed call that writes either out parameter is caught.
    uint8_t* sentinel = reinterpret_cast<uint8_t*>(&sentinel);
    uint8_t* o = sentinel;
    size_t l = 77;
    // A null out pointer is passed through when the row asks for it, rather than the local.
    uint32_t s = vorla_mp3_muxer_write_frame(h, data, len, 0, out ? &o : nullptr,
                                             out_len ? &l : nullptr);
    if (s != 0) {
        EXPECT_EQ(o, sentinel);
        EXPECT_EQ(l, 77u);
    } else {
        // On success the frame is released with the length returned.
        vorla_buffer_free(o, l);
    }
    return s;
}

}  // namespace

// Each row names the handle, its state and the call, then the status the call must return.
// Expected statuses: 1 for a null handle, a null out parameter, or null data with nonzero length;
// 4 for a body of the wrong length; 0 for a 413-byte body; 8 once poisoned.
VORLA_HANDLE_CONTRACT(mp3_muxer) {
    return {
        {"mp3_muxer", "null", "write", [] { uint8_t* o; size_t l; return vorla_mp3_muxer_write_frame(nullptr, nullptr, 0, 0, &o, &l); }, 1},
        {"mp3_muxer", "fresh", "write_null_out", [] { Mp3Mux m; size_t l; return write_status(m.h, nullptr, 0, nullptr, &l); }, 1},
        {"mp3_muxer", "fresh", "write_null_out_len", [] { Mp3Mux m; uint8_t* o; return write_status(m.h, nullptr, 0, &o, nullptr); }, 1},
        {"mp3_muxer", "fresh", "write_null_nonzero", [] { Mp3Mux m; uint8_t* o; size_t l; return write_status(m.h, nullptr, 413, &o, &l); }, 1},
        {"mp3_muxer", "fresh", "write_empty", [] { Mp3Mux m; uint8_t* o; size_t l; return write_status(m.h, nullptr, 0, &o, &l); }, 4},
        {"mp3_muxer", "fresh", "write_413", [] { Mp3Mux m; uint8_t* o; size_t l; Bytes b(413); return write_status(m.h, b.data(), b.size(), &o, &l); }, 0},
        {"mp3_muxer", "poisoned", "write", [] { Mp3Mux m; m.poisoned(); uint8_t* o; size_t l; Bytes b(413); return write_status(m.h, b.data(), b.size(), &o, &l); }, 8},
        {"mp3_muxer", "null", "close", [] { vorla_mp3_muxer_close(nullptr); return 0u; }, 0},
    };
}
