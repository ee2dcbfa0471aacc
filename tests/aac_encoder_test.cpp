// AAC through the audio encode session and our audio converter, checked by
// independent readers: the packets written as ADTS by our ADTS muxer are
// probed and decoded by ffmpeg and by GStreamer with FAAD2; timestamps are
// those ffmpeg's own AAC encoder gives the same audio, and muxed into MP4 by
// our writer the audio plays where its pts says (a beep found by ffmpeg and
// GStreamer at its time, beside a flash from our encode session); the flush
// drains every frame; the magic cookie is the AudioSpecificConfig.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "codec/audio_toolbox_encoder.h"
#include "platform/audio_toolbox.h"
#include "support/fixture_cache.h"
#include "support/generic_demux.h"
#include "support/gst_buffers.h"
#include "support/mux_client.h"
#include "support/tools.h"
#include "support/video_frames.h"
#include "vorla/vorla.h"

using vorla::platform::OSStatus;
using vorla::platform::testing::AudioConverterCall;

namespace {
OSStatus g_fail_new = 0;
OSStatus g_fail_fill = 0;
}  // namespace

namespace vorla::platform::testing {
OSStatus take_audio_converter_failure(AudioConverterCall call) {
    OSStatus& slot = call == AudioConverterCall::New ? g_fail_new : g_fail_fill;
    OSStatus s = slot;
    slot = 0;
    return s;
}
}  // namespace vorla::platform::testing

namespace {

struct Encoded {
    std::vector<vorla_pipeline_ffi_packet> packets;  // payloads owned here
    vt::Bytes cookie;
    ~Encoded() {
        for (auto& p : packets) vorla_pipeline_ffi_packet_free(&p);
    }
};

std::vector<float> floats_of(const vt::Bytes& b) {
    std::vector<float> f(b.size() / 4);
    if (!f.empty()) memcpy(f.data(), b.data(), f.size() * 4);
    return f;
}

std::vector<float> tone(uint32_t rate, uint32_t channels, size_t frames) {
    std::vector<float> pcm(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            pcm[i * channels + c] = float(0.4 * std::sin(2 * M_PI * (440.0 + 220 * c) * i / rate));
    return pcm;
}

// Source against decoded samples that start `offset` floats later.
double snr_db(const std::vector<float>& ref, const std::vector<float>& got, size_t offset) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        signal += double(ref[i]) * ref[i];
        const double d = double(ref[i]) - got[offset + i];
        noise += d * d;
    }
    return 10 * std::log10(signal / std::max(noise, 1e-20));
}

void drain(vorla_audio_encode_session* s, Encoded& out) {
    for (;;) {
        vorla_pipeline_ffi_packet p{};
        uint8_t has = 0;
        ASSERT_EQ(vorla_audio_encode_session_poll_packet(s, &p, &has), 0u);
        if (!has) return;
        out.packets.push_back(p);
    }
}

// Pushes `pcm` in chunks of `chunk` frames with pts 1000 first, polling
// after every push, then flushes.
void encode(const std::vector<float>& pcm, uint32_t rate, uint16_t channels, size_t chunk,
            uint32_t tb_den, Encoded& out, int64_t first_pts = 1000) {
    vorla_audio_encode_config cfg;
    vorla_audio_encode_config_aac(&cfg, rate, 1, tb_den);
    cfg.channels = channels;
    vorla_audio_encode_session* s = nullptr;
    ASSERT_EQ(vorla_audio_encoder_open(&cfg, &s), 0u);
    vorla_pipeline_ffi_stream_info info{};
    ASSERT_EQ(vorla_audio_encode_session_stream_info(s, &info), 0u);
    EXPECT_EQ(info.config, nullptr);  // no cookie before the first packet
    EXPECT_EQ(info.codec, 4u);
    EXPECT_EQ(info.stream_tag, 11u);
    EXPECT_EQ(info.sample_rate, rate);
    EXPECT_EQ(info.channels, channels);
    EXPECT_EQ(info.time_base.time_base_den, tb_den);
    const size_t frames = pcm.size() / channels;
    for (size_t at = 0; at < frames; at += chunk) {
        const size_t n = std::min(chunk, frames - at);
        vorla_frame f{};
        f.pts = first_pts + int64_t(at);  // ignored after the first frame
        f.sample_rate = rate;
        f.channels = channels;
        f.format = 2;
        f.data = reinterpret_cast<uint8_t*>(const_cast<float*>(pcm.data() + at * channels));
        f.len = n * channels * 4;
        ASSERT_EQ(vorla_audio_encode_session_push_pcm(s, &f), 0u);
        drain(s, out);
    }
    ASSERT_EQ(vorla_audio_encode_session_flush(s), 0u);
    drain(s, out);
    ASSERT_EQ(vorla_audio_encode_session_stream_info(s, &info), 0u);
    out.cookie.assign(info.config, info.config + info.config_len);
    vorla_pipeline_ffi_stream_info_free(&info);
    vorla_frame again{};
    again.format = 2;
    EXPECT_EQ(vorla_audio_encode_session_push_pcm(s, &again), 7u);  // Closed
    EXPECT_EQ(vorla_audio_encode_session_flush(s), 0u);
    vorla_audio_encode_session_close(s);
}

