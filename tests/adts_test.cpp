// ADTS demuxer and muxer: header rules, the handle's statuses, and agreement
// with ffmpeg on files it makes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fixture_cache.h"
#include "support/stream_reader.h"
#include "support/tools.h"
#include "vorla/vorla.h"

namespace {

using vt::Bytes;

// One demuxed packet reduced to the fields these tests compare: payload bytes, pts and duration.
struct Frame {
    Bytes payload;
    int64_t pts;
    int64_t duration;
};

// Pushes `input` in the given chunk sizes, polling after every push.
std::vector<Frame> demux(const Bytes& input, const std::vector<size_t>& chunks,
                         vt::DemuxStream* info = nullptr) {
    // The support reader hands over the packets together with the streams seen, so both can be
    // checked from one pass.
    vt::DemuxResult r = vt::drain_frames(vt::adts_reader(), input, chunks);
    std::vector<Frame> frames;
    for (const auto& p : r.packets) frames.push_back({p.data, p.pts, p.duration});
    // Only the first stream is copied out. An ADTS input yields at most one, and an input without
    // a valid frame leaves info unchanged.
    if (info && !r.streams.empty()) *info = r.streams[0];
    return frames;
}

std::vector<Frame> demux_whole(const Bytes& input, vt::DemuxStream* info = nullptr) {
    // The whole input goes in as a single chunk, which gives the reference split the chunked runs
    // are compared against.
    return demux(input, {input.size()}, info);
}

// Takes every byte muxed since the last poll. The buffer passes to the caller and goes back
// through vorla_buffer_free with its length. An empty poll gives len 0 and so an empty result.
Bytes poll_all(vorla_adts_muxer* m) {
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_adts_muxer_poll_bytes(m, &data, &len), 0u);
    Bytes out(data, data + len);
    vorla_buffer_free(data, len);
    return out;
}

// The packet sets only data and len, so pts, duration and flags stay zero. const_cast is needed
// because the packet's data field is not const.
uint32_t push(vorla_adts_muxer* m, const Bytes& payload) {
    vorla_packet p{};
    p.data = const_cast<uint8_t*>(payload.data());
    p.len = payload.size();
    return vorla_adts_muxer_push_packet(m, &p);
}

// A 7-byte header (no CRC) for the given fields.
Bytes header(int sampling_index, int channel_config, size_t payload_len, bool crc = false) {
    // The frame length counts the header: 7 bytes, plus 2 when a CRC follows. For example,
    // header(4, 2, 4) writes length 11: byte 3 is 0x80, byte 4 is 0x01 and byte 5 is 0x7F.
    size_t len = payload_len + (crc ? 9 : 7);
    // Byte 1 ends in 1 when no CRC is present. Byte 2 packs the 0x40 profile bits, the 4-bit
    // sampling index and the top channel bit. The 13-bit length spans bytes 3 to 5. The low two
    // bits of byte 6 give the raw data blocks minus one.
    Bytes h = {0xFF, uint8_t(crc ? 0xF0 : 0xF1),
               uint8_t(0x40 | sampling_index << 2 | channel_config >> 2),
               uint8_t((channel_config & 3) << 6 | len >> 11), uint8_t(len >> 3),
               uint8_t((len & 7) << 5 | 0x1F), 0xFC};
    // The CRC value is arbitrary, because the demuxer is expected to skip these two bytes without
    // checking them.
    if (crc) h.insert(h.end(), {0xAB, 0xCD});
    return h;
}

