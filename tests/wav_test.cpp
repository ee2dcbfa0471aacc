// WAV: the writer's header and sizes, the parser's chunk walk, the handle's
// statuses, and agreement with sox, ffmpeg and ffprobe on files made at test
// time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fixture_cache.h"
#include "support/fault_hook.h"
#include "support/gst_buffers.h"
#include "support/handle_contract.h"
#include "support/tools.h"
#include "vorla/vorla.h"
#include "wav/wav.h"

namespace {

using vt::Bytes;

// The standard output of a command that reads `input`, as bytes.
Bytes output_bytes(const std::string& command, const std::string& input) {
    // The command's standard output comes back as a std::string. Copying it into Bytes lets raw
    // sample output from sox or ffmpeg be compared byte for byte with the sample vectors the tests
    // push.
    std::string out = vt::fixture_output(command, {input});
    return Bytes(out.begin(), out.end());
}

// Wraps the payload in a zeroed packet and returns the muxer's status, where 0 means success. The
// packet's data field is non-const, so the payload's bytes are cast to fit it.
uint32_t push(vorla_wav_muxer* m, const Bytes& payload) {
    vorla_packet p{};
    p.data = const_cast<uint8_t*>(payload.data());
    p.len = payload.size();
    p.pts = 12345;  // ignored
    return vorla_wav_muxer_push_packet(m, &p);
}

// EXPECT rather than ASSERT is used here so this helper can still return a value. If finish fails,
// data stays null and len stays 0, and the result is an empty vector. On success the library's
// buffer is copied out, then released with vorla_buffer_free using the same length.
Bytes finish(vorla_wav_muxer* m) {
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(vorla_wav_muxer_finish(m, &data, &len), 0u);
    Bytes out(data, data + len);
    vorla_buffer_free(data, len);
    return out;
}

// Reads a little-endian 32-bit field at byte offset `at`; the caller must keep at + 3 inside the
// vector. For example, the bytes 10 00 00 00 give 16.
uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
// Reads a little-endian 16-bit field. The bytes are promoted to int before the shift, so the high
// byte is not lost before the narrowing cast.
uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Appends the least significant byte first. For example, 44100 (0xAC44) is written as 44 ac 00 00,
// which is the order the expected header strings use.
void put_le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Little-endian 16-bit append, low byte first.
void put_le16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// A chunk with its id, size field (the body's length unless given) and pad.
Bytes chunk(const char* id, const Bytes& body, int64_t size_field = -1) {
    // `id` must point at four characters. A negative size_field means "use the body length".
    // Passing an explicit value lets a case write a size that disagrees with the body, as in the
    // "data size past the end is cut" case.
    Bytes c(id, id + 4);
    put_le32(c, size_field < 0 ? uint32_t(body.size()) : uint32_t(size_field));
    c.insert(c.end(), body.begin(), body.end());
    // The pad byte after an odd body is not counted in the size field. For example, a 5-byte LIST
    // body gives a size field of 5 and a 14-byte chunk (8 + 5 + 1).
    if (body.size() & 1) c.push_back(0);
    return c;
}

// Builds a PCM-style fmt body. The byte rate and block align use the bytes one sample takes,
// rounded up to a whole byte: 12 bits become 2 bytes, so 12-bit stereo gets align 4. With bits 0,
// (0 + 7) / 8 is 0, which gives the block-align-0 case.
Bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t len = 16) {
    Bytes b;
    put_le16(b, tag);
    put_le16(b, channels);
    put_le32(b, rate);
    put_le32(b, rate * channels * ((bits + 7) / 8));
    put_le16(b, uint16_t(channels * ((bits + 7) / 8)));
    put_le16(b, bits);
    // Resizing to len either cuts the body short or zero-extends it. At 14 the trailing bits field
    // is dropped; at 18 or 40 zero bytes are appended after it.
    b.resize(len, 0);
    return b;
}

// Starts from a 12-byte RIFF/WAVE header whose size field is filled in once all chunks are
// appended.
Bytes riff(std::initializer_list<Bytes> chunks) {
    Bytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    // The RIFF size counts everything after the "RIFF" id and the size field itself, so 8 is
    // subtracted.
    uint32_t size = uint32_t(out.size() - 8);
    std::memcpy(out.data() + 4, &size, 4);
    return out;
}

// Holds the parser's status together with the two outputs it fills on success.
struct Parsed {
    uint32_t status;
    vorla_stream_info info;
    vorla_packet packet;
};

// An empty vector is passed as a null pointer with length 0, so the parser always sees the same
// empty input. Per the contract table, null with length 0 gives status 5, while null with a
// nonzero length gives status 1.
Parsed parse(const Bytes& file) {
    // Value-initialised so that every field has a defined value even when parsing fails and
    // nothing is written.
    Parsed r{};
    r.status = vorla_wav_parse(file.empty() ? nullptr : file.data(), file.size(), &r.info,
                               &r.packet);
    return r;
}