vt::Bytes adts_of(const Encoded& e, uint32_t rate, uint32_t channels) {
    vorla_adts_muxer* m = vorla_adts_muxer_create(rate, channels);
    for (const auto& p : e.packets) {
        vorla_packet in{};
        in.pts = p.pts;
        in.data = p.data;
        in.len = p.len;
        EXPECT_EQ(vorla_adts_muxer_push_packet(m, &in), 0u);
    }
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_adts_muxer_poll_bytes(m, &data, &len), 0u);
    vt::Bytes out(data, data + len);
    vorla_buffer_free(data, len);
    vorla_adts_muxer_close(m);
    return out;
}

// The AudioSpecificConfig of AAC-LC: object type 2, rate index, channels.
vt::Bytes asc(uint32_t rate, uint32_t channels) {
    const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};
    uint32_t index = 0;
    while (rates[index] != rate) ++index;
    const uint32_t bits = (2u << 11) | (index << 7) | (channels << 3);
    return {uint8_t(bits >> 8), uint8_t(bits)};
}

struct AacCase {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    size_t chunk;   // frames per push
    size_t frames;  // total, not a multiple of 1024
};

void PrintTo(const AacCase& c, std::ostream* os) { *os << c.name; }

class AacAgainstFfmpeg : public ::testing::TestWithParam<AacCase> {};

