// Video decode sessions fed streams whose headers state pictures far larger
// than any decoder should allocate (16384 x 16384, 65535 x 65535): an H.264
// or HEVC SPS (in band and in the avcC / hvcC), a VP9 key frame, an AV1
// sequence header (in band and in the av1C), a ProRes frame header, and the
// configuration's own width and height where a container describes the
// stream at that size. Each stream is a real one made by an independent
// encoder (libx264, libx265, libvpx-vp9, libaom-av1, prores_ks through
// ffmpeg) with only those size fields rewritten; unchanged it decodes.
// Rewritten, the session answers as for any undecodable picture (open,
// pushes and flush 0, no picture) and standard error holds nothing but the
// decoder's own H.264 creation lines: nothing of libav's. The same for VP9
// packets whose superframe index cannot be split, thousands of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <sstream>

#include "base/bit_reader.h"
#include "bitstream/avc.h"
#include "bitstream/hevc.h"
#include "bitstream/nal.h"
#include "support/generic_demux.h"
#include "vorla/vorla.h"

namespace {

using vorla::BitReader;
using vorla::BitWriter;

// ---- rewriting header fields ----

void put_ue(BitWriter& w, uint32_t v) {
    unsigned len = unsigned(std::bit_width(uint64_t(v) + 1));
    w.bits(0, len - 1);
    w.bits(uint32_t(v + 1), len);
}

vt::Bytes add_emulation_prevention(const vt::Bytes& rbsp) {
    vt::Bytes out;
    unsigned zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The bits of `in` from `from` to `to` appended to `w`.
void copy_bits(BitWriter& w, const vt::Bytes& in, size_t from, size_t to) {
    BitReader r(in);
    r.skip(from);
    for (size_t i = from; i < to; ++i) w.bits(r.bits(1), 1);
}

// The position of the last 1 bit (the RBSP stop bit or AV1's trailing one).
size_t stop_bit(const vt::Bytes& bytes) {
    size_t i = bytes.size();
    while (i > 0 && bytes[i - 1] == 0) --i;
    EXPECT_GT(i, 0u);
    return (i - 1) * 8 + 7 - size_t(std::countr_zero(bytes[i - 1]));
}

// `rbsp` with the two Exp-Golomb values at bit `at` replaced.
vt::Bytes with_ue_pair(const vt::Bytes& rbsp, size_t at, uint32_t a, uint32_t b) {
    BitReader r(rbsp);
    r.skip(at);
    r.ue();
    r.ue();
    BitWriter w;
    copy_bits(w, rbsp, 0, at);
    put_ue(w, a);
    put_ue(w, b);
    copy_bits(w, rbsp, r.bit_pos(), stop_bit(rbsp) + 1);
    return w.take();  // zero bits up to the byte boundary
}

// Sets `n` bits at bit `at` of `bytes`.
void set_bits(vt::Bytes& bytes, size_t at, unsigned n, uint32_t v) {
    for (unsigned i = 0; i < n; ++i, ++at) {
        uint8_t mask = uint8_t(0x80 >> (at & 7));
        if ((v >> (n - 1 - i)) & 1) bytes[at >> 3] |= mask;
        else bytes[at >> 3] &= uint8_t(~mask);
    }
}

// ---- the streams ----

struct Input {
    uint32_t codec = 0;
    uint32_t width = 0, height = 0;
    vt::Bytes config;
    std::vector<vt::Bytes> packets;
};

using Resize = std::function<Input(uint32_t w, uint32_t h)>;

std::string make_file(const std::string& name, const std::string& args) {
    static vt::TempDir dir;
    std::string path = dir.path(name);
    vt::ffmpeg_make("-f lavfi -i testsrc2=size=64x64:rate=30", "-frames:v 4 " + args, path);
    return path;
}

bool is_vcl(vorla::NalCodec codec, uint8_t header) {
    return codec == vorla::NalCodec::H264 ? (header & 31) >= 1 && (header & 31) <= 5 : ((header >> 1) & 63) < 32;
}

// The NAL units of an Annex B file.
std::vector<vt::Bytes> units_of(const vt::Bytes& file) {
    std::vector<vt::Bytes> units;
    vorla::NalIterator it(file);
    while (auto nal = vorla::next_nal(it))
        units.emplace_back(nal->begin(), nal->end());
    return units;
}

// One packet per picture (each slice is one): the units before it, then
// the slice; Annex B, or 4-byte lengths without the parameter sets.
std::vector<vt::Bytes> packets_of(const std::vector<vt::Bytes>& units, vorla::NalCodec codec, bool annexb) {
    std::vector<vt::Bytes> packets;
    vt::Bytes pending;
    for (const vt::Bytes& u : units) {
        bool vcl = is_vcl(codec, u[0]);
        if (!annexb && !vcl) continue;
        if (annexb) pending.insert(pending.end(), {0, 0, 0, 1});
        else pending.insert(pending.end(), {uint8_t(u.size() >> 24), uint8_t(u.size() >> 16), uint8_t(u.size() >> 8),
                                            uint8_t(u.size())});
        pending.insert(pending.end(), u.begin(), u.end());
        if (vcl) packets.push_back(std::move(pending)), pending.clear();
    }
    return packets;
}

// x264's Constrained Baseline SPS with pic_width_in_mbs / map units
// rewritten (the size in macroblocks of 16).
vt::Bytes h264_sps_of_size(const vt::Bytes& sps, uint32_t w, uint32_t h) {
    vt::Bytes rbsp = vorla::remove_emulation_prevention(sps, sps.size());
    BitReader r(rbsp);
    r.skip(8);
    EXPECT_EQ(r.bits(8), 66u) << "baseline: no chroma format fields";
    r.skip(16);
    r.ue();  // seq_parameter_set_id
    r.ue();  // log2_max_frame_num_minus4
    uint32_t poc_type = r.ue();
    EXPECT_NE(poc_type, 1u);
    if (poc_type == 0) r.ue();
    r.ue();  // max_num_ref_frames
    r.skip(1);
    return add_emulation_prevention(with_ue_pair(rbsp, r.bit_pos(), w / 16 - 1, h / 16 - 1));
}

// x265's SPS with pic_width / pic_height_in_luma_samples rewritten.
vt::Bytes hevc_sps_of_size(const vt::Bytes& sps, uint32_t w, uint32_t h) {
    vt::Bytes rbsp = vorla::remove_emulation_prevention(sps, sps.size());
    BitReader r(rbsp);
    r.skip(16 + 4);
    EXPECT_EQ(r.bits(3), 0u) << "one sub-layer: a profile_tier_level of 96 bits";
    r.skip(1 + 96);
    r.ue();  // sps_seq_parameter_set_id
    if (r.ue() == 3) r.skip(1);
    return add_emulation_prevention(with_ue_pair(rbsp, r.bit_pos(), w, h));
}

Input nal_stream(vorla::NalCodec codec, bool in_band, uint32_t w, uint32_t h) {
    bool avc = codec == vorla::NalCodec::H264;
    static const vt::Bytes h264 = vt::read_file(
        make_file("in.h264", "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -f h264"));
    static const vt::Bytes hevc = vt::read_file(
        make_file("in.hevc", "-c:v libx265 -x265-params log-level=none -pix_fmt yuv420p -f hevc"));
    std::vector<vt::Bytes> units = units_of(avc ? h264 : hevc);
    vt::Bytes vps, sps, pps;
    for (vt::Bytes& u : units) {
        int type = avc ? u[0] & 31 : (u[0] >> 1) & 63;
        if (type == (avc ? 7 : 33) && (w != 64 || h != 64))
            u = avc ? h264_sps_of_size(u, w, h) : hevc_sps_of_size(u, w, h);
        if (type == (avc ? 7 : 33)) sps = u;
        if (type == (avc ? 8 : 34)) pps = u;
        if (!avc && type == 32) vps = u;
    }
    Input in{avc ? VORLA_CODEC_H264 : VORLA_CODEC_HEVC, 64, 64, {}, packets_of(units, codec, in_band)};
    if (!in_band) in.config = avc ? vorla::build_avc_decoder_config(sps, pps) : vorla::build_hevc_decoder_config(vps, sps, pps);
    return in;
}

Input demuxed(const std::string& path, uint32_t format, uint32_t codec) {
    vt::DemuxResult d = vt::demux(vt::read_file(path), {}, format);
    EXPECT_EQ(d.streams.size(), 1u);
    Input in{codec, 64, 64, d.streams.at(0).config, {}};
    for (const auto& p : d.packets) in.packets.push_back(p.data);
    return in;
}

// libvpx's profile 0 key frame: frame_width_minus_1 and frame_height_minus_1
// follow the 8 header bits, the sync code and 4 bits of colour.
Input vp9_stream(uint32_t w, uint32_t h) {
    static const std::string path =
        make_file("in.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv420p");
    Input in = demuxed(path, 1, VORLA_CODEC_VP9);
    vt::Bytes& key = in.packets.at(0);
    EXPECT_EQ(key[0], 0x82) << "profile 0 key frame, shown";
    set_bits(key, 36, 16, w - 1);
    set_bits(key, 52, 16, h - 1);
    return in;
}

// prores_ks's frame header: width and height at bytes 16 and 18 of the frame.
Input prores_stream(uint32_t w, uint32_t h) {
    static const std::string path = make_file("in.mov", "-c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le");
    Input in = demuxed(path, 0, VORLA_CODEC_PRORES_422);
    for (vt::Bytes& f : in.packets) {
        set_bits(f, 16 * 8, 16, w);
        set_bits(f, 18 * 8, 16, h);
    }
    return in;
}

// libaom's sequence header with 16-bit frame size fields holding w x h (the
// frames use the sequence's size); its OBU size updated.
vt::Bytes av1_sequence_header_of_size(const vt::Bytes& payload, uint32_t w, uint32_t h) {
    BitReader r(payload);
    r.skip(3);  // seq_profile
    EXPECT_EQ(r.bits(2), 0u) << "neither still picture nor reduced header";
    EXPECT_EQ(r.bits(1), 0u) << "no timing info";
    EXPECT_EQ(r.bits(1), 0u) << "no initial display delay";
    uint32_t points = r.bits(5) + 1;
    for (uint32_t i = 0; i < points; ++i) {
        r.skip(12);
        if (r.bits(5) > 7) r.skip(1);
    }
    size_t at = r.bit_pos();
    unsigned wbits = r.bits(4) + 1, hbits = r.bits(4) + 1;
    r.skip(wbits + hbits);
    BitWriter out;
    copy_bits(out, payload, 0, at);
    out.bits(15, 4);
    out.bits(15, 4);
    out.bits(w - 1, 16);
    out.bits(h - 1, 16);
    copy_bits(out, payload, r.bit_pos(), stop_bit(payload) + 1);
    return out.take();
}

vt::Bytes leb128(size_t v) {
    vt::Bytes out;
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(uint8_t(b | (v ? 0x80 : 0)));
    } while (v);
    return out;
}

// The OBUs of a temporal unit with every sequence header resized.
vt::Bytes av1_unit_of_size(const vt::Bytes& unit, uint32_t w, uint32_t h) {
    vt::Bytes out;
    size_t pos = 0;
    while (pos < unit.size()) {
        uint8_t header = unit[pos];
        size_t head = 1 + ((header >> 2) & 1);
        EXPECT_TRUE(header & 2) << "OBUs with sizes";
        size_t size = 0, shift = 0, at = pos + head;
        for (;; shift += 7) {
            uint8_t b = unit.at(at++);
            size |= size_t(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
        }
        vt::Bytes payload(unit.begin() + long(at), unit.begin() + long(at + size));
        if (((header >> 3) & 15) == 1) payload = av1_sequence_header_of_size(payload, w, h);
        out.insert(out.end(), unit.begin() + long(pos), unit.begin() + long(pos + head));
        vt::Bytes length = leb128(payload.size());
        out.insert(out.end(), length.begin(), length.end());
        out.insert(out.end(), payload.begin(), payload.end());
        pos = at + size;
    }
    return out;
}

Input av1_file() {
    static const std::string path =
        make_file("in.mp4", "-c:v libaom-av1 -cpu-used 8 -usage realtime -pix_fmt yuv420p");
    return demuxed(path, 0, VORLA_CODEC_AV1);
}

// The av1C without its configuration OBUs: the key frame has the header.
Input av1_stream(uint32_t w, uint32_t h) {
    Input in = av1_file();
    in.config.resize(4);
    if (w != 64 || h != 64)
        for (vt::Bytes& u : in.packets) u = av1_unit_of_size(u, w, h);
    return in;
}

// The av1C with its sequence header (the one the decoder is opened with)
// resized, and the key frame's too.
Input av1_configured(uint32_t w, uint32_t h) {
    Input in = av1_file();
    EXPECT_GT(in.config.size(), 4u) << "libaom's av1C carries the sequence header";
    if (w != 64 || h != 64) {
        vt::Bytes obus(in.config.begin() + 4, in.config.end());
        obus = av1_unit_of_size(obus, w, h);
        in.config.resize(4);
        in.config.insert(in.config.end(), obus.begin(), obus.end());
        for (vt::Bytes& u : in.packets) u = av1_unit_of_size(u, w, h);
    }
    return in;
}

// The stream as a container describing it at the size its headers state
// would hand it over: the configuration's width and height too.
Resize described(Resize make) {
    return [make](uint32_t w, uint32_t h) {
        Input in = make(w, h);
        in.width = w;
        in.height = h;
        return in;
    };
}

struct HostileCase {
    const char* name;
    Resize make;
    uint32_t width, height;  // the size the headers state
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

struct Outcome {
    std::vector<uint32_t> statuses;  // open, every push, flush
    size_t pictures = 0;
    std::string err;
};

Outcome decode(const Input& in) {
    Outcome o;
    ::testing::internal::CaptureStderr();
    vorla_auto_video_decode_config cfg;
    vorla_auto_video_decode_config_new(&cfg, in.codec, in.width, in.height, 1, 30,
                                       in.config.empty() ? nullptr : in.config.data(), in.config.size());
    vorla_decode_session* s = nullptr;
    o.statuses.push_back(vorla_decode_session_open(&cfg, &s));
    auto poll = [&] {
        for (;;) {
            vorla_frame f{};
            uint8_t has = 0;
            if (vorla_decode_session_poll_frame(s, &f, &has) != 0 || !has) return;
            ++o.pictures;
            vorla_decoded_video_frame_free(&f);
        }
    };
    if (s) {
        int64_t pts = 0;
        for (const vt::Bytes& p : in.packets) {
            vorla_packet packet{0, pts, pts, 1, 1, 0, const_cast<uint8_t*>(p.data()), p.size()};
            ++pts;
            o.statuses.push_back(vorla_decode_session_push_packet(s, &packet));
            poll();
        }
        o.statuses.push_back(vorla_decode_session_flush(s));
        poll();
        vorla_decode_session_close(s);
    }
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
}

// Standard error holds only decoder lines of ours.
void expect_only_our_lines(const std::string& err) {
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("vorla-decode: ", 0), 0u) << "not a decoder line of ours: " << line;
}

class DecodeSessionHostileSize : public ::testing::TestWithParam<HostileCase> {};

TEST_P(DecodeSessionHostileSize, NoPictureAndNothingOnStderr) {
    const HostileCase& c = GetParam();
    Outcome plain = decode(c.make(64, 64));
    EXPECT_EQ(plain.pictures, 4u) << "the unchanged stream decodes";
    for (uint32_t s : plain.statuses) EXPECT_EQ(s, 0u);
    expect_only_our_lines(plain.err);

    Input in = c.make(c.width, c.height);
    Outcome o = decode(in);
    EXPECT_EQ(o.pictures, 0u);
    ASSERT_EQ(o.statuses.size(), in.packets.size() + 2);
    for (uint32_t s : o.statuses) EXPECT_EQ(s, 0u) << "answers as for any undecodable picture";
    expect_only_our_lines(o.err);
}

Input h264_in_band(uint32_t w, uint32_t h) { return nal_stream(vorla::NalCodec::H264, true, w, h); }
Input h264_avcc(uint32_t w, uint32_t h) { return nal_stream(vorla::NalCodec::H264, false, w, h); }
Input hevc_in_band(uint32_t w, uint32_t h) { return nal_stream(vorla::NalCodec::Hevc, true, w, h); }
Input hevc_hvcc(uint32_t w, uint32_t h) { return nal_stream(vorla::NalCodec::Hevc, false, w, h); }

INSTANTIATE_TEST_SUITE_P(
    Streams, DecodeSessionHostileSize,
    ::testing::Values(HostileCase{"h264_annexb_16384", h264_in_band, 16384, 16384},
                      HostileCase{"h264_annexb_65536", h264_in_band, 65536, 65536},
                      HostileCase{"h264_avcc_16384", h264_avcc, 16384, 16384},
                      HostileCase{"hevc_annexb_16384", hevc_in_band, 16384, 16384},
                      HostileCase{"hevc_annexb_65528", hevc_in_band, 65528, 65528},
                      HostileCase{"hevc_hvcc_16384", hevc_hvcc, 16384, 16384},
                      HostileCase{"vp9_16384", vp9_stream, 16384, 16384},
                      HostileCase{"vp9_65535", vp9_stream, 65535, 65535},
                      HostileCase{"vp9_65535_described", described(vp9_stream), 65535, 65535},
                      HostileCase{"av1_16384", av1_stream, 16384, 16384},
                      HostileCase{"av1_65535", av1_stream, 65535, 65535},
                      HostileCase{"av1_av1c_16384", av1_configured, 16384, 16384},
                      HostileCase{"av1_av1c_65535", av1_configured, 65535, 65535},
                      HostileCase{"av1_65535_described", described(av1_stream), 65535, 65535},
                      HostileCase{"prores_16384", prores_stream, 16384, 16384},
                      HostileCase{"prores_65535", prores_stream, 65535, 65535},
                      HostileCase{"prores_65535_described", described(prores_stream), 65535, 65535}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- VP9 superframe indexes that do not fit their packet ----

// `frame` followed by a superframe index of 2-byte sizes declaring `sizes`.
vt::Bytes with_superframe_index(const vt::Bytes& frame, const std::vector<uint32_t>& sizes) {
    vt::Bytes out = frame;
    const uint8_t marker = uint8_t(0xC0 | (1 << 3) | (sizes.size() - 1));
    out.push_back(marker);
    for (uint32_t size : sizes) out.insert(out.end(), {uint8_t(size), uint8_t(size >> 8)});
    out.push_back(marker);
    return out;
}

struct SuperframeCase {
    const char* name;
    // The index's frame sizes for an inter frame of n bytes.
    std::function<std::vector<uint32_t>(uint32_t n)> sizes;
};

void PrintTo(const SuperframeCase& c, std::ostream* os) { *os << c.name; }

class DecodeSessionBadSuperframe : public ::testing::TestWithParam<SuperframeCase> {};

// The key frame decodes; 2000 packets whose index cannot be split are bad
// data like any undecodable picture, each without a line on stderr.
TEST_P(DecodeSessionBadSuperframe, DroppedWithoutALine) {
    Input in = vp9_stream(64, 64);
    ASSERT_EQ(in.packets.size(), 4u);
    const vt::Bytes inter = in.packets[1];
    const vt::Bytes bad = with_superframe_index(inter, GetParam().sizes(uint32_t(inter.size())));
    in.packets.resize(1);
    in.packets.insert(in.packets.end(), 2000, bad);
    Outcome o = decode(in);
    EXPECT_EQ(o.pictures, 1u);
    for (uint32_t s : o.statuses) EXPECT_EQ(s, 0u);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 0) << o.err.substr(0, o.err.find('\n'));
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, DecodeSessionBadSuperframe,
    ::testing::Values(SuperframeCase{"frame_longer_than_packet", [](uint32_t n) { return std::vector<uint32_t>{n + 1}; }},
                      SuperframeCase{"frames_past_packet", [](uint32_t n) { return std::vector<uint32_t>{n, 1}; }},
                      SuperframeCase{"empty_frame", [](uint32_t n) { return std::vector<uint32_t>{n, 0}; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