// Each case checks the 44-byte header byte for byte, the total file size, the payload copied after
// the header, and the pad byte that follows an odd payload.
TEST(WavMuxer, HeaderCases) {
    struct Case {
        const char* name;
        uint32_t format;
        uint32_t rate;
        uint16_t channels, bits;
        size_t data;
        // The expected first 44 bytes, in lowercase hex as vt::hex produces them.
        const char* header;  // the 44 bytes, hex
        // Header plus data plus one pad byte when the data length is odd. For example, 3 bytes of
        // data give 44 + 3 + 1 = 48.
        size_t file_size;
    } cases[] = {
        {"empty 16-bit stereo", 0, 44100, 2, 16, 0,
         "52494646240000005741564566"
         "6d74201000000001000200"
         "44ac000010b102000400100064617461"
         "00000000", 44},
        // The pad byte is counted in the RIFF size: 36 + 3 + 1.
        {"three bytes padded", 0, 44100, 2, 16, 3,
         "52494646280000005741564566"
         "6d74201000000001000200"
         "44ac000010b102000400100064617461"
         "03000000", 48},
        {"float mono 32-bit", 1, 48000, 1, 32, 8,
         "524946462c0000005741564566"
         "6d74201000000003000100"
         "80bb000000ee02000400200064617461"
         "08000000", 52},
        {"24-bit stereo align 6", 0, 96000, 2, 24, 6,
         "524946462a0000005741564566"
         "6d74201000000001000200"
         "0077010000ca08000600180064617461"
         "06000000", 50},
        // Samples that do not fill whole bytes take the next whole number
        // of bytes: 12 bits two, 20 three, 5 one, 36 five, 45 six.
        {"12-bit mono align 2", 0, 8000, 1, 12, 1,
         "52494646260000005741564566"
         "6d74201000000001000100"
         "401f0000803e000002000c0064617461"
         "01000000", 46},
        {"20-bit stereo align 6", 0, 48000, 2, 20, 6,
         "524946462a0000005741564566"
         "6d74201000000001000200"
         "80bb00000065040006001400" "64617461"
         "06000000", 50},
        {"5-bit mono align 1", 0, 8000, 1, 5, 2,
         "52494646260000005741564566"
         "6d74201000000001000100"
         "401f0000401f0000010005006461746102000000", 46},
        {"36-bit mono align 5", 0, 8000, 1, 36, 5,
         "524946462a0000005741564566"
         "6d74201000000001000100"
         "401f0000409c0000050024006461746105000000", 50},
        {"45-bit stereo align 12", 0, 8000, 2, 45, 12,
         "52494646300000005741564566"
         "6d74201000000001000200"
         "401f0000007701000c002d0064617461" "0c000000", 56},
        {"rate 0 and 0 channels written as given", 0, 0, 0, 16, 0,
         "52494646240000005741564566"
         "6d74201000000001000000"
         "00000000000000000000100064617461"
         "00000000", 44},
    };
    // Each case builds a muxer from its own format, pushes one payload, and finishes. The muxer is
    // closed even though finish has already produced the file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The aggregate order is sample format, channels, rate, bits; sample format 0 is integer
        // and 1 is float, as in the cases above.
        vorla_wav_format f{c.format, c.channels, c.rate, c.bits};
        vorla_wav_muxer* m = vorla_wav_muxer_create_with_format(&f);
        ASSERT_NE(m, nullptr);
        // The payload bytes are 1, 2, 3 and so on, nonzero for every case length, so they cannot
        // be mistaken for the zero pad byte. A zero-length payload is still pushed, and the push
        // must succeed.
        Bytes data(c.data);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
        ASSERT_EQ(push(m, data), 0u);
        Bytes file = finish(m);
        vorla_wav_muxer_close(m);
        ASSERT_EQ(file.size(), c.file_size);
        EXPECT_EQ(vt::hex(file.data(), 44), c.header);
        // The long cast keeps the iterator arithmetic signed.
        EXPECT_EQ(Bytes(file.begin() + 44, file.begin() + 44 + long(c.data)), data);
        // An odd payload must be followed by a single zero byte, which is also the last byte of
        // the file.
        if (c.data & 1) {
            EXPECT_EQ(file.back(), 0);
        }
    }
}

