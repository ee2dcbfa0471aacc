// Opus through the audio sessions, checked against independent peers:
// packets of opusenc and ffmpeg files decode bit-exactly as ffmpeg's libopus
// decoder decodes them, and our encoder's packets, muxed into WebM and Ogg,
// decode in ffmpeg and opusdec close to the source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/fixture_cache.h"
#include "support/generic_demux.h"
#include "support/mux_client.h"
#include "support/tools.h"
#include "vorla/vorla.h"

namespace {

// Every source, session config, OpusHead and check below uses 48 kHz interleaved stereo.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;

// Reads the bytes as raw f32 samples, dropping any trailing bytes short of a whole float. Empty
// input returns an empty vector without touching memcpy.
std::vector<float> floats_of(const vt::Bytes& b) {
    std::vector<float> f(b.size() / 4);
    if (!f.empty()) memcpy(f.data(), b.data(), f.size() * 4);
    return f;
}

// Two tones, one per channel, as interleaved f32 at 48 kHz.
std::string make_source(const vt::TempDir& dir, double seconds) {
    // The ffmpeg lavfi aevalsrc expression puts a 440 Hz sine at amplitude 0.5 on the left channel
    // and a 660 Hz sine at 0.4 on the right, written headerless as f32le.
    const std::string raw = dir.path("source.f32");
    vt::make_fixture(vt::require_tool("ffmpeg") +
                         " -v error -y -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=48000:d=" +
                         std::to_string(seconds) + "' -f f32le -c:a pcm_f32le '" + raw + "'",
                     raw);
    return raw;
}

// Compares ref[0, count) with got[offset, offset + count), so got must hold at least offset +
// count samples. The noise floor of 1e-20 keeps identical signals finite instead of dividing by
// zero. For example, noise energy at 1% of the signal gives 10 * log10(100) = 20 dB.
double snr_db(const std::vector<float>& ref, const std::vector<float>& got, size_t offset,
              size_t count) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < count; ++i) {
        const double s = ref[i], d = got[offset + i];
        signal += s * s;
        noise += (s - d) * (s - d);
    }
    return 10 * std::log10(signal / std::max(noise, 1e-20));
}

// Every packet of the file's one track decoded by our session, in order.
std::vector<float> decode_with_session(const vt::DemuxResult& demuxed) {
    vorla_audio_decode_config cfg;
    vorla_audio_decode_config_opus(&cfg, kRate, kChannels, 120, 1000);
    vorla_audio_decode_session* s = nullptr;
    EXPECT_EQ(vorla_audio_decode_session_open(&cfg, &s), 0u);
    std::vector<float> out;
    // Exactly one frame is polled after each push, and has must be 1, so the session is expected
    // to return a frame for every packet without holding any back.
    for (const auto& p : demuxed.packets) {
        vorla_packet in{};
        in.pts = p.pts;
        in.duration = p.duration;
        // vorla_packet takes a non-const data pointer, so the demuxed bytes are cast to fit it.
        in.data = const_cast<uint8_t*>(p.data.data());
        in.len = p.data.size();
        EXPECT_EQ(vorla_audio_decode_session_push_packet(s, &in), 0u);
        vorla_frame f{};
        uint8_t has = 0;
        EXPECT_EQ(vorla_audio_decode_session_poll_frame(s, &f, &has), 0u);
        EXPECT_EQ(has, 1);
        EXPECT_EQ(f.format, 2u);
        EXPECT_EQ(f.sample_rate, kRate);
        EXPECT_EQ(f.channels, kChannels);
        EXPECT_EQ(f.pts, p.pts);
        // Each interleaved stereo sample is 8 bytes, so a valid frame length is a multiple of 4 *
        // kChannels.
        EXPECT_EQ(f.len % (4 * kChannels), 0u);
        const float* samples = reinterpret_cast<const float*>(f.data);
        // The frame's samples are copied out before vorla_decoded_audio_frame_free releases its
        // buffer.
        out.insert(out.end(), samples, samples + f.len / 4);
        vorla_decoded_audio_frame_free(&f);
    }
    // Flush comes only after every packet's frame has been taken, and nothing is polled after it.
    EXPECT_EQ(vorla_audio_decode_session_flush(s), 0u);
    vorla_audio_decode_session_close(s);
    return out;
}