TEST(AdtsDemuxer, FramingCases) {
    Bytes payload = {1, 2, 3, 4};
    Bytes plain = header(4, 2, 4);
    plain.insert(plain.end(), payload.begin(), payload.end());
    Bytes with_crc = header(4, 2, 4, true);
    with_crc.insert(with_crc.end(), payload.begin(), payload.end());
    Bytes bad_sync = plain;
    bad_sync[0] = 0x00;
    Bytes bad_index = plain;
    // The mask clears the four sampling-index bits (5 to 2) and writes 13 there, leaving the
    // profile and channel bits as they were.
    bad_index[2] = uint8_t((bad_index[2] & ~0x3C) | 13 << 2);
    Bytes short_length = plain;  // frame length 6 is shorter than the header
    // Length 11 has no bits above 2047, so zeroing byte 4 and putting 6 in byte 5's top three bits
    // makes the whole 13-bit length 6.
    short_length[4] = 0;
    short_length[5] = uint8_t(6 << 5 | 0x1F);

    struct Case {
        const char* name;
        Bytes input;
        size_t packets;
    } cases[] = {
        {"six bytes", Bytes(plain.begin(), plain.begin() + 6), 0},
        {"empty payload frame", header(4, 2, 0), 1},
        {"crc skipped", with_crc, 1},
        {"bad sync blocks what follows", [&] { Bytes b = bad_sync; b.insert(b.end(), plain.begin(), plain.end()); return b; }(), 0},
        {"sampling index 13 blocks", [&] { Bytes b = bad_index; b.insert(b.end(), plain.begin(), plain.end()); return b; }(), 0},
        {"frame length below header", short_length, 0},
        {"two frames", [&] { Bytes b = plain; b.insert(b.end(), plain.begin(), plain.end()); return b; }(), 2},
        {"valid frame then garbage", [&] { Bytes b = plain; b.insert(b.end(), {0x12, 0x34, 0, 0, 0, 0, 0, 0}); b.insert(b.end(), plain.begin(), plain.end()); return b; }(), 1},
    };
    // The cases show the demuxer does not hunt for the next sync word. A bad header stops all
    // output after it, while a good frame before the garbage is still delivered.
    for (const auto& c : cases) {
        auto frames = demux_whole(c.input);
        EXPECT_EQ(frames.size(), c.packets) << c.name;
        for (const auto& f : frames) {
            // The empty-payload frame has nothing to compare, so only frames that carry bytes are
            // checked against the payload.
            if (f.payload.size()) {
                EXPECT_EQ(f.payload, payload) << c.name;
            }
        }
    }
}

// A frame whose header counts several raw data blocks holds 1024 samples
// for each: its duration and the next frame's pts follow the header.
TEST(AdtsDemuxer, FramesAreTimedByTheirRawDataBlocks) {
    // Byte 6's low two bits hold the block count minus one. With blocks 1, 3, 4 and 1, the
    // durations are 1024, 3072, 4096 and 1024, and the pts run 0, 1024, 4096, 8192.
    auto frame = [](int blocks) {
        Bytes f = header(4, 2, 2);
        f[6] = uint8_t((f[6] & ~3) | (blocks - 1));
        f.insert(f.end(), {5, 6});
        return f;
    };
    Bytes input;
    for (int blocks : {1, 3, 4, 1}) {
        Bytes f = frame(blocks);
        input.insert(input.end(), f.begin(), f.end());
    }
    // Every chunking must give the same timing, so the header and the running pts must survive
    // pushes that split a frame anywhere.
    for (const auto& chunks : vt::chunkings()) {
        auto frames = demux(input, chunks.sizes(input.size()));
        ASSERT_EQ(frames.size(), 4u) << chunks.name;
        const int64_t pts[] = {0, 1024, 4096, 8192}, duration[] = {1024, 3072, 4096, 1024};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(frames[i].pts, pts[i]) << chunks.name << " frame " << i;
            EXPECT_EQ(frames[i].duration, duration[i]) << chunks.name << " frame " << i;
        }
    }
}

TEST(AdtsDemuxer, StreamAppearsWithTheFirstPolledPacket) {
    Bytes frame = header(4, 2, 3);
    frame.insert(frame.end(), {7, 8, 9});
    vorla_adts_demuxer* d = vorla_adts_demuxer_create();
    ASSERT_EQ(vorla_adts_demuxer_push_bytes(d, frame.data(), frame.size()), 0u);
    vorla_stream_info info{};
    // Pushed bytes alone do not create the stream. The count stays 0 and stream_at answers 1 for
    // index 0 until a packet has been polled.
    EXPECT_EQ(vorla_adts_demuxer_stream_count(d), 0u);
    EXPECT_EQ(vorla_adts_demuxer_stream_at(d, 0, &info), 1u);
    vorla_packet p{};
    uint8_t has = 0;
    ASSERT_EQ(vorla_adts_demuxer_poll_packet(d, &p, &has), 0u);
    ASSERT_EQ(has, 1);
    vorla_packet_free(&p);
    EXPECT_EQ(vorla_adts_demuxer_stream_count(d), 1u);
    // After the poll there is one stream, so index 1 is still out of range and answers 1 while
    // index 0 succeeds.
    EXPECT_EQ(vorla_adts_demuxer_stream_at(d, 1, &info), 1u);
    ASSERT_EQ(vorla_adts_demuxer_stream_at(d, 0, &info), 0u);
    EXPECT_EQ(info.codec, uint32_t(VORLA_CODEC_AAC));
    EXPECT_EQ(info.is_video, 0);
    // Sampling index 4 is 44100 Hz and the time base is 1/44100, so pts and durations count
    // samples. No codec configuration is produced.
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.time_base.time_base_num, 1u);
    EXPECT_EQ(info.time_base.time_base_den, 44100u);
    EXPECT_EQ(info.codec_config, nullptr);
    vorla_stream_info_free(&info);
    vorla_adts_demuxer_close(d);
}