// wav_sizes clamps both header fields at 0xFFFFFFFF. The cases trace this: 3 bytes give a RIFF
// size of 36 + 3 + 1 = 40. For 2^32 - 37 bytes (odd), 36 + the data + the pad reaches 2^32
// exactly, so RIFF clamps while the data field keeps its value. For 2^32 - 38 bytes (even) there
// is no pad, giving 0xFFFFFFFE. From 2^32 - 1 bytes upward, both fields clamp.
TEST(WavMuxer, SizesSaturateInsteadOfWrapping) {
    struct Case {
        uint64_t data;
        uint32_t riff, data_field;
    } cases[] = {
        {0, 36, 0},
        {3, 40, 3},
        {0xFFFFFFFFull - 36, 0xFFFFFFFFu, 0xFFFFFFDBu},  // 36 + odd + pad reaches 2^32
        {0xFFFFFFFFull - 37, 0xFFFFFFFEu, 0xFFFFFFDAu},
        {0xFFFFFFFFull, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {5000000000ull, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (auto c : cases) {
        auto s = vorla::wav_sizes(c.data);
        EXPECT_EQ(s.riff, c.riff) << c.data;
        EXPECT_EQ(s.data, c.data_field) << c.data;
    }
}

// Consecutive pushes are concatenated: 4 + 6 = 10 data bytes, so the file is 44 + 10 = 54 bytes
// and the data size field at offset 40 reads 10. After finish, both push and a second finish
// return status 2.
TEST(WavMuxer, FinishedMuxerRefusesFurtherUse) {
    vorla_wav_muxer* m = vorla_wav_muxer_create(44100, 2, 16);
    ASSERT_EQ(push(m, {1, 2, 3, 4}), 0u);
    ASSERT_EQ(push(m, {5, 6, 7, 8, 9, 10}), 0u);
    Bytes file = finish(m);
    ASSERT_EQ(file.size(), 54u);
    EXPECT_EQ(le32(file, 40), 10u);
    EXPECT_EQ(push(m, {1}), 2u);
    // The outputs are preset to arbitrary values. The refused second finish must leave len at 99.
    uint8_t* data = reinterpret_cast<uint8_t*>(&m);
    size_t len = 99;
    EXPECT_EQ(vorla_wav_muxer_finish(m, &data, &len), 2u);
    EXPECT_EQ(len, 99u);
    // Finishing does not release the handle, so close is still required.
    vorla_wav_muxer_close(m);
}

// Of the values tried, none besides the 0 and 1 used elsewhere is accepted; create returns null
// for each, and also for a null format.
TEST(WavMuxer, SampleFormatOutsideTheDefinedValuesIsRefused) {
    for (uint32_t value : {2u, 3u, 255u, 256u, 257u, 0xFFFFFFFFu}) {
        vorla_wav_format f{value, 1, 48000, 16};
        EXPECT_EQ(vorla_wav_muxer_create_with_format(&f), nullptr) << value;
    }
    EXPECT_EQ(vorla_wav_muxer_create_with_format(nullptr), nullptr);
}

TEST(WavParse, ChunkWalkCases) {
    // A PCM stereo 16-bit fmt, giving block align 4. The shared 1000-byte data chunk therefore
    // holds 1000 / 4 = 250 frames.
    Bytes fmt16 = chunk("fmt ", fmt_body(1, 2, 44100, 16));
    Bytes data1000 = chunk("data", Bytes(1000, 7));
    // The expected duration is the data length divided by block align, truncated. For example, 10
    // bytes at align 4 give 2, and a 1200-byte 45-bit stereo chunk at align 12 gives 100. Block
    // align 0 falls back to counting bytes. A missing data chunk is accepted, but a missing fmt is
    // not. A refused fmt fails the whole parse even when a valid one follows, while a valid later
    // fmt replaces an earlier one.
    struct Case {
        const char* name;
        Bytes file;
        uint32_t status;
        uint16_t channels;
        uint32_t rate;
        size_t data;
        int64_t duration;
    } cases[] = {
        {"canonical empty", riff({fmt16, chunk("data", {})}), 0, 2, 44100, 0, 0},
        {"1000 bytes of 16-bit stereo", riff({fmt16, data1000}), 0, 2, 44100, 1000, 250},
        {"odd LIST chunk and its pad skipped", riff({fmt16, chunk("LIST", Bytes(5, 'x')), data1000}), 0, 2, 44100, 1000, 250},
        {"data before fmt", riff({data1000, fmt16}), 0, 2, 44100, 1000, 250},
        {"data size past the end is cut", riff({fmt16, chunk("data", Bytes(10, 1), 1 << 30)}), 0, 2, 44100, 10, 2},
        {"last data chunk wins", riff({fmt16, chunk("data", Bytes(8, 1)), chunk("data", Bytes(4, 2))}), 0, 2, 44100, 4, 1},
        {"later fmt replaces", riff({fmt16, chunk("fmt ", fmt_body(3, 1, 48000, 32)), data1000}), 0, 1, 48000, 1000, 250},
        {"long fmt (18 bytes) read", riff({chunk("fmt ", fmt_body(3, 1, 8000, 32, 18)), data1000}), 0, 1, 8000, 1000, 250},
        {"no data chunk", riff({fmt16}), 0, 2, 44100, 0, 0},
        {"block align 0 counts bytes", riff({chunk("fmt ", fmt_body(1, 1, 8000, 0)), data1000}), 0, 1, 8000, 1000, 1000},
        // Frames of whole bytes: channels x the bytes one sample takes.
        {"4-bit mono: a byte a sample", riff({chunk("fmt ", fmt_body(1, 1, 8000, 4)), data1000}), 0, 1, 8000, 1000, 1000},
        {"12-bit mono", riff({chunk("fmt ", fmt_body(1, 1, 8000, 12)), data1000}), 0, 1, 8000, 1000, 500},
        {"20-bit stereo", riff({chunk("fmt ", fmt_body(1, 2, 8000, 20)), chunk("data", Bytes(1200, 7))}), 0, 2, 8000, 1200, 200},
        {"36-bit mono", riff({chunk("fmt ", fmt_body(1, 1, 8000, 36)), data1000}), 0, 1, 8000, 1000, 200},
        {"45-bit stereo", riff({chunk("fmt ", fmt_body(1, 2, 8000, 45)), chunk("data", Bytes(1200, 7))}), 0, 2, 8000, 1200, 100},
        {"16 bytes without fmt", riff({chunk("junk", {})}), 5, 0, 0, 0, 0},
        {"not RIFF", [&] { Bytes b = riff({fmt16}); b[0] = 'X'; return b; }(), 5, 0, 0, 0, 0},
        {"not WAVE", [&] { Bytes b = riff({fmt16}); b[8] = 'X'; return b; }(), 5, 0, 0, 0, 0},
        {"eleven bytes", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, 5, 0, 0, 0, 0},
        {"empty input", {}, 5, 0, 0, 0, 0},
        {"extensible refused", riff({chunk("fmt ", fmt_body(0xFFFE, 2, 48000, 24, 40)), data1000}), 5, 0, 0, 0, 0},
        {"fmt of 14 bytes", riff({chunk("fmt ", fmt_body(1, 2, 44100, 16, 14)), data1000}), 5, 0, 0, 0, 0},
        {"bad fmt before a good one", riff({chunk("fmt ", fmt_body(2, 2, 44100, 16)), fmt16, data1000}), 5, 0, 0, 0, 0},
        {"sample rate 0 refused", riff({chunk("fmt ", fmt_body(1, 2, 0, 16)), data1000}), 5, 0, 0, 0, 0},
    };
    // Every case runs with its outputs pre-filled, so it can be checked that a refusal leaves them
    // untouched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorla_stream_info info;
        vorla_packet packet;
        // Filling with 0xA5 makes any write, even of zeros, show up in the memcmp below.
        std::memset(&info, 0xA5, sizeof info);
        std::memset(&packet, 0xA5, sizeof packet);
        vorla_stream_info info_before = info;
        vorla_packet packet_before = packet;
        uint32_t s = vorla_wav_parse(c.file.empty() ? nullptr : c.file.data(), c.file.size(),
                                     &info, &packet);
        ASSERT_EQ(s, c.status);
        // Any nonzero status must leave both outputs exactly as they were before the call.
        if (s != 0) {
            EXPECT_EQ(std::memcmp(&info, &info_before, sizeof info), 0);
            EXPECT_EQ(std::memcmp(&packet, &packet_before, sizeof packet), 0);
            continue;
        }
        // On success the stream is PCM audio on track 0 with a time base of 1/rate, so pts and
        // duration count sample frames.
        EXPECT_EQ(info.codec, uint32_t(VORLA_CODEC_PCM));
        EXPECT_EQ(info.is_video, 0);
        EXPECT_EQ(info.track_id, 0u);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sample_rate, c.rate);
        EXPECT_EQ(info.time_base.time_base_num, 1u);
        EXPECT_EQ(info.time_base.time_base_den, c.rate);
        EXPECT_EQ(info.codec_config, nullptr);
        EXPECT_EQ(packet.len, c.data);
        // The packet's data pointer is null exactly when there are no data bytes.
        EXPECT_EQ(packet.data == nullptr, c.data == 0);
        EXPECT_EQ(packet.pts, 0);
        EXPECT_EQ(packet.dts, 0);
        EXPECT_EQ(packet.duration, c.duration);
        EXPECT_EQ(packet.keyframe, 1);
        EXPECT_EQ(packet.discard, 0);
        // Both outputs are released through their own free functions after each successful case.
        vorla_stream_info_free(&info);
        vorla_packet_free(&packet);
    }
}

// Files made by sox and ffmpeg with plain PCM headers: the parsed stream
// agrees with `sox --i` and the packet holds exactly the samples sox reads.
struct ToolFile {
    // Used as the test name, through PrintTo and the naming lambda.
    const char* name;
    const char* tool;  // "sox" or "ffmpeg"
    const char* args;  // encoding arguments
    // Passed to the tool as the output rate and channel count.
    int rate, channels;
};

// Makes gtest print the case name instead of the raw struct bytes.
void PrintTo(const ToolFile& c, std::ostream* os) { *os << c.name; }

class WavParseAgainstTools : public ::testing::TestWithParam<ToolFile> {};

// Runs `sox --i <flag>` on the file and strips trailing newlines and spaces, so the result can be
// compared with std::to_string of a parsed field.
std::string sox_info(const std::string& sox, const std::string& flag, const std::string& path) {
    std::string v = vt::fixture_output(sox + " --i " + flag + " " + path, {path});
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
}

TEST_P(WavParseAgainstTools, StreamAndSamples) {
    const auto& c = GetParam();
    // The returned string is used as the command prefix for sox.
    std::string sox = vt::require_tool("sox");
    vt::TempDir dir;
    std::string path = dir.path("in.wav");
    std::string r = std::to_string(c.rate), ch = std::to_string(c.channels);
    // sox synthesises a 0.3 s sweep from its null input (-n) and writes it with a plain PCM header
    // (-t wavpcm). The ffmpeg branch writes a 0.3 s sine from lavfi.
    if (std::string(c.tool) == "sox") {
        vt::make_fixture(sox + " -n -r " + r + " -c " + ch + " " + c.args + " -t wavpcm " + path +
                             " synth 0.3 sine 200-2000",
                         path);
    } else {
        std::string ffmpeg = vt::require_tool("ffmpeg");
        vt::make_fixture(ffmpeg + " -v error -y -f lavfi -i sine=frequency=440:duration=0.3:sample_rate=" +
                             r + " -ac " + ch + " " + c.args + " " + path,
                         path);
    }
    Bytes file = vt::read_file(path);
    Parsed p = parse(file);
    ASSERT_EQ(p.status, 0u);
    // Channels, rate and sample count as reported by sox must match the parsed values. The sample
    // count is compared with the packet's duration in frames.
    EXPECT_EQ(std::to_string(p.info.channels), sox_info(sox, "-c", path));
    EXPECT_EQ(std::to_string(p.info.sample_rate), sox_info(sox, "-r", path));
    EXPECT_EQ(std::to_string(p.packet.duration), sox_info(sox, "-s", path));
    // sox's raw output holds the file's samples in their stored encoding, so it must equal the
    // packet's bytes exactly.
    Bytes raw = output_bytes(sox + " " + path + " -t raw -", path);
    EXPECT_EQ(Bytes(p.packet.data, p.packet.data + p.packet.len), raw);
    vorla_stream_info_free(&p.info);
    vorla_packet_free(&p.packet);
}

// The lambda names each instantiation after its case, so a failure names the file variant.
INSTANTIATE_TEST_SUITE_P(
    Files, WavParseAgainstTools,
    ::testing::Values(ToolFile{"sox_u8_mono", "sox", "-b 8 -e unsigned-integer", 8000, 1},
                      ToolFile{"sox_s16_stereo", "sox", "-b 16 -e signed-integer", 44100, 2},
                      ToolFile{"sox_s24_stereo", "sox", "-b 24 -e signed-integer", 48000, 2},
                      ToolFile{"sox_s32_mono", "sox", "-b 32 -e signed-integer", 96000, 1},
                      ToolFile{"sox_f32_stereo", "sox", "-b 32 -e floating-point", 44100, 2},
                      ToolFile{"sox_s16_six", "sox", "-b 16 -e signed-integer", 48000, 6},
                      ToolFile{"ffmpeg_u8_stereo", "ffmpeg", "-c:a pcm_u8", 22050, 2},
                      ToolFile{"ffmpeg_s16_mono", "ffmpeg", "-c:a pcm_s16le", 16000, 1},
                      ToolFile{"ffmpeg_s16_stereo", "ffmpeg", "-c:a pcm_s16le", 48000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ffmpeg writes WAVE_FORMAT_EXTENSIBLE above 16 bits; that tag is refused.
TEST(WavParse, FfmpegExtensibleIsRefused) {
    // The fmt tag sits at byte 20 when fmt is the first chunk (12-byte RIFF header + 8-byte chunk
    // header). Asserting 0xFFFE there confirms the refusal comes from that tag and not from some
    // other fault.
    std::string ffmpeg = vt::require_tool("ffmpeg");
    vt::TempDir dir;
    std::string path = dir.path("ext.wav");
    vt::make_fixture(ffmpeg + " -v error -y -f lavfi -i sine=duration=0.1 -c:a pcm_s24le " + path, path);
    Bytes file = vt::read_file(path);
    ASSERT_EQ(le16(file, 20), 0xFFFE);
    EXPECT_EQ(parse(file).status, 5u);
}

// Our files: sox and ffprobe see the format we meant, and both read back
// exactly the samples we pushed.
struct WriteCase {
    // One write format per case, with what sox and ffprobe must report for the file the muxer
    // produces.
    const char* name;
    // 0 for integer and 1 for float, as in vorla_wav_format.
    uint32_t sample_format;
    uint16_t bits;
    uint16_t channels;
    uint32_t rate;
    const char* sox_encoding;  // `sox --i -e`
    const char* ffprobe_codec;
    // Arguments that make sox emit raw samples in the same encoding the muxer is told about.
    const char* sox_raw_args;  // how sox makes the raw samples we push
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WavWriteAgainstTools : public ::testing::TestWithParam<WriteCase> {};

// The raw samples are made by sox, wrapped by the muxer, and then read back by sox, ffmpeg and the
// parser, each of which must return the same bytes.
TEST_P(WavWriteAgainstTools, ReadBackExactly) {
    const auto& c = GetParam();
    std::string sox = vt::require_tool("sox");
    std::string ffmpeg = vt::require_tool("ffmpeg");
    vt::require_tool("ffprobe");
    vt::TempDir dir;
    std::string r = std::to_string(c.rate), ch = std::to_string(c.channels);
    // An odd number of sample frames of an 8-bit mono stream gives a pad byte.
    std::string made = vt::fixture_output(sox + " -n -r " + r + " -c " + ch + " " + c.sox_raw_args +
                                          " -t raw - synth 0.2001 sine 300-1200");
    // The bytes sox wrote to standard output are the exact payload that is pushed.
    Bytes samples(made.begin(), made.end());
    ASSERT_FALSE(samples.empty());
    vorla_wav_format f{c.sample_format, c.channels, c.rate, c.bits};
    vorla_wav_muxer* m = vorla_wav_muxer_create_with_format(&f);
    ASSERT_NE(m, nullptr);
    // Pushed in uneven pieces that do not follow sample boundaries.
    for (size_t off = 0; off < samples.size(); off += 1001)
        ASSERT_EQ(push(m, Bytes(samples.begin() + long(off),
                                samples.begin() + long(std::min(samples.size(), off + 1001)))),
                  0u);
    Bytes file = finish(m);
    vorla_wav_muxer_close(m);
    std::string path = dir.path("ours.wav");
    vt::write_file(path, file);

    // sox must read back the header fields the muxer was given.
    EXPECT_EQ(sox_info(sox, "-c", path), ch);
    EXPECT_EQ(sox_info(sox, "-r", path), r);
    EXPECT_EQ(sox_info(sox, "-e", path), c.sox_encoding);
    EXPECT_EQ(sox_info(sox, "-b", path), std::to_string(c.bits));
    EXPECT_EQ(output_bytes(sox + " " + path + " -t raw -", path), samples);

    // ffprobe must see exactly one audio stream with the intended codec, rate and channel count.
    auto streams = vt::ffprobe_streams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["codec_name"], c.ffprobe_codec);
    EXPECT_EQ(streams[0]["sample_rate"], r);
    EXPECT_EQ(streams[0]["channels"], ch);
    std::string err;
    std::string out;
    // substr(4) drops the "pcm_" prefix, leaving ffmpeg's raw format name, such as s16le. With
    // -c:a copy the samples pass through unconverted, so the output must equal what was pushed.
    EXPECT_EQ(vt::fixture_run(ffmpeg + " -v error -i " + path + " -c:a copy -f " + std::string(c.ffprobe_codec).substr(4) +
                                  " -",
                              {path}, &out, &err),
              0);
    // ffmpeg must also stay silent on standard error.
    EXPECT_EQ(err, "");
    EXPECT_EQ(Bytes(out.begin(), out.end()), samples);

    // The muxer's own output must round-trip through the parser to the same sample bytes.
    Parsed p = parse(file);
    ASSERT_EQ(p.status, 0u);
    EXPECT_EQ(Bytes(p.packet.data, p.packet.data + p.packet.len), samples);
    vorla_stream_info_free(&p.info);
    vorla_packet_free(&p.packet);
}

// Sample format 0 is used for the integer cases and 1 for the float case.
INSTANTIATE_TEST_SUITE_P(
    Files, WavWriteAgainstTools,
    ::testing::Values(
        WriteCase{"u8_mono", 0, 8, 1, 11025, "Unsigned Integer PCM", "pcm_u8", "-b 8 -e unsigned-integer"},
        WriteCase{"s16_stereo", 0, 16, 2, 44100, "Signed Integer PCM", "pcm_s16le", "-b 16 -e signed-integer"},
        WriteCase{"s24_stereo", 0, 24, 2, 48000, "Signed Integer PCM", "pcm_s24le", "-b 24 -e signed-integer"},
        WriteCase{"s32_mono", 0, 32, 1, 32000, "Signed Integer PCM", "pcm_s32le", "-b 32 -e signed-integer"},
        WriteCase{"f32_stereo", 1, 32, 2, 48000, "Floating Point PCM", "pcm_f32le", "-b 32 -e floating-point"}),
    [](const auto& info) { return std::string(info.param.name); });

// Samples that do not fill whole bytes (5, 12, 20, 36 and 45 bits), in the
// containers WAV gives them (the next whole byte), written by our muxer:
// ffprobe reads the byte rate we meant and as many sample frames as we
// pushed, GStreamer's wavparse the sample width the block align implies and
// our samples; and our parser counts the frames ffprobe counts, in our file
// and in one whose header the test writes.
struct OddDepth {
    // A sample depth that is not a multiple of 8 bits, stored in the next whole byte.
    const char* name;
    uint16_t bits;
    uint16_t channels;
    uint32_t rate;
    const char* sox_raw_args;  // sox makes the samples at the container's width; "" for pattern bytes
    const char* raw_format;    // ffmpeg's raw format for the samples; "" when it has none
    const char* gst_format;    // wavparse's sample format; "" when it reads none
};

void PrintTo(const OddDepth& c, std::ostream* os) { *os << c.name; }

class WavOddDepths : public ::testing::TestWithParam<OddDepth> {};

// One file at an odd depth is written by the muxer and checked against ffprobe, ffmpeg, GStreamer
// and the parser. A header built by the test is then checked with ffprobe and the parser.
TEST_P(WavOddDepths, WrittenAndParsedInWholeBytes) {
    const auto& c = GetParam();
    std::string sox = vt::require_tool("sox");
    std::string ffmpeg = vt::require_tool("ffmpeg");
    vt::require_tool("ffprobe");
    vt::TempDir dir;
    // The container width rounds up: 5 bits take 1 byte, 12 take 2, 20 take 3, 36 take 5 and 45
    // take 6. The frame is that width times the channel count, so s45_stereo gets 12 bytes and 800
    // frames make 9600 bytes.
    const uint32_t sample_bytes = (c.bits + 7u) / 8u, align = c.channels * sample_bytes, frames = 800;
    Bytes samples;
    // An empty sox_raw_args string means the samples are a byte pattern rather than sox output.
    if (*c.sox_raw_args) {
        // The rate given to the null input too, so that synth counts its samples.
        std::string made = vt::fixture_output(sox + " -r " + std::to_string(c.rate) + " -n -r " +
                                              std::to_string(c.rate) + " -c " +
                                              std::to_string(c.channels) + " " + c.sox_raw_args +
                                              " -t raw - synth " + std::to_string(frames) + "s sine 300-1200");
        samples.assign(made.begin(), made.end());
    } else {
        // A deterministic pattern (i * 7 + 3, wrapping mod 256) fills the depths that sox is not
        // asked to produce.
        for (uint32_t i = 0; i < frames * align; ++i) samples.push_back(uint8_t(i * 7 + 3));
    }
    // This guards that sox produced exactly 800 frames, which the duration checks below rely on.
    ASSERT_EQ(samples.size(), size_t(frames) * align);

    vorla_wav_format f{0, c.channels, c.rate, c.bits};
    vorla_wav_muxer* m = vorla_wav_muxer_create_with_format(&f);
    ASSERT_EQ(push(m, samples), 0u);
    Bytes file = finish(m);
    vorla_wav_muxer_close(m);
    // Block align sits at offset 32 and byte rate at offset 28. For s20_stereo these are 6 and
    // 48000 * 6 = 288000.
    EXPECT_EQ(le16(file, 32), align);
    EXPECT_EQ(le32(file, 28), c.rate * align);
    std::string ours = dir.path("ours.wav");
    vt::write_file(ours, file);

    auto streams = vt::ffprobe_streams(ours);
    ASSERT_EQ(streams.size(), 1u);
    // ffprobe's duration_ts counts sample frames, which must be the 800 pushed.
    EXPECT_EQ(streams[0]["duration_ts"], std::to_string(frames));
    // The bit rate is rate * align * 8. For s45_stereo that is 8000 * 12 * 8 = 768000.
    EXPECT_EQ(streams[0]["bit_rate"], std::to_string(uint64_t(c.rate) * align * 8));
    // Only depths with a raw format are copied out through ffmpeg and compared with the pushed
    // samples.
    if (*c.raw_format) {
        std::string out, err;
        EXPECT_EQ(vt::fixture_run(ffmpeg + " -v error -i " + ours + " -c:a copy -f " + c.raw_format + " -", {ours},
                                  &out, &err),
                  0);
        EXPECT_EQ(err, "");
        EXPECT_EQ(Bytes(out.begin(), out.end()), samples);
    }
    // Only depths with a GStreamer format are checked: wavparse must announce that format in its
    // source pad caps and pass the samples through unchanged.
    if (*c.gst_format) {
        const std::string caps =
            vt::gst_caps("filesrc location=" + ours + " ! wavparse ! fakesink", ours, "wavparse0.GstPad:src");
        EXPECT_NE(caps.find(std::string("format=(string)") + c.gst_format), std::string::npos) << caps;
        Bytes read;
        for (const auto& b : vt::gst_buffers("filesrc location=" + ours + " ! wavparse", dir))
            read.insert(read.end(), b.data.begin(), b.data.end());
        EXPECT_EQ(read, samples);
    }

    // The parser: our file, and the same samples behind a header of the test's.
    Bytes theirs = riff({chunk("fmt ", fmt_body(1, c.channels, c.rate, c.bits)), chunk("data", samples)});
    std::string theirs_path = dir.path("theirs.wav");
    vt::write_file(theirs_path, theirs);
    EXPECT_EQ(vt::ffprobe_streams(theirs_path)[0]["duration_ts"], std::to_string(frames));
    // Both files must parse to 800 frames and to the same sample bytes.
    for (const Bytes* input : {&file, &theirs}) {
        Parsed p = parse(*input);
        ASSERT_EQ(p.status, 0u);
        EXPECT_EQ(p.packet.duration, int64_t(frames));
        EXPECT_EQ(p.info.channels, c.channels);
        EXPECT_EQ(Bytes(p.packet.data, p.packet.data + p.packet.len), samples);
        vorla_stream_info_free(&p.info);
        vorla_packet_free(&p.packet);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, WavOddDepths,
    ::testing::Values(OddDepth{"s12_mono", 12, 1, 8000, "-b 16 -e signed-integer", "s16le", "S16LE"},
                      OddDepth{"s12_stereo", 12, 2, 22050, "-b 16 -e signed-integer", "s16le", "S16LE"},
                      OddDepth{"s20_stereo", 20, 2, 48000, "-b 24 -e signed-integer", "s24le", "S24LE"},
                      OddDepth{"u5_mono", 5, 1, 8000, "-b 8 -e unsigned-integer", "u8", "U8"},
                      OddDepth{"s36_mono", 36, 1, 8000, "", "", ""},
                      OddDepth{"s45_stereo", 45, 2, 8000, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Owns a 44100 Hz stereo 16-bit muxer for one contract case and closes it when the case ends. The
// two builders move the handle into the poisoned or finished state.
struct WavMux {
    vorla_wav_muxer* h = vorla_wav_muxer_create(44100, 2, 16);
    ~WavMux() { vorla_wav_muxer_close(h); }
    // A push made while a fault is injected must fail with 7. The handle then stays poisoned:
    // later push and finish calls return 8, as the contract table expects.
    WavMux& poisoned() {
        vt::inject_fault();
        EXPECT_EQ(push(h, {1, 2}), 7u);
        return *this;
    }
    // Uses the helper's own check that finish returned 0; the produced file is discarded.
    WavMux& finished() {
        finish(h);
        return *this;
    }
};

// The data pointer is preset to its own address, a non-null value that no output would have. Any
// nonzero status must leave both outputs as they were, and a success frees the buffer it was
// given.
uint32_t finish_status(vorla_wav_muxer* h, bool data_ptr, bool len_ptr) {
    uint8_t* sentinel = reinterpret_cast<uint8_t*>(&sentinel);
    uint8_t* d = sentinel;
    size_t l = 77;
    uint32_t s = vorla_wav_muxer_finish(h, data_ptr ? &d : nullptr, len_ptr ? &l : nullptr);
    if (s == 0) {
        vorla_buffer_free(d, l);
    } else {
        EXPECT_EQ(d, sentinel);
        EXPECT_EQ(l, 77u);
    }
    return s;
}

// A packet with a null data pointer but length 4. It returns 1 on a fresh or finished handle, but
// 8 on a poisoned one, so the poisoned state takes precedence over the argument check.
uint32_t bad_bytes_push(vorla_wav_muxer* h) {
    vorla_packet p{};
    p.len = 4;
    return vorla_wav_muxer_push_packet(h, &p);
}

}  // namespace

// Each row lists the entry point, the handle state, the operation, a lambda that produces the
// status, and the status expected. A fault injected after finish does not override status 2. Null
// arguments give 1, and an empty parse input gives 5.
VORLA_HANDLE_CONTRACT(wav_muxer) {
    return {
        {"wav_muxer", "null", "push", [] { vorla_packet p{}; return vorla_wav_muxer_push_packet(nullptr, &p); }, 1},
        {"wav_muxer", "fresh", "push_null_packet", [] { WavMux m; return vorla_wav_muxer_push_packet(m.h, nullptr); }, 1},
        {"wav_muxer", "fresh", "push_null_nonzero", [] { WavMux m; return bad_bytes_push(m.h); }, 1},
        {"wav_muxer", "fresh", "finish_null_data", [] { WavMux m; return finish_status(m.h, false, true); }, 1},
        {"wav_muxer", "fresh", "finish_null_len", [] { WavMux m; return finish_status(m.h, true, false); }, 1},
        {"wav_muxer", "fresh", "finish", [] { WavMux m; return finish_status(m.h, true, true); }, 0},
        {"wav_muxer", "poisoned", "push", [] { WavMux m; m.poisoned(); return push(m.h, {1}); }, 8},
        {"wav_muxer", "poisoned", "push_null_nonzero", [] { WavMux m; m.poisoned(); return bad_bytes_push(m.h); }, 8},
        {"wav_muxer", "poisoned", "finish", [] { WavMux m; m.poisoned(); return finish_status(m.h, true, true); }, 8},
        {"wav_muxer", "finished", "push", [] { WavMux m; m.finished(); return push(m.h, {1}); }, 2},
        {"wav_muxer", "finished", "push_null_nonzero", [] { WavMux m; m.finished(); return bad_bytes_push(m.h); }, 1},
        {"wav_muxer", "finished", "finish", [] { WavMux m; m.finished(); return finish_status(m.h, true, true); }, 2},
        {"wav_muxer", "finished_poisoned", "finish", [] { WavMux m; m.finished(); vt::inject_fault(); EXPECT_EQ(push(m.h, {}), 2u); vt::clear_injected_fault(); return finish_status(m.h, true, true); }, 2},
        {"wav_muxer", "null", "close", [] { vorla_wav_muxer_close(nullptr); return 0u; }, 0},
        {"wav_parse", "none", "null_info", [] { vorla_packet p{}; return vorla_wav_parse(nullptr, 0, nullptr, &p); }, 1},
        {"wav_parse", "none", "null_packet", [] { vorla_stream_info i{}; return vorla_wav_parse(nullptr, 0, &i, nullptr); }, 1},
        {"wav_parse", "none", "null_nonzero", [] { vorla_stream_info i{}; vorla_packet p{}; return vorla_wav_parse(nullptr, 44, &i, &p); }, 1},
        {"wav_parse", "none", "empty", [] { vorla_stream_info i{}; vorla_packet p{}; return vorla_wav_parse(nullptr, 0, &i, &p); }, 5},
        {"wav_parse", "none", "fault", [] { vorla_stream_info i{}; vorla_packet p{}; vt::inject_fault(); return vorla_wav_parse(nullptr, 0, &i, &p); }, 7},
    };
}