TEST_P(AacAgainstFfmpeg, AdtsProbesDecodesAndCoversInput) {
    const AacCase& c = GetParam();
    const auto pcm = tone(c.rate, c.channels, c.frames);
    Encoded e;
    encode(pcm, c.rate, c.channels, c.chunk, c.rate, e);
    ASSERT_FALSE(e.packets.empty());
    EXPECT_EQ(e.cookie, asc(c.rate, c.channels));

    // pts: the time of the audio each packet carries, from the first
    // frame's pts: the encoder's 1024 frames of priming first, then the
    // packet with the first frame pushed; packets drained at the flush
    // continue one duration apart.
    for (size_t k = 0; k < e.packets.size(); ++k) {
        EXPECT_EQ(e.packets[k].pts, 1000 + (int64_t(k) - 1) * 1024) << "packet " << k;
        EXPECT_EQ(e.packets[k].dts, e.packets[k].pts);
        EXPECT_EQ(e.packets[k].duration, 1024);
        EXPECT_EQ(e.packets[k].keyframe, 1);
    }
    // Every input frame is in some packet: the encoder delays by one block.
    EXPECT_GE(e.packets.size() * 1024, c.frames + 1024);

    vt::TempDir dir;
    const std::string path = dir.path("ours.aac");
    vt::write_file(path, adts_of(e, c.rate, c.channels));
    const auto streams = vt::ffprobe_streams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), "aac");
    EXPECT_EQ(streams[0].at("profile"), "LC");
    EXPECT_EQ(streams[0].at("sample_rate"), std::to_string(c.rate));
    EXPECT_EQ(streams[0].at("channels"), std::to_string(c.channels));

    const std::string raw = dir.path("decoded.f32");
    vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -y -i '" + path + "' -f f32le '" + raw + "'", raw, {path});
    const auto decoded = floats_of(vt::read_file(raw));
    // ADTS carries no priming count: the first 1024 decoded frames are the
    // encoder's delay. The decoded length covers the whole input.
    const size_t delay = 1024 * c.channels;
    ASSERT_GE(decoded.size(), delay + pcm.size());
    EXPECT_GT(snr_db(pcm, decoded, delay), 20.0);

    // A second reader: GStreamer's ADTS parser and the FAAD2 decoder, which
    // drops the first frame's output (the encoder's delay) itself.
    const std::string faad = dir.path("faad.f32");
    vt::make_fixture(vt::require_tool("gst-launch-1.0") + " -q filesrc location='" + path +
                         "' ! aacparse ! faad ! audioconvert ! audio/x-raw,format=F32LE,channels=" +
                         std::to_string(c.channels) + " ! filesink location='" + faad + "'",
                     faad, {path});
    const auto by_faad = floats_of(vt::read_file(faad));
    ASSERT_GE(by_faad.size(), pcm.size());
    EXPECT_GT(snr_db(pcm, by_faad, 0), 20.0);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, AacAgainstFfmpeg,
    ::testing::Values(AacCase{"stereo44k_by100", 44100, 2, 100, 44100 + 300},
                      AacCase{"stereo44k_by1024", 44100, 2, 1024, 30000},
                      AacCase{"stereo44k_by4410", 44100, 2, 4410, 44100 + 5},
                      AacCase{"mono48k_by4410", 48000, 1, 4410, 20000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- where the audio plays ----

// A source with a beep: silence, then a 1 kHz tone from `onset` seconds on
// for 0.1 s, 2 s in all at 48 kHz stereo, written by `tool` (ffmpeg or sox)
// as a WAV file and read back as floats by ffmpeg.
struct BeepSource {
    std::string wav;
    std::vector<float> pcm;
};

BeepSource beep_source(const vt::TempDir& dir, const std::string& tool, double onset) {
    BeepSource b;
    b.wav = dir.path(tool + "_beep.wav");
    const std::string at = std::to_string(onset);
    if (tool == "sox")
        vt::make_fixture(vt::require_tool("sox") + " -n -r 48000 -c 2 -b 16 '" + b.wav + "' synth 0.1 sine 1000 pad " +
                             at + " " + std::to_string(1.9 - onset),
                         b.wav);
    else
        vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -f lavfi -i \"aevalsrc=if(between(t\\," + at +
                             "\\," + at + "+0.1)\\,0.5*sin(2*PI*1000*(t-" + at +
                             "))\\,0)|if(between(t\\," + at + "\\," + at + "+0.1)\\,0.5*sin(2*PI*1000*(t-" + at +
                             "))\\,0):s=48000:d=2\" -c:a pcm_s16le -y '" + b.wav + "'",
                         b.wav);
    const std::string raw = dir.path(tool + "_beep.f32");
    vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -i '" + b.wav + "' -f f32le -y '" + raw + "'", raw, {b.wav});
    b.pcm = floats_of(vt::read_file(raw));
    return b;
}

// The first frame whose level (any channel) passes a quarter of full scale.
size_t onset_frame(const std::vector<float>& pcm, uint32_t channels) {
    for (size_t i = 0; i < pcm.size(); ++i)
        if (std::fabs(pcm[i]) > 0.25f) return i / channels;
    return SIZE_MAX;
}

// Our packets' pts against those ffmpeg's own AAC encoder gives the same
// audio (its framecrc, in 1/48000): priming first at -1024, then one packet
// per 1024 frames from 0; the packets come out alike in number.
TEST(AacEncoder, StampsMatchFfmpegsEncoder) {
    vt::TempDir dir;
    const BeepSource src = beep_source(dir, "sox", 0.5);
    Encoded e;
    encode(src.pcm, 48000, 2, 4410, 48000, e, 0);
    const std::string crc = vt::fixture_output(
        vt::require_tool("ffmpeg") + " -v error -i '" + src.wav + "' -c:a aac -b:a 128k -f framecrc -", {src.wav});
    std::vector<int64_t> theirs;
    std::istringstream lines(crc);
    for (std::string line; std::getline(lines, line);) {
        std::string_view v = line;
        if (line.empty() || line[0] == '#' || !vt::take(v, "0,")) continue;
        while (vt::take(v, " ")) {
        }
        const bool negative = vt::take(v, "-");
        auto dts = vt::take_number(v);
        ASSERT_TRUE(dts) << line;
        theirs.push_back(negative ? -int64_t(*dts) : int64_t(*dts));
    }
    ASSERT_EQ(e.packets.size(), theirs.size());
    for (size_t k = 0; k < theirs.size(); ++k) EXPECT_EQ(e.packets[k].pts, theirs[k]) << "packet " << k;
    EXPECT_EQ(theirs.front(), -1024);
}

// The beep of each source lands at its own time: our packets, muxed into
// MP4 by our writer and decoded by ffmpeg (every packet's audio, the
// priming packet's included); a decoded sample's time is the pts of the
// packet it came from plus its place in it. The onset is found to the
// sample, well inside one packet's 1024 frames.
TEST(AacEncoder, BeepPlaysAtItsTimeAfterMp4) {
    vt::TempDir dir;
    for (const std::string tool : {"ffmpeg", "sox"}) {
        const BeepSource src = beep_source(dir, tool, 0.5);
        const size_t source_onset = onset_frame(src.pcm, 2);
        ASSERT_NEAR(double(source_onset), 24000.0, 8.0) << tool;
        Encoded e;
        encode(src.pcm, 48000, 2, 4410, 48000, e, 0);
        vt::MuxTrack track{false, 1, VORLA_CODEC_AAC, 48000, 0, 0, 48000, 2, e.cookie};
        std::vector<vt::MuxPacket> packets;
        for (const auto& p : e.packets)
            packets.push_back({1, p.pts, p.dts, p.duration, true, vt::Bytes(p.data, p.data + p.len)});
        const std::string mp4 = dir.path(tool + "_ours.mp4");
        vt::write_file(mp4, vt::mux_file({track}, packets));
        const std::string out = dir.path(tool + "_decoded.f32");
        vt::make_fixture(vt::require_tool("ffmpeg") + " -v error -i '" + mp4 + "' -f f32le -y '" + out + "'", out,
                         {mp4});
        const auto decoded = floats_of(vt::read_file(out));
        EXPECT_EQ(decoded.size(), e.packets.size() * 1024 * 2) << "every packet decoded, none left out";
        const size_t at = onset_frame(decoded, 2);
        ASSERT_LT(at / 1024, e.packets.size()) << tool;
        const int64_t onset = e.packets[at / 1024].pts + int64_t(at % 1024);
        EXPECT_NEAR(double(onset), double(source_onset), 16.0)
            << tool << " source: the beep plays " << onset - int64_t(source_onset) << " frames from its time";
    }
}

// (pts_time, value) of every `key` that ffmpeg's metadata printer
// (`metadata=print:file=-`: a line "frame:N pts:P pts_time:T", then
// "key=value" lines) wrote, in order.
std::vector<std::pair<double, double>> printed(const std::string& out, const std::string& key) {
    std::vector<std::pair<double, double>> values;
    std::istringstream lines(out);
    double time = 0;
    for (std::string line; std::getline(lines, line);) {
        if (auto at = line.find("pts_time:"); line.rfind("frame:", 0) == 0 && at != std::string::npos)
            time = std::stod(line.substr(at + 9));
        else if (line.rfind(key + "=", 0) == 0)
            values.emplace_back(time, std::stod(line.substr(key.size() + 1)));
    }
    return values;
}

// Where ffmpeg finds the flash (the first bright picture; none without
// video) and the beep (the end of the leading silence, to the sample) of an
// MP4, in the file's times as it reads them.
struct Marks {
    double flash = -1, beep = -1;
};

Marks ffmpeg_marks(const std::string& mp4, bool video) {
    const std::string ffmpeg = vt::require_tool("ffmpeg") + " -v error -copyts -i '" + mp4 + "'";
    Marks m;
    if (video)
        for (auto [time, luma] : printed(vt::fixture_output(ffmpeg + " -map 0:v -vf signalstats,metadata=print:key="
                                                                     "lavfi.signalstats.YAVG:file=- -f null -",
                                                            {mp4}),
                                         "lavfi.signalstats.YAVG"))
            if (luma > 128 && m.flash < 0) m.flash = time;
    const auto ends = printed(vt::fixture_output(ffmpeg + " -map 0:a -af silencedetect=n=-30dB:d=0.3,ametadata="
                                                          "print:key=lavfi.silence_end:file=- -f null -",
                                                 {mp4}),
                              "lavfi.silence_end");
    if (!ends.empty()) m.beep = ends.front().second;
    return m;
}

// Lip sync: a 30 fps picture turning white at 1 s and a beep at 1 s, the
// pictures through our H.264 encode session (in milliseconds without
// durations, as a WebM decode session hands them out), the audio through
// our AAC session (from pts 0 at 1/48000), muxed together by our writer.
// GStreamer plays the file as its times say: in its running time the
// priming packet comes before the start and every other packet at its pts,
// so the flash and the beep (its sample found in ffmpeg's decoding of every
// packet) both land at 1 s. ffmpeg lifts the priming packet's negative
// composition time to 0 and the audio track with it, as it does for its own
// AAC encoder in a fragmented MP4 of its own (no edit list either): it finds
// the flash at 1 s and our beep where it finds theirs, one packet (21.3 ms)
// after 1 s. Stamped a packet later (the converter's look-ahead counted as
// audio), ours would play 42.7 ms late there.
TEST(AacEncoder, MuxedWithVideoPlaysAtItsTime) {
    vt::TempDir dir;
    const std::string ffmpeg = vt::require_tool("ffmpeg");
    const std::string raw = dir.path("flash.nv12");
    vt::make_fixture(ffmpeg +
                         " -v error -f lavfi -i \"color=black:size=160x120:rate=30,format=yuv420p,geq=lum='if(eq(N\\,"
                         "30)\\,235\\,16)':cb=128:cr=128\" -frames:v 60 -pix_fmt nv12 -f rawvideo -y '" +
                         raw + "'",
                     raw);
    const vt::Nv12Clip clip{160, 120, 60, vt::read_file(raw)};
    ASSERT_EQ(clip.bytes.size(), clip.frame_size() * clip.frames);
    const vt::DemuxResult video = vt::demux(vt::encode_session_file(
        clip, VORLA_CODEC_H264, 1, 1000, 30, 0, [](size_t i) { return (int64_t(i) * 1000 + 15) / 30; },
        [](size_t) { return 0; }));
    ASSERT_EQ(video.streams.size(), 1u);
    ASSERT_EQ(video.packets.size(), clip.frames);

    const BeepSource src = beep_source(dir, "ffmpeg", 1.0);
    const size_t source_onset = onset_frame(src.pcm, 2);
    ASSERT_NEAR(double(source_onset), 48000.0, 8.0);
    Encoded audio;
    encode(src.pcm, 48000, 2, 960, 48000, audio, 0);
    ASSERT_EQ(audio.packets.at(1).pts, 0) << "the packet with the first sample";

    // Both tracks' packets in time order.
    std::vector<std::pair<double, vt::MuxPacket>> timed;
    for (const auto& p : video.packets)
        timed.push_back({p.dts / 1000.0, {0, p.pts, p.dts, p.duration, p.keyframe, p.data}});
    for (const auto& p : audio.packets)
        timed.push_back({p.dts / 48000.0, {1, p.pts, p.dts, p.duration, true, vt::Bytes(p.data, p.data + p.len)}});
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<vt::MuxPacket> packets;
    for (auto& [time, p] : timed) packets.push_back(std::move(p));
    const std::string ours = dir.path("ours.mp4");
    vt::write_file(ours, vt::mux_file({{true, 0, VORLA_CODEC_H264, 1000, clip.width, clip.height, 0, 0,
                                        video.streams[0].config},
                                       {false, 1, VORLA_CODEC_AAC, 48000, 0, 0, 48000, 2, audio.cookie}},
                                      packets));

    // GStreamer, in running time.
    const std::string demux = "filesrc location=" + ours + " ! qtdemux name=d d.";
    const auto pictures = vt::gst_buffers(demux + "video_0 ! identity single-segment=true", dir);
    ASSERT_EQ(pictures.size(), clip.frames);
    EXPECT_EQ(pictures[30].pts_ns, 1000000000) << "the flash";
    vt::TempDir audio_dir;
    const auto blocks = vt::gst_buffers(demux + "audio_0 ! identity single-segment=true", audio_dir);
    ASSERT_EQ(blocks.size(), audio.packets.size());
    EXPECT_EQ(blocks[0].pts_ns, -1) << "the priming packet plays before the start";
    for (size_t k = 1; k < blocks.size(); ++k)
        EXPECT_NEAR(double(blocks[k].pts_ns), double(audio.packets[k].pts) * 1e9 / 48000, 1.0) << "packet " << k;
    const std::string decoded = dir.path("ours.f32");
    vt::make_fixture(ffmpeg + " -v error -i '" + ours + "' -map 0:a -f f32le -y '" + decoded + "'", decoded, {ours});
    const auto samples = floats_of(vt::read_file(decoded));
    EXPECT_EQ(samples.size(), audio.packets.size() * 1024 * 2) << "every packet decoded, none left out";
    const size_t at = onset_frame(samples, 2);
    ASSERT_LT(at / 1024, blocks.size());
    const double beep = double(blocks[at / 1024].pts_ns) / 1e9 + double(at % 1024) / 48000;
    EXPECT_NEAR(beep, double(source_onset) / 48000, 0.0005) << "GStreamer plays the beep " << (beep - 1.0) * 1000
                                                           << " ms after the flash";

    // ffmpeg, beside its own encoder's AAC in a fragmented MP4 of its own.
    const std::string theirs = dir.path("theirs.mp4");
    vt::make_fixture(ffmpeg + " -v error -i '" + src.wav +
                         "' -c:a aac -b:a 128k -movflags frag_keyframe+empty_moov -y '" + theirs + "'",
                     theirs, {src.wav});
    const Marks our = ffmpeg_marks(ours, true), their = ffmpeg_marks(theirs, false);
    EXPECT_NEAR(our.flash, 1.0, 0.0005);
    ASSERT_GT(their.beep, 0);
    EXPECT_NEAR(our.beep, their.beep, 0.001)
        << "ffmpeg plays our beep at " << our.beep << " s, " << (our.beep - our.flash) * 1000
        << " ms after the flash; its own encoder's at " << their.beep << " s";
}

// The same PCM pushed in different chunks gives the same packets.
TEST(AacEncoder, ChunkingDoesNotChangePackets) {
    const auto pcm = tone(44100, 2, 12000);
    Encoded a, b;
    encode(pcm, 44100, 2, 100, 44100, a);
    encode(pcm, 44100, 2, 4410, 44100, b);
    ASSERT_EQ(a.packets.size(), b.packets.size());
    for (size_t k = 0; k < a.packets.size(); ++k) {
        ASSERT_EQ(a.packets[k].len, b.packets[k].len) << k;
        EXPECT_EQ(memcmp(a.packets[k].data, b.packets[k].data, a.packets[k].len), 0) << k;
    }
}

// Time base 1/1000 at 48 kHz: duration 21, the priming packet at first -
// 21 (1024 frames before, toward zero), the fourth packet (from frame 2048)
// at first + 42; with num 0 every pts is the first and every duration 0.
TEST(AacEncoder, TimestampsInOtherTimeBases) {
    const auto pcm = tone(48000, 2, 10240);
    Encoded ms;
    encode(pcm, 48000, 2, 1024, 1000, ms, 7);
    ASSERT_GE(ms.packets.size(), 4u);
    EXPECT_EQ(ms.packets[0].pts, 7 - 21);
    EXPECT_EQ(ms.packets[1].pts, 7);
    EXPECT_EQ(ms.packets[3].pts, 7 + 42);
    for (const auto& p : ms.packets) EXPECT_EQ(p.duration, 21);

    vorla_audio_encode_config cfg;
    vorla_audio_encode_config_aac(&cfg, 48000, 0, 1000);
    vorla_audio_encode_session* s = nullptr;
    ASSERT_EQ(vorla_audio_encoder_open(&cfg, &s), 0u);
    vorla_frame f{};
    f.pts = -5;
    f.sample_rate = 48000;
    f.channels = 2;
    f.format = 2;
    f.data = reinterpret_cast<uint8_t*>(const_cast<float*>(pcm.data()));
    f.len = pcm.size() * 4;
    ASSERT_EQ(vorla_audio_encode_session_push_pcm(s, &f), 0u);
    ASSERT_EQ(vorla_audio_encode_session_flush(s), 0u);
    Encoded zero;
    drain(s, zero);
    EXPECT_FALSE(zero.packets.empty());
    for (const auto& p : zero.packets) {
        EXPECT_EQ(p.pts, -5);
        EXPECT_EQ(p.duration, 0);
    }
    vorla_audio_encode_session_close(s);
}

// A very large first pts: the timestamps saturate instead of wrapping.
TEST(AacEncoder, TimestampsSaturate) {
    const auto pcm = tone(44100, 1, 5000);
    Encoded e;
    encode(pcm, 44100, 1, 5000, 44100, e, INT64_MAX - 2000);
    ASSERT_GE(e.packets.size(), 3u);
    EXPECT_EQ(e.packets.back().pts, INT64_MAX);
    for (size_t k = 1; k < e.packets.size(); ++k)
        EXPECT_GE(e.packets[k].pts, e.packets[k - 1].pts);
}

// The stamp of a packet from the source frame its audio starts at: priming
// before the first frame, counts past 2^32 frames (no 32-bit cap), toward
// zero both ways, the final addition saturating both ways.
TEST(AacEncoder, StampFormula) {
    struct Case {
        int64_t first, start;
        uint64_t num;
        uint32_t den, rate;
        int64_t pts;
        uint64_t duration;
    };
    const int64_t big = int64_t(1) << 33;
    const Case cases[] = {
        {0, 4096, 1, 48000, 48000, 4096, 1024},
        {0, -1024, 1, 48000, 48000, -1024, 1024},
        {0, 4096, 1, 1000, 48000, 85, 21},
        {0, -1024, 1, 1000, 48000, -21, 21},
        {10, 0, 1, 48000, 48000, 10, 1024},
        {0, big, 1, 48000, 48000, big, 1024},
        {0, big, 1, 1000, 48000, big * 1000 / 48000, 21},
        {INT64_MAX - 5, big, 1, 48000, 48000, INT64_MAX, 1024},
        {INT64_MIN + 5, -big, 1, 48000, 48000, INT64_MIN, 1024},
        {0, INT64_MAX, 1, 4000000000u, 7350, INT64_MAX, 557278911},
        {-3, 9999, 0, 1000, 48000, -3, 0},
    };
    for (const Case& c : cases) {
        auto s = vorla::aac_packet_stamp(c.first, c.start, c.num, c.den, c.rate);
        EXPECT_EQ(s.pts, c.pts) << "from frame " << c.start << ", " << c.num << "/" << c.den;
        EXPECT_EQ(s.duration, c.duration) << "from frame " << c.start << ", " << c.num << "/" << c.den;
    }
}

// The converter's failures through the session: a converter that cannot be
// made is an encoder Backend error (6); a converter call that fails ends the
// pump without losing what was pushed.
TEST(AacEncoder, ConverterFailures) {
    vorla_audio_encode_config cfg;
    vorla_audio_encode_config_aac(&cfg, 44100, 1, 44100);
    vorla_audio_encode_session* s = nullptr;
    g_fail_new = -50;
    EXPECT_EQ(vorla_audio_encoder_open(&cfg, &s), 6u);
    EXPECT_EQ(s, nullptr);
    cfg.sample_rate = 44000;  // not an AAC rate: the converter refuses it
    EXPECT_EQ(vorla_audio_encoder_open(&cfg, &s), 6u);
    cfg.sample_rate = 44100;
    cfg.channels = 7;  // no layout for seven channels
    EXPECT_EQ(vorla_audio_encoder_open(&cfg, &s), 6u);

    const auto pcm = tone(44100, 2, 8192);
    auto run = [&](bool fail) {
        Encoded e;
        vorla_audio_encode_config c;
        vorla_audio_encode_config_aac(&c, 44100, 1, 44100);
        vorla_audio_encode_session* h = nullptr;
        EXPECT_EQ(vorla_audio_encoder_open(&c, &h), 0u);
        for (size_t at = 0; at < 8192; at += 2048) {
            vorla_frame f{};
            f.sample_rate = 44100;
            f.channels = 2;
            f.format = 2;
            f.data = reinterpret_cast<uint8_t*>(const_cast<float*>(pcm.data() + at * 2));
            f.len = 2048 * 2 * 4;
            if (fail && at == 2048) g_fail_fill = -50;
            EXPECT_EQ(vorla_audio_encode_session_push_pcm(h, &f), 0u);
            drain(h, e);
        }
        EXPECT_EQ(vorla_audio_encode_session_flush(h), 0u);
        drain(h, e);
        vorla_audio_encode_session_close(h);
        size_t total = 0;
        for (auto& p : e.packets) total += p.len;
        return std::pair(e.packets.size(), total);
    };
    EXPECT_EQ(run(true), run(false));
}

}  // namespace