// Pairs a test name with a function that encodes the source WAV into an .opus file inside the temp
// dir.
struct OpusWriter {
    const char* name;
    std::string (*encode)(const vt::TempDir&, const std::string& wav);
};

// Two independent encoders with different settings: opusenc at 96 kbps, and ffmpeg's libopus at 64
// kbit/s with 40 ms frames. The decoder therefore sees more than one packet duration.
const OpusWriter kWriters[] = {
    {"opusenc",
     [](const vt::TempDir& d, const std::string& wav) {
         const std::string out = d.path("opusenc.opus");
         vt::make_fixture(vt::require_tool("opusenc") + " --quiet --bitrate 96 '" + wav + "' '" + out + "'", out, {wav});
         return out;
     }},
    {"ffmpeg_libopus",
     [](const vt::TempDir& d, const std::string& wav) {
         const std::string out = d.path("ffmpeg.opus");
         vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -y -i '" + wav +
                              "' -c:a libopus -b:a 64k -frame_duration 40 '" + out + "'",
                          out, {wav});
         return out;
     }},
};

// Lets gtest print a parameter by its name rather than as raw struct bytes.
void PrintTo(const OpusWriter& w, std::ostream* os) { *os << w.name; }

class OpusDecodeAgainstFfmpeg : public ::testing::TestWithParam<OpusWriter> {};

// The same packets through ffmpeg's libopus decoder (which trims the
// pre-skip and the end padding) and through our session (which hands out
// every decoded sample): the samples ffmpeg keeps are ours, bit for bit.
TEST_P(OpusDecodeAgainstFfmpeg, BitExact) {
    vt::TempDir dir;
    // 1.3 s at 48 kHz is 62400 samples per channel.
    const std::string raw = make_source(dir, 1.3);
    const std::string wav = dir.path("source.wav");
    const std::string ffmpeg = vt::require_tool("ffmpeg");
    // Raw f32 carries no header, so the rate and channel count are passed to ffmpeg explicitly to
    // build the WAV the encoders read.
    vt::make_fixture(ffmpeg + " -v error -y -f f32le -ar 48000 -ac 2 -i '" + raw + "' '" + wav + "'", wav, {raw});
    const std::string opus = GetParam().encode(dir, wav);
    const std::string webm = dir.path("packets.webm");
    // -c copy remuxes to WebM without re-encoding, so the demuxer and ffmpeg's reference decode
    // see the same packets.
    vt::make_fixture(ffmpeg + " -v error -y -i '" + opus + "' -c copy '" + webm + "'", webm, {opus});
    const std::string ref_path = dir.path("ref.f32");
    // Putting -c:a libopus before -i selects libopus as the decoder. Requesting flt output makes
    // the reference comparable byte for byte with our f32 frames.
    vt::make_fixture(ffmpeg + " -v error -y -c:a libopus -request_sample_fmt flt -i '" + webm +
                         "' -f f32le '" + ref_path + "'",
                     ref_path, {webm});
    const auto ref = floats_of(vt::read_file(ref_path));

    const auto demuxed = vt::demux(vt::read_file(webm), {}, 1);
    ASSERT_EQ(demuxed.streams.size(), 1u);
    ASSERT_GE(demuxed.streams[0].config.size(), 12u);  // OpusHead
    const auto& head = demuxed.streams[0].config;
    // Pre-skip is the little-endian u16 at bytes 10 and 11 of OpusHead. For example, bytes 0x38,
    // 0x01 give 312.
    const size_t pre_skip = head[10] | (head[11] << 8);
    const auto ours = decode_with_session(demuxed);

    ASSERT_GT(ref.size(), kRate);  // about the source's length
    // Our output starts with the pre-skip samples ffmpeg drops, which is pre_skip * kChannels
    // floats. A pre-skip of 312 therefore shifts the comparison by 624 floats.
    ASSERT_GE(ours.size(), pre_skip * kChannels + ref.size());
    // memcmp demands exact bit equality rather than a tolerance.
    EXPECT_EQ(memcmp(ours.data() + pre_skip * kChannels, ref.data(), ref.size() * 4), 0)
        << GetParam().name << ": pre-skip " << pre_skip;
}