// Channel configuration 7 maps to 8 channels, while 0 through 6 pass through unchanged. Sampling
// index 3 gives 48000 Hz in each case.
TEST(AdtsDemuxer, ChannelConfigurationSevenIsEightChannels) {
    struct Case {
        int config;
        uint16_t channels;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {6, 6}, {7, 8}};
    for (auto c : cases) {
        Bytes frame = header(3, c.config, 1);
        frame.push_back(0);
        vt::DemuxStream info;
        ASSERT_EQ(demux_whole(frame, &info).size(), 1u);
        EXPECT_EQ(info.channels, c.channels) << c.config;
        EXPECT_EQ(info.sample_rate, 48000u);
    }
}

// Rates outside the ADTS table and channel counts 7, 9 and 258 are refused. 258 would become 2 if
// cut to 8 bits, so the case shows it is not truncated.
TEST(AdtsMuxer, CreateRefusesWhatAdtsCannotCarry) {
    struct Case {
        uint32_t rate, channels;
        bool ok;
        uint8_t byte2, byte3_high;  // expected header bits when ok
    } cases[] = {
        {44100, 2, true, 0x50, 0x80}, {44000, 2, false, 0, 0}, {48000, 0, true, 0x4C, 0x00},
        {7350, 1, true, 0x70, 0x40},  {96000, 6, true, 0x41, 0x80}, {48000, 8, true, 0x4D, 0xC0},
        {48000, 7, false, 0, 0},      {48000, 9, false, 0, 0},     {48000, 256 + 2, false, 0, 0},
    };
    for (auto c : cases) {
        vorla_adts_muxer* m = vorla_adts_muxer_create(c.rate, c.channels);
        EXPECT_EQ(m != nullptr, c.ok) << c.rate << "/" << c.channels;
        if (!m) continue;
        ASSERT_EQ(push(m, {0xAA}), 0u);
        Bytes out = poll_all(m);
        // A one-byte payload with a 7-byte header gives 8 bytes, so the muxer writes no CRC.
        ASSERT_EQ(out.size(), 8u);
        EXPECT_EQ(out[2], c.byte2) << c.rate << "/" << c.channels;
        EXPECT_EQ(out[3] & 0xC0, c.byte3_high) << c.rate << "/" << c.channels;
        vorla_adts_muxer_close(m);
    }
}

TEST(AdtsMuxer, FramesAccumulateUntilPolled) {
    vorla_adts_muxer* m = vorla_adts_muxer_create(48000, 2);
    Bytes payload(100, 0x5A);
    ASSERT_EQ(push(m, payload), 0u);
    ASSERT_EQ(push(m, payload), 0u);
    EXPECT_EQ(vorla_adts_muxer_flush(m), 0u);
    Bytes out = poll_all(m);
    // Two 100-byte payloads give 2 × (7 + 100) = 214 bytes, so the flush adds nothing. Length 107
    // puts 0x0D in byte 4 and 0x7F in byte 5.
    ASSERT_EQ(out.size(), 214u);
    EXPECT_EQ(vt::hex(out.data(), 7), "fff14c800d7ffc");
    EXPECT_EQ(Bytes(out.begin() + 7, out.begin() + 107), payload);
    EXPECT_TRUE(poll_all(m).empty());

    // 8185 + 7 = 8192 does not fit in the 13-bit length (at most 8191). The push answers 4 and
    // queues nothing, as the empty poll after it shows.
    EXPECT_EQ(push(m, Bytes(8185, 1)), 4u);
    EXPECT_TRUE(poll_all(m).empty());
    // 8184 + 7 is exactly 8191, the largest frame, and demuxing it back returns the full payload.
    EXPECT_EQ(push(m, Bytes(8184, 1)), 0u);
    Bytes big = poll_all(m);
    EXPECT_EQ(big.size(), 8191u);
    auto frames = demux_whole(big);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), 8184u);
    vorla_adts_muxer_close(m);
}

