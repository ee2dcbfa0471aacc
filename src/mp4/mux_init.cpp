// The initialisation segment: ftyp, then moov with mvhd, one trak per track
// (empty sample tables) and mvex. Every time and duration is 0.
#include <cstring>

#include "base/byte_reader.h"
#include "bitstream/aac_config.h"
#include "bitstream/adts_header.h"
#include "bitstream/avc.h"
#include "bitstream/hevc.h"
#include "mp4/box_writer.h"
#include "mp4/mux.h"

namespace vorla {

namespace {

std::span<const uint8_t> config_of(const TrackInfo& t) {
    return t.codec_config.empty() ? mp4_codec_for_kind(t.kind).default_config : t.codec_config.span();
}

// The rate an AAC track without a configuration is described at: its own,
// else the time base's when that is an AAC sampling rate (a 1/90000 time
// base from MPEG-TS is not), else 44100.
uint32_t default_aac_rate(const TrackInfo& t) {
    if (t.sample_rate) return t.sample_rate;
    if (adts_sampling_index(t.time_base.den)) return t.time_base.den;
    return 44100;
}

// An AAC track without a configuration is described as AAC-LC at that rate
// and its channel count.
std::vector<uint8_t> audio_specific_config(const TrackInfo& t) {
    if (!t.codec_config.empty()) return {t.codec_config.data(), t.codec_config.data() + t.codec_config.size()};
    return build_aac_lc_config(default_aac_rate(t), t.channels);
}

// The picture an H.264 or HEVC configuration's first SPS states, after
// cropping; none for other kinds or a configuration without a readable SPS.
std::optional<PictureSize> configured_picture_size(const TrackInfo& t) {
    if (t.kind == Mp4CodecKind::H264) {
        auto config = parse_avc_decoder_config(t.codec_config.span());
        if (config && !config->sps.empty()) return parse_avc_sps_display_size(config->sps.front().span());
    } else if (t.kind == Mp4CodecKind::Hevc) {
        auto config = parse_hevc_decoder_config(t.codec_config.span());
        if (config && !config->sps.empty()) return parse_hevc_sps_summary(config->sps.front().span()).display_size;
    }
    return std::nullopt;
}

// The track as the init segment describes it: a video track added without a
// picture size (a side of 0, as the MPEG-TS demuxer describes its streams)
// takes the one its configuration's SPS states, so that tkhd and the sample
// entry give players the real picture.
TrackInfo described(const TrackInfo& t) {
    TrackInfo d = t;
    if (t.width == 0 || t.height == 0) {
        if (auto size = configured_picture_size(t)) {
            d.width = size->width;
            d.height = size->height;
        }
    }
    return d;
}

void write_unity_matrix(ByteWriter& w) {
    constexpr uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) w.u32be(v);
}

void write_mvhd(ByteWriter& w, const std::vector<TrackInfo>& tracks) {
    size_t b = full_box_begin(w, "mvhd", 0, 0);
    w.u32be(0);
    w.u32be(0);
    w.u32be(1000);
    w.u32be(0);
    w.u32be(0x00010000);
    w.u16be(0x0100);
    w.zeros(10);
    write_unity_matrix(w);
    w.zeros(24);
    // The largest file track_ID plus one, saturating at all ones.
    uint32_t largest = 0;
    for (const auto& t : tracks) largest = std::max(largest, mp4_file_track_id(t.track_id));
    w.u32be(largest == 0xFFFFFFFF ? largest : largest + 1);
    box_end(w, b);
}

void write_tkhd(ByteWriter& w, const TrackInfo& t) {
    size_t b = full_box_begin(w, "tkhd", 0, 0x000007);
    w.u32be(0);
    w.u32be(0);
    w.u32be(mp4_file_track_id(t.track_id));
    w.u32be(0);
    w.u32be(0);
    w.zeros(8);
    w.u16be(0);
    w.u16be(0);
    w.u16be(0x0100);
    w.u16be(0);
    write_unity_matrix(w);
    w.u32be((t.width & 0xFFFF) << 16);
    w.u32be((t.height & 0xFFFF) << 16);
    box_end(w, b);
}

void write_mdhd(ByteWriter& w, const TrackInfo& t) {
    size_t b = full_box_begin(w, "mdhd", 0, 0);
    w.u32be(0);
    w.u32be(0);
    w.u32be(t.time_base.den);
    w.u32be(0);
    w.u16be(0x55C4);  // "und"
    w.u16be(0);
    box_end(w, b);
}

void write_hdlr(ByteWriter& w, bool audio) {
    size_t b = full_box_begin(w, "hdlr", 0, 0);
    w.u32be(0);
    w.fourcc(audio ? "soun" : "vide");
    w.zeros(12);
    const char* name = audio ? "SoundHandler" : "VideoHandler";
    w.bytes(reinterpret_cast<const uint8_t*>(name), strlen(name) + 1);
    box_end(w, b);
}

void write_dinf(ByteWriter& w) {
    size_t dinf = box_begin(w, "dinf");
    size_t dref = full_box_begin(w, "dref", 0, 0);
    w.u32be(1);
    size_t url = full_box_begin(w, "url ", 0, 0x000001);  // media in this file
    box_end(w, url);
    box_end(w, dref);
    box_end(w, dinf);
}

void write_config_box(ByteWriter& w, const char* type, std::span<const uint8_t> body) {
    size_t b = box_begin(w, type);
    w.bytes(body);
    box_end(w, b);
}

void write_visual_entry(ByteWriter& w, const TrackInfo& t) {
    const Mp4CodecRow& row = mp4_codec_for_kind(t.kind);
    size_t b = box_begin(w, row.entry);
    w.zeros(6);
    w.u16be(1);  // data_reference_index
    w.u16be(0);
    w.u16be(0);
    w.zeros(12);
    w.u16be(uint16_t(std::min<uint32_t>(t.width, 0xFFFF)));
    w.u16be(uint16_t(std::min<uint32_t>(t.height, 0xFFFF)));
    w.u32be(0x00480000);
    w.u32be(0x00480000);
    w.u32be(0);
    w.u16be(1);
    w.zeros(32);
    w.u16be(0x0018);
    w.u16be(0xFFFF);
    if (row.config_box[0]) write_config_box(w, row.config_box, config_of(t));
    box_end(w, b);
}

// The 28 bytes every audio sample entry shares after its header.
void write_audio_entry_fields(ByteWriter& w, uint16_t channels, uint32_t sample_rate) {
    w.zeros(6);
    w.u16be(1);  // data_reference_index
    w.zeros(8);
    w.u16be(channels);
    w.u16be(16);
    w.u16be(0);
    w.u16be(0);
    // 16.16 fixed point; a rate that does not fit 16 bits is written as 0.
    w.u32be(sample_rate <= 0xFFFF ? sample_rate << 16 : 0);
}

// Descriptor lengths: one byte up to 127, else 7-bit groups with the
// continuation bit on all but the last.
size_t descriptor_length_size(size_t len) {
    check(len < (size_t(1) << 28), "esds descriptor too long");
    size_t n = 1;
    while (len >> (7 * n)) ++n;
    return n;
}

void write_descriptor_header(ByteWriter& w, uint8_t tag, size_t len) {
    w.u8(tag);
    for (size_t i = descriptor_length_size(len); i-- > 0;)
        w.u8(uint8_t(((len >> (7 * i)) & 0x7F) | (i ? 0x80 : 0)));
}

void write_esds(ByteWriter& w, const TrackInfo& t, std::span<const uint8_t> config) {
    size_t dsi = 1 + descriptor_length_size(config.size()) + config.size();
    size_t dcd_len = 13 + dsi;
    size_t es_len = 3 + (1 + descriptor_length_size(dcd_len) + dcd_len) + 3;
    size_t b = full_box_begin(w, "esds", 0, 0);
    write_descriptor_header(w, 0x03, es_len);
    w.u16be(uint16_t(t.track_id + 1));  // ES_ID: low 16 bits, wrapping
    w.u8(0);
    write_descriptor_header(w, 0x04, dcd_len);
    w.u8(mp4_codec_for_kind(t.kind).object_type);  // objectTypeIndication
    w.u8(0x15);  // streamType audio, reserved bit
    w.u24be(0);
    w.u32be(128000);
    w.u32be(128000);
    write_descriptor_header(w, 0x05, config.size());
    w.bytes(config);
    w.u8(0x06);
    w.u8(0x01);
    w.u8(0x02);
    box_end(w, b);
}

void write_mp4a(ByteWriter& w, const TrackInfo& t) {
    const std::vector<uint8_t> config = audio_specific_config(t);
    // The rate the configuration states, which is what the track decodes
    // at whatever its time base (1/90000 from MPEG-TS); the time base's
    // denominator only when the configuration cannot be read.
    const std::optional<AacConfig> aac = parse_aac_config(config);
    size_t b = box_begin(w, "mp4a");
    write_audio_entry_fields(w, 2, aac ? aac->sample_rate : t.time_base.den);
    write_esds(w, t, config);
    box_end(w, b);
}

// dOps from an OpusHead ("OpusHead", version, channels, pre-skip, input
// rate, gain, mapping family, [stream count, coupled count, mapping]); the
// fields turn from little- to big-endian. Nothing when it is no OpusHead.
std::optional<std::vector<uint8_t>> dops_from_opus_head(std::span<const uint8_t> head) {
    if (head.size() < 19 || memcmp(head.data(), "OpusHead", 8) != 0) return std::nullopt;
    ByteReader r(head);
    r.skip(9);
    uint8_t channels = r.u8();
    uint16_t pre_skip = r.u16le();
    uint32_t rate = r.u32le();
    uint16_t gain = r.u16le();
    uint8_t family = r.u8();
    if (family != 0 && !r.has(2 + size_t(channels))) return std::nullopt;
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.u8(0);
    w.u8(channels);
    w.u16be(pre_skip);
    w.u32be(rate);
    w.u16be(gain);
    w.u8(family);
    if (family != 0) w.bytes(r.bytes(2 + size_t(channels)));
    return out;
}

void write_opus(ByteWriter& w, const TrackInfo& t) {
    // Without a usable OpusHead: stereo, no pre-skip, 48 kHz input.
    std::vector<uint8_t> dops = dops_from_opus_head(t.codec_config.span())
                                    .value_or(std::vector<uint8_t>{0, 2, 0, 0, 0, 0, 0xBB, 0x80, 0, 0, 0});
    size_t b = box_begin(w, "Opus");
    write_audio_entry_fields(w, dops[1], 48000);
    write_config_box(w, "dOps", dops);
    box_end(w, b);
}

void write_stbl(ByteWriter& w, const TrackInfo& t) {
    size_t stbl = box_begin(w, "stbl");
    size_t stsd = full_box_begin(w, "stsd", 0, 0);
    w.u32be(1);
    switch (mp4_codec_for_kind(t.kind).layout) {
        case Mp4EntryLayout::Mp4a: write_mp4a(w, t); break;
        case Mp4EntryLayout::Opus: write_opus(w, t); break;
        case Mp4EntryLayout::Visual:
        case Mp4EntryLayout::None: write_visual_entry(w, t); break;
    }
    box_end(w, stsd);
    for (const char* type : {"stts", "stsc", "stco"}) {
        size_t b = full_box_begin(w, type, 0, 0);
        w.u32be(0);
        box_end(w, b);
    }
    size_t stsz = full_box_begin(w, "stsz", 0, 0);
    w.u32be(0);
    w.u32be(0);
    box_end(w, stsz);
    box_end(w, stbl);
}

void write_minf(ByteWriter& w, bool audio, const TrackInfo& t) {
    size_t minf = box_begin(w, "minf");
    if (audio) {
        size_t b = full_box_begin(w, "smhd", 0, 0);
        w.u16be(0);
        w.u16be(0);
        box_end(w, b);
    } else {
        size_t b = full_box_begin(w, "vmhd", 0, 0x000001);
        w.zeros(8);
        box_end(w, b);
    }
    write_dinf(w);
    write_stbl(w, t);
    box_end(w, minf);
}

void write_trak(ByteWriter& w, const TrackInfo& given) {
    const TrackInfo t = described(given);
    bool audio = mp4_kind_is_audio(t.kind);
    size_t trak = box_begin(w, "trak");
    write_tkhd(w, t);
    size_t mdia = box_begin(w, "mdia");
    write_mdhd(w, t);
    write_hdlr(w, audio);
    write_minf(w, audio, t);
    box_end(w, mdia);
    box_end(w, trak);
}

void write_mvex(ByteWriter& w, const std::vector<TrackInfo>& tracks) {
    size_t mvex = box_begin(w, "mvex");
    for (const auto& t : tracks) {
        size_t b = full_box_begin(w, "trex", 0, 0);
        w.u32be(mp4_file_track_id(t.track_id));
        w.u32be(1);
        w.u32be(0);
        w.u32be(0);
        w.u32be(0);
        box_end(w, b);
    }
    box_end(w, mvex);
}

}  // namespace

void write_ftyp(std::vector<uint8_t>& out, const std::vector<TrackInfo>& tracks) {
    ByteWriter w(out);
    size_t b = box_begin(w, "ftyp");
    w.fourcc("isom");
    w.u32be(0x00000200);
    w.fourcc("isom");
    w.fourcc("iso2");
    for (const auto& t : tracks) {
        const Mp4CodecRow& row = mp4_codec_for_kind(t.kind);
        if (row.brand[0]) {
            w.bytes(reinterpret_cast<const uint8_t*>(row.brand), 4);
            break;
        }
    }
    w.fourcc("mp41");
    box_end(w, b);
}

void write_moov(std::vector<uint8_t>& out, const std::vector<TrackInfo>& tracks) {
    ByteWriter w(out);
    size_t moov = box_begin(w, "moov");
    write_mvhd(w, tracks);
    for (const auto& t : tracks) write_trak(w, t);
    write_mvex(w, tracks);
    box_end(w, moov);
}

}  // namespace vorla