// Names each instance after its writer, e.g. Writers/OpusDecodeAgainstFfmpeg.BitExact/opusenc.
INSTANTIATE_TEST_SUITE_P(Writers, OpusDecodeAgainstFfmpeg, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

// Our encode session's packets of 20 ms frames.
std::vector<vt::MuxPacket> encode_with_session(const std::vector<float>& pcm, uint32_t bitrate) {
    vorla_audio_encode_config cfg;
    vorla_audio_encode_config_opus(&cfg, kRate, kChannels, 1, 50);
    cfg.bitrate = bitrate;
    vorla_audio_encode_session* s = nullptr;
    EXPECT_EQ(vorla_audio_encoder_open(&cfg, &s), 0u);
    // 960 samples per channel is 20 ms at 48 kHz, which is 1920 interleaved floats per frame.
    const size_t frame = 960 * kChannels;
    std::vector<vt::MuxPacket> packets;
    // A trailing partial frame is not encoded. A 1.0 s source is 48000 samples, which is exactly
    // 50 frames.
    for (size_t at = 0; at + frame <= pcm.size(); at += frame) {
        vorla_frame f{};
        // pts counts per-channel samples, so the frame starting at float 1920 has pts 960.
        f.pts = int64_t(at / kChannels);
        f.duration = 960;
        f.sample_rate = kRate;
        f.channels = kChannels;
        f.format = 2;
        f.data = reinterpret_cast<uint8_t*>(const_cast<float*>(pcm.data() + at));
        f.len = frame * 4;
        EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &f), 0u);
        vorla_pipeline_ffi_packet p{};
        uint8_t has = 0;
        // Each pushed frame must yield one packet at once, with the same pts and every packet a
        // keyframe.
        EXPECT_EQ(vorla_audio_encode_session_poll_packet(s, &p, &has), 0u);
        EXPECT_EQ(has, 1);
        EXPECT_EQ(p.pts, f.pts);
        EXPECT_EQ(p.duration, 960);
        EXPECT_EQ(p.keyframe, 1);
        vt::MuxPacket m;
        m.track_id = 1;
        // Sample pts are converted to milliseconds; pts 960 becomes 20. The division is exact
        // because every pts is a multiple of 960.
        m.pts = m.dts = p.pts * 1000 / kRate;  // WebM: milliseconds
        m.duration = 20;
        m.keyframe = true;
        m.data.assign(p.data, p.data + p.len);
        packets.push_back(std::move(m));
        vorla_pipeline_ffi_packet_free(&p);
    }
    vorla_pipeline_ffi_stream_info info{};
    // The stream info reports a 1/50 time base and no codec config, so the OpusHead has to be
    // built by the test.
    EXPECT_EQ(vorla_audio_encode_session_stream_info(s, &info), 0u);
    EXPECT_EQ(info.codec, 5u);
    EXPECT_EQ(info.stream_tag, 11u);
    EXPECT_EQ(info.time_base.time_base_num, 1u);
    EXPECT_EQ(info.time_base.time_base_den, 50u);
    EXPECT_EQ(info.config, nullptr);  // no OpusHead is produced
    EXPECT_EQ(vorla_audio_encode_session_flush(s), 0u);
    vorla_audio_encode_session_close(s);
    return packets;
}

// The OpusHead a container needs: version 1, channels, pre-skip, rate.
vt::Bytes opus_head(uint16_t pre_skip) {
    // The layout is the 8-byte magic, version, channel count, pre-skip as a little-endian u16, and
    // rate as a little-endian u32, then a zero i16 gain and mapping family 0. That makes 19 bytes
    // in all.
    vt::Bytes h = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, uint8_t(kChannels)};
    h.push_back(uint8_t(pre_skip));
    h.push_back(uint8_t(pre_skip >> 8));
    for (int i = 0; i < 4; ++i) h.push_back(uint8_t(kRate >> (8 * i)));
    h.insert(h.end(), {0, 0, 0});  // gain 0, mapping family 0
    return h;
}

