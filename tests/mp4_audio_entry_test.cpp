// Audio sample entries as real writers make them: ISO `mp4a` and `Opus`
// entries from ffmpeg and GStreamer's mp4mux, QuickTime sound entries of
// version 1 and 2 (the decoder boxes nested in `wave`) from ffmpeg's mov
// writer, GStreamer's qtmux and rewritten ffmpeg files. Every file is read
// through the generic demuxer and compared with ffprobe (configuration,
// sample rate, channel count, packets) and with mediainfo (rate, channels).
// Small built fixtures cover the fallbacks real writers rarely take.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "bitstream/aac_config.h"
#include "support/fixture_cache.h"
#include "support/generic_demux.h"
#include "support/mp4_boxes.h"
#include "support/tools.h"

namespace {

using vt::Bytes;

// --- files from the writers -------------------------------------------------

std::string ffmpeg_audio(uint32_t rate, uint32_t channels, const std::string& codec, const std::string& out,
                         const std::string& extra = "") {
    return vt::require_tool("ffmpeg") + " -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
           std::to_string(rate) + " -t 0.4 -ac " + std::to_string(channels) + " -c:a " + codec + " " + extra +
           " '" + out + "'";
}

std::string gst_audio(uint32_t rate, uint32_t channels, const std::string& encoder, const std::string& mux,
                      const std::string& out) {
    return vt::require_tool("gst-launch-1.0") + " -q audiotestsrc num-buffers=20 ! audio/x-raw,rate=" +
           std::to_string(rate) + ",channels=" + std::to_string(channels) + " ! audioconvert ! " + encoder +
           " ! " + mux + " ! filesink location='" + out + "'";
}

// Turns the `mp4a` entry of an ffmpeg file (version 0, `esds` a direct
// child) into a QuickTime sound entry of `version` 1 or 2 whose `esds` sits
// in `wave` after `frma` and an `mp4a` atom, ending with a terminator, as
// QuickTime-style writers lay it out. The fixed fields grow by 16 or 36
// bytes; the movie box is last in ffmpeg's files, so no chunk offset moves.
// The entry's channel count (which ffmpeg's ISO writer sets to 2) becomes
// `channels`.
Bytes to_quicktime_sound_entry(const Bytes& file, uint16_t version, uint16_t channels) {
    std::vector<vt::Box> top = vt::parse_boxes(file);
    EXPECT_EQ(top.front().type, "ftyp");
    EXPECT_EQ(top.back().type, "moov");
    // A QuickTime file: every brand becomes "qt  ", the size stays (the
    // chunk offsets count from the start of the file).
    Bytes& brands = top.front().payload;
    for (size_t at = 0; at + 4 <= brands.size(); at += 4)
        if (at != 4) std::memcpy(&brands[at], "qt  ", 4);
    vt::Box* stsd = top.back().find("trak")->find("mdia")->find("minf")->find("stbl")->find("stsd");
    vt::Box* entry = stsd->find("mp4a");
    EXPECT_NE(entry, nullptr);
    if (!entry) return {};
    const vt::Box* esds = entry->find("esds");
    EXPECT_NE(esds, nullptr);
    if (!esds) return {};
    Bytes fields = entry->payload;  // the 28 bytes of version 0
    EXPECT_EQ(fields.size(), 28u);
    const uint32_t rate = vt::get_u32(fields, 24) >> 16;
    fields[8] = uint8_t(version >> 8), fields[9] = uint8_t(version);
    fields[16] = uint8_t(channels >> 8), fields[17] = uint8_t(channels);  // ffmpeg's ISO entry says 2
    if (version == 1) {
        // samples per packet, bytes per packet, bytes per frame, bytes per sample
        fields = vt::cat({fields, vt::be32(1024), vt::be32(0), vt::be32(0), vt::be32(2)});
    } else {
        // Version 2 keeps constants in the version 0 fields and the real
        // rate (a 64-bit float) and channel count after them.
        fields[16] = 0, fields[17] = 3, fields[18] = 0, fields[19] = 16;
        fields[20] = 0xFF, fields[21] = 0xFE, fields[22] = 0, fields[23] = 0;
        fields[24] = 0, fields[25] = 1, fields[26] = 0, fields[27] = 0;
        double r = rate;
        uint64_t bits = 0;
        std::memcpy(&bits, &r, 8);
        fields = vt::cat({fields, vt::be32(72), vt::be64(bits), vt::be32(channels), vt::be32(0x7F000000),
                          vt::be32(0), vt::be32(0), vt::be32(0), vt::be32(1024)});
    }
    vt::Box wave = vt::container("wave", {vt::leaf("frma", {'m', 'p', '4', 'a'}), vt::leaf("mp4a", vt::be32(0)),
                                          *esds, vt::leaf(std::string(4, '\0'), {})});
    std::vector<vt::Box> children;
    for (const vt::Box& c : entry->children)
        if (c.type != "esds") children.push_back(c);
    children.insert(children.begin(), wave);
    *entry = vt::container("mp4a", std::move(children), fields);
    return vt::write_boxes(top);
}

struct FileCase {
    const char* name;
    const char* codec;  // ffprobe's codec name
    // Writes the file at the path.
    std::function<void(const std::string&)> make;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::function<void(const std::string&)> command(std::function<std::string(const std::string&)> line) {
    return [line](const std::string& path) { vt::make_fixture(line(path), path); };
}

std::function<void(const std::string&)> rewritten(uint32_t rate, uint16_t channels, uint16_t version) {
    return [=](const std::string& path) {
        const std::string mp4 = path + ".src.mp4";
        vt::make_fixture(ffmpeg_audio(rate, channels, "aac -b:a 48k", mp4), mp4);
        vt::write_file(path, to_quicktime_sound_entry(vt::read_file(mp4), version, channels));
    };
}

const FileCase kFiles[] = {
    {"ffmpeg_mp4_aac_48k_stereo", "aac",
     command([](auto p) { return ffmpeg_audio(48000, 2, "aac -b:a 64k", p); })},
    {"ffmpeg_mp4_aac_44k1_mono", "aac",
     command([](auto p) { return ffmpeg_audio(44100, 1, "aac -b:a 48k", p); })},
    {"ffmpeg_mp4_aac_22k05_stereo", "aac",
     command([](auto p) { return ffmpeg_audio(22050, 2, "aac -b:a 32k", p); })},
    {"ffmpeg_mp4_opus_stereo", "opus",
     command([](auto p) { return ffmpeg_audio(48000, 2, "libopus -b:a 32k", p); })},
    {"ffmpeg_mp4_opus_mono_from_16k", "opus",
     command([](auto p) { return ffmpeg_audio(16000, 1, "libopus -b:a 16k", p); })},
    {"ffmpeg_mov_v1_aac_48k_stereo", "aac",
     command([](auto p) { return ffmpeg_audio(48000, 2, "aac -b:a 64k", p, "-f mov"); })},
    {"ffmpeg_mov_v2_aac_96k_mono", "aac",
     command([](auto p) { return ffmpeg_audio(96000, 1, "aac -b:a 64k", p, "-f mov"); })},
    {"rewritten_v1_wave_aac_44k1_stereo", "aac", rewritten(44100, 2, 1)},
    {"rewritten_v2_wave_aac_22k05_mono", "aac", rewritten(22050, 1, 2)},
    {"gst_qtmux_avenc_aac_44k1_mono", "aac",
     command([](auto p) { return gst_audio(44100, 1, "avenc_aac ! aacparse", "qtmux", p); })},
    {"gst_qtmux_voaacenc_48k_stereo", "aac",
     command([](auto p) { return gst_audio(48000, 2, "voaacenc ! aacparse", "qtmux", p); })},
    {"gst_mp4mux_voaacenc_22k05_stereo", "aac",
     command([](auto p) { return gst_audio(22050, 2, "voaacenc ! aacparse", "mp4mux", p); })},
    {"gst_mp4mux_opus_stereo", "opus",
     command([](auto p) { return gst_audio(48000, 2, "opusenc", "mp4mux", p); })},
};

uint32_t codec_value(const std::string& name) { return name == "aac" ? 4 : name == "opus" ? 5 : 99; }

// mediainfo's "rate|channels" per audio track; a field it leaves empty is
// not compared.
std::vector<std::pair<std::string, std::string>> mediainfo_audio(const std::string& path) {
    std::string out = vt::fixture_output(
        vt::require_tool("mediainfo") + " --Inform='Audio;%SamplingRate%|%Channels%\\n' '" + path + "'", {path});
    std::vector<std::pair<std::string, std::string>> tracks;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        if (line.empty()) continue;
        size_t bar = line.find('|');
        tracks.emplace_back(line.substr(0, bar), bar == std::string::npos ? "" : line.substr(bar + 1));
    }
    return tracks;
}

class Mp4AudioEntry : public ::testing::TestWithParam<FileCase> {};

TEST_P(Mp4AudioEntry, MatchesFfprobeAndMediainfo) {
    const FileCase& c = GetParam();
    vt::TempDir dir;
    const std::string path = dir.path(std::string(c.name) + ".mp4");
    c.make(path);
    const Bytes file = vt::read_file(path);
    ASSERT_FALSE(file.empty());

    const vt::DemuxResult ours = vt::demux(file);
    const auto probe = vt::ffprobe_streams(path);
    ASSERT_EQ(probe.size(), 1u);
    ASSERT_EQ(ours.streams.size(), 1u);
    const vt::DemuxStream& s = ours.streams[0];
    auto field = [&](const char* key) {
        auto it = probe[0].find(key);
        return it == probe[0].end() ? std::string() : it->second;
    };
    ASSERT_EQ(field("codec_name"), c.codec);
    EXPECT_EQ(s.codec, codec_value(c.codec));
    EXPECT_FALSE(s.is_video);
    EXPECT_FALSE(s.config.empty());
    EXPECT_EQ(vt::hex(s.config), field("extradata"));
    EXPECT_EQ(std::to_string(s.sample_rate), field("sample_rate"));
    EXPECT_EQ(std::to_string(s.channels), field("channels"));

    const auto mi = mediainfo_audio(path);
    ASSERT_EQ(mi.size(), 1u);
    if (!mi[0].first.empty()) {
        EXPECT_EQ(std::to_string(s.sample_rate), mi[0].first) << "mediainfo rate";
    }
    if (!mi[0].second.empty()) {
        EXPECT_EQ(std::to_string(s.channels), mi[0].second) << "mediainfo channels";
    }

    vt::expect_track_matches(vt::ffprobe_packets(path), ours, s.track_id);
    for (const auto& chunking : vt::chunkings()) {
        SCOPED_TRACE(chunking.name);
        EXPECT_TRUE(vt::demux(file, chunking.sizes(file.size())) == ours);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, Mp4AudioEntry, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// --- AudioSpecificConfig fields ---------------------------------------------

struct AscCase {
    const char* name;
    const char* hex;
    std::optional<vorla::AacConfig> want;
};

void PrintTo(const AscCase& c, std::ostream* os) { *os << c.name; }

// object type, rate, configuration, channels, extension rate
vorla::AacConfig asc(uint8_t aot, uint32_t rate, uint8_t config, uint16_t channels, uint32_t ext = 0) {
    return {aot, rate, config, channels, ext};
}

const AscCase kAsc[] = {
    {"lc_48k_stereo", "1190", asc(2, 48000, 2, 2)},
    {"lc_44k1_mono", "1208", asc(2, 44100, 1, 1)},
    {"lc_22k05_stereo", "1390", asc(2, 22050, 2, 2)},
    {"lc_7350_index_12", "1608", asc(2, 7350, 1, 1)},
    // index 15, then 24 bits: 50000 Hz
    {"explicit_rate_50000", "178061A810", asc(2, 50000, 2, 2)},
    // object type 31 escape + 6 bits (42), 48 kHz, mono
    {"object_type_escape", "F94620", asc(42, 48000, 1, 1)},
    {"configuration_7_is_8_channels", "11B8", asc(2, 48000, 7, 8)},
    {"configuration_0_leaves_channels_to_the_entry", "1180", asc(2, 48000, 0, 0)},
    // SBR: core 24 kHz stereo, output 48 kHz, core object type LC
    {"sbr_reports_core_rate", "2B1188", asc(2, 24000, 2, 2, 48000)},
    // PS: core 24 kHz mono, output 48 kHz
    {"ps_keeps_mono_configuration", "EB0988", asc(2, 24000, 1, 1, 48000)},
    {"reserved_index_13", "1688", std::nullopt},
    {"one_byte", "12", std::nullopt},
    {"explicit_rate_cut", "1780", std::nullopt},
    {"empty", "", std::nullopt},
};

class AacConfigFields : public ::testing::TestWithParam<AscCase> {};

TEST_P(AacConfigFields, Parse) {
    const AscCase& c = GetParam();
    const Bytes bytes = vt::unhex(c.hex);
    auto got = vorla::parse_aac_config(bytes);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) return;
    EXPECT_EQ(got->object_type, c.want->object_type);
    EXPECT_EQ(got->sample_rate, c.want->sample_rate);
    EXPECT_EQ(got->channel_configuration, c.want->channel_configuration);
    EXPECT_EQ(got->channels, c.want->channels);
    EXPECT_EQ(got->extension_sample_rate, c.want->extension_sample_rate);
}

INSTANTIATE_TEST_SUITE_P(Asc, AacConfigFields, ::testing::ValuesIn(kAsc),
                         [](const auto& info) { return std::string(info.param.name); });

// --- sample entries built by hand --------------------------------------------

Bytes esds(const Bytes& asc) {
    using vt::cat;
    Bytes dsi = cat({Bytes{0x05, uint8_t(asc.size())}, asc});
    Bytes dcd = cat({Bytes{0x04, uint8_t(13 + dsi.size()), 0x40, 0x15}, Bytes(11, 0), dsi});
    Bytes es = cat({Bytes{0x03, uint8_t(3 + dcd.size()), 0, 1, 0}, dcd});
    return vt::full_box("esds", 0, 0, es);
}

// The 28 fixed bytes of a version 0 entry with `channels` and `rate`.
Bytes sound_fields(uint16_t version, uint16_t channels, uint32_t rate) {
    Bytes f(28, 0);
    f[7] = 1;
    f[8] = uint8_t(version >> 8), f[9] = uint8_t(version);
    f[16] = uint8_t(channels >> 8), f[17] = uint8_t(channels);
    f[19] = 16;
    f[24] = uint8_t(rate >> 8), f[25] = uint8_t(rate);
    return f;
}

Bytes v2_fields(uint32_t channels, double rate) {
    uint64_t bits = 0;
    std::memcpy(&bits, &rate, 8);
    return vt::cat({sound_fields(2, 3, 1), vt::be32(72), vt::be64(bits), vt::be32(channels),
                    vt::be32(0x7F000000), vt::be32(16), vt::be32(0), vt::be32(0), vt::be32(1024)});
}

struct EntryCase {
    const char* name;
    Bytes entry;
    uint32_t rate;
    uint16_t channels;
    const char* config;  // hex
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

Bytes wave(const Bytes& inner) {
    return vt::box("wave", vt::cat({vt::box("frma", {'m', 'p', '4', 'a'}), inner, vt::box(std::string(4, '\0'), {})}));
}

const Bytes kV1Extra = vt::cat({vt::be32(1024), vt::be32(0), vt::be32(0), vt::be32(2)});

std::vector<EntryCase> entry_cases() {
    using vt::box;
    using vt::cat;
    Bytes dops = box("dOps", Bytes{0, 6, 0x01, 0x38, 0, 0, 0xBB, 0x80, 0, 0, 1, 4, 2, 0, 4, 1, 2, 3, 5});
    return {
        {"configuration_0_takes_entry_channels", box("mp4a", cat({sound_fields(0, 6, 44100), esds({0x11, 0x80})})),
         48000, 6, "1180"},
        {"no_esds_takes_entry_fields", box("mp4a", sound_fields(0, 1, 32000)), 32000, 1, ""},
        {"v1_esds_in_wave", box("mp4a", cat({sound_fields(1, 2, 44100), kV1Extra, wave(esds({0x12, 0x08}))})),
         44100, 1, "1208"},
        {"v1_esds_direct", box("mp4a", cat({sound_fields(1, 2, 44100), kV1Extra, esds({0x12, 0x10})})), 44100, 2,
         "1210"},
        {"v2_rate_and_channels_from_wide_fields", box("mp4a", v2_fields(2, 192000.0)), 192000, 2, ""},
        {"v2_esds_in_wave", box("mp4a", cat({v2_fields(1, 96000.0), wave(esds({0x10, 0x08}))})), 96000, 1, "1008"},
        {"opus_channels_from_dops", box("Opus", cat({sound_fields(0, 2, 16000), dops})), 48000, 6,
         "4F707573486561640106380180BB00000000010402000401020305"},
        {"opus_without_dops_takes_entry_channels", box("Opus", sound_fields(0, 2, 16000)), 48000, 2, ""},
    };
}

class Mp4BuiltAudioEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(Mp4BuiltAudioEntry, RateChannelsConfig) {
    const EntryCase& c = GetParam();
    Bytes stbl = vt::simple_stbl(c.entry, {3}, 1024, 0);
    Bytes moov = vt::box("moov", vt::trak(1, 48000, "soun", stbl));
    vt::DemuxResult d = vt::demux(moov);
    ASSERT_EQ(d.streams.size(), 1u);
    EXPECT_EQ(d.streams[0].sample_rate, c.rate);
    EXPECT_EQ(d.streams[0].channels, c.channels);
    EXPECT_EQ(vt::hex(d.streams[0].config), vt::hex(vt::unhex(c.config)));
}

INSTANTIATE_TEST_SUITE_P(Built, Mp4BuiltAudioEntry, ::testing::ValuesIn(entry_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