// Files made by ffmpeg: our packets are its frames minus the header, with
// pts counting 1024 samples; remuxing them gives the same bytes back, and
// ffmpeg decodes what we write without a word.
struct FfmpegCase {
    const char* name;
    int rate;
    int channels;
};

// Gives each parameterised case its name in gtest output.
void PrintTo(const FfmpegCase& c, std::ostream* os) { *os << c.name; }

class AdtsAgainstFfmpeg : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(AdtsAgainstFfmpeg, PacketsRemuxAndDecode) {
    const auto& c = GetParam();
    std::string ffmpeg = vt::require_tool("ffmpeg");
    vt::TempDir dir;
    std::string src = dir.path("in.aac");
    // A half-second 330 Hz sine at the case's rate and channel count, encoded by ffmpeg as 32
    // kbit/s AAC in ADTS framing.
    vt::make_fixture(ffmpeg + " -v error -y -f lavfi -i sine=frequency=330:duration=0.5:sample_rate=" +
                         std::to_string(c.rate) + " -ac " + std::to_string(c.channels) +
                         " -c:a aac -b:a 32k -f adts " + src,
                     src);
    Bytes input = vt::read_file(src);
    // ffprobe reports each frame's file position, size and md5. More than three frames are
    // required so that the pts sequence is exercised.
    auto probe = vt::ffprobe_packets(src);
    ASSERT_GT(probe.size(), 3u);

    vt::DemuxStream info;
    auto frames = demux_whole(input, &info);
    ASSERT_EQ(frames.size(), probe.size());
    EXPECT_EQ(info.sample_rate, uint32_t(c.rate));
    EXPECT_EQ(info.channels, c.channels);
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& pp = probe[i];
        ASSERT_GE(pp.pos, 0);
        // ffprobe's size includes the 7-byte header, so these ffmpeg files carry no CRC and each
        // payload starts at pos + 7.
        ASSERT_EQ(pp.size, frames[i].payload.size() + 7) << i;
        // The hash ties ffprobe's record to the bytes at pos. The next check then matches our
        // payload against what follows the header.
        EXPECT_EQ(vt::md5_hex(input.data() + pp.pos, pp.size), pp.hash) << i;
        EXPECT_TRUE(std::equal(frames[i].payload.begin(), frames[i].payload.end(),
                               input.begin() + pp.pos + 7))
            << i;
        EXPECT_EQ(frames[i].pts, int64_t(i * 1024));
        EXPECT_EQ(frames[i].duration, 1024);
    }

    for (const auto& chunking : vt::chunkings()) {
        auto again = demux(input, chunking.sizes(input.size()));
        ASSERT_EQ(again.size(), frames.size()) << chunking.name;
        for (size_t i = 0; i < frames.size(); ++i)
            ASSERT_EQ(again[i].payload, frames[i].payload) << chunking.name << " " << i;
    }

    // The remuxed output must equal ffmpeg's file byte for byte, so every header field the muxer
    // writes has to match ffmpeg's for these inputs.
    vorla_adts_muxer* m = vorla_adts_muxer_create(uint32_t(c.rate), uint32_t(c.channels));
    ASSERT_NE(m, nullptr);
    for (const auto& f : frames) ASSERT_EQ(push(m, f.payload), 0u);
    Bytes remuxed = poll_all(m);
    vorla_adts_muxer_close(m);
    EXPECT_EQ(remuxed, input);

    std::string ours = dir.path("ours.aac");
    vt::write_file(ours, remuxed);
    std::string out, err;
    // With -v error, any stderr text from decoding our file counts as a failure, in addition to a
    // non-zero exit.
    EXPECT_EQ(vt::fixture_run(ffmpeg + " -v error -i " + ours + " -f null -", {ours}, &out, &err), 0);
    EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Files, AdtsAgainstFfmpeg,
                         ::testing::Values(FfmpegCase{"stereo44k", 44100, 2},
                                           FfmpegCase{"mono48k", 48000, 1},
                                           FfmpegCase{"mono8k", 8000, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