vt::Bytes webm_of(const std::vector<vt::MuxPacket>& packets, uint16_t pre_skip) {
    vorla_muxer* m = vorla_muxer_create_for_format(1);
    vt::MuxTrack t;
    t.video = false;
    t.track_id = 1;
    t.codec = VORLA_CODEC_OPUS;
    // A denominator of 1000 matches the millisecond timestamps set in encode_with_session.
    t.time_base_den = 1000;
    t.sample_rate = kRate;
    t.channels = kChannels;
    t.config = opus_head(pre_skip);
    EXPECT_EQ(vt::mux_add(m, t), 0u);
    EXPECT_EQ(vorla_muxer_begin(m), 0u);
    vt::Bytes out;
    // All packets are pushed before the flush, and the muxed bytes are collected by one poll after
    // it.
    for (const auto& p : packets) EXPECT_EQ(vt::mux_push(m, p), 0u);
    EXPECT_EQ(vorla_muxer_flush(m), 0u);
    EXPECT_EQ(vt::mux_poll(m, out), 0u);
    vorla_muxer_close(m);
    return out;
}

TEST(OpusEncodeSession, PacketsDecodeInFfmpegAndOpusdec) {
    vt::TempDir dir;
    const auto source = floats_of(vt::read_file(make_source(dir, 1.0)));
    const auto packets = encode_with_session(source, 128000);
    // One second of source in 20 ms frames gives 50 packets.
    ASSERT_EQ(packets.size(), 50u);
    constexpr uint16_t kPreSkip = 312;  // libopus's look-ahead at 48 kHz
    const std::string webm = dir.path("ours.webm");
    vt::write_file(webm, webm_of(packets, kPreSkip));
    const std::string ogg = dir.path("ours.opus");
    const std::string ffmpeg = vt::require_tool("ffmpeg");
    // opusdec reads Ogg, so the WebM is remuxed without re-encoding.
    vt::make_fixture(ffmpeg + " -v error -y -i '" + webm + "' -c copy '" + ogg + "'", ogg, {webm});

    struct Reader {
        const char* name;
        std::string command;  // reads `input`, writes `out`
        std::string input;
        std::string opusdec;  // when given, first makes `input` from the Ogg file
    };
    const std::string out = dir.path("decoded.f32"), wav = dir.path("decoded.wav");
    // Two ffmpeg decoders read the WebM directly. The opusdec path first writes a float WAV, which
    // ffmpeg then turns into raw f32.
    const Reader readers[] = {
        {"ffmpeg native", ffmpeg + " -v error -y -c:a opus -i '" + webm + "' -f f32le '" + out + "'", webm, ""},
        {"ffmpeg libopus", ffmpeg + " -v error -y -c:a libopus -i '" + webm + "' -f f32le '" + out + "'", webm, ""},
        {"opusdec", ffmpeg + " -v error -y -i '" + wav + "' -f f32le -c:a pcm_f32le '" + out + "'", wav,
         vt::require_tool("opusdec") + " --quiet --float --rate 48000 '" + ogg + "' '" + wav + "'"},
    };
    for (const Reader& r : readers) {
        // Only the opusdec reader has this extra step. The other readers leave opusdec empty.
        if (!r.opusdec.empty()) vt::make_fixture(r.opusdec, wav, {ogg});
        vt::make_fixture(r.command, out, {r.input});
        const auto decoded = floats_of(vt::read_file(out));
        // The last frame's 312 delayed samples are not in the stream.
        const size_t count = source.size() - kPreSkip * kChannels;
        ASSERT_GE(decoded.size(), count) << r.name;
        // Offset 0 assumes each reader has already trimmed the pre-skip. A 20 dB floor allows
        // noise energy up to 1% of the signal.
        EXPECT_GT(snr_db(source, decoded, 0, count), 20.0) << r.name;
    }
}

}  // namespace
