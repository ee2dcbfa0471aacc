#include "mp4/moov.h"

#include <algorithm>
#include <bit>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "bitstream/aac_config.h"
#include "mp4/box_reader.h"
#include "mp4/elst.h"

namespace vorla {

namespace {

// The timescale (mvhd, mdhd) or track_ID (tkhd): the field after the
// version/flags word and two times of 4 bytes (version 0) or 8 (version 1).
std::optional<uint32_t> field_after_times(std::span<const uint8_t> p) {
    ByteReader r(p);
    if (!r.has(4)) return std::nullopt;
    const size_t times = r.u8() == 1 ? 16 : 8;
    r.skip(3);  // flags
    if (!r.has(times + 4)) return std::nullopt;
    r.skip(times);
    return r.u32be();
}

// One track as the walk over its `trak` builds it.
struct TrackState {
    TrackInfo info;
    bool has_codec = false;  // the sample entry was read by a row of the codec table
    uint32_t media_timescale = 1000;
    std::optional<TrackProtection> protection;
    SampleTables tables;
    std::vector<EditEntry> edits;
    std::optional<std::span<const uint8_t>> senc;
};

// Children of a visual sample entry follow its 78 bytes of fixed fields.
constexpr size_t kVisualChildren = 78;

// Visual sample entries share one layout: width and height at 24.
void parse_visual_entry(std::span<const uint8_t> body, Mp4CodecKind kind, uint32_t config_box,
                        TrackState& t) {
    t.info.kind = kind;
    ByteReader r(body);
    if (r.has(28)) {
        r.skip(24);
        t.info.width = r.u16be();
        t.info.height = r.u16be();
    }
    if (body.size() > kVisualChildren)
        if (auto c = find_child(body, config_box, kVisualChildren)) t.info.codec_config = SharedBytes::copy(*c);
}

// The fixed fields of an audio sample entry. Version 0 (and the ISO entry)
// has 28 bytes; the QuickTime sound entry version 1 adds 16 bytes of packet
// sizes, version 2 36 bytes that carry the rate as a 64-bit float and the
// channel count as 32 bits (its version 0 fields then hold constants).
struct SoundEntry {
    size_t children = 28;  // offset of the first child box
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
};

SoundEntry read_sound_entry(std::span<const uint8_t> body) {
    SoundEntry e;
    ByteReader r(body);
    if (!r.has(28)) return e;
    r.skip(8);  // reserved, data reference index
    const uint16_t version = r.u16be();
    r.skip(6);  // revision, vendor
    e.channels = r.u16be();
    r.skip(6);  // sample size, compression id, packet size
    e.sample_rate = r.u32be() >> 16;  // 16.16 fixed point
    if (version == 1) {
        e.children = 44;
    } else if (version == 2) {
        e.children = 64;
        e.channels = 0;
        e.sample_rate = 0;
        if (!r.has(16)) return e;
        r.skip(4);  // size of the fixed fields
        const double rate = std::bit_cast<double>(r.u64be());
        e.sample_rate = rate >= 1 && rate < 4294967296.0 ? uint32_t(rate) : 0;
        const uint32_t channels = r.u32be();
        e.channels = channels <= 0xFFFF ? uint16_t(channels) : 0;
    }
    return e;
}

// The children of an audio sample entry; empty when its fixed fields fill it.
std::span<const uint8_t> sound_children(std::span<const uint8_t> body, const SoundEntry& e) {
    return body.size() > e.children ? body.subspan(e.children) : std::span<const uint8_t>{};
}

// A child box of an audio entry, directly or inside the QuickTime `wave`
// box in which version 1 and 2 sound entries nest their decoder boxes.
std::optional<std::span<const uint8_t>> sound_child(std::span<const uint8_t> children, uint32_t type) {
    if (auto direct = find_child(children, type)) return direct;
    if (auto wave = find_child(children, fourcc("wave"))) return find_child(*wave, type);
    return std::nullopt;
}

// The rate and channel count of an AAC track come from its configuration
// when it gives them, else from the sample entry. With SBR or PS signalled
// explicitly the rate reported is the core one the configuration starts
// with (half the decoder's output rate for SBR), and PS keeps the mono
// channel configuration: what the configuration states, not what a decoder
// may make of it.
void set_aac_format(std::span<const uint8_t> asc, TrackState& t) {
    if (auto c = parse_aac_config(asc)) {
        if (c->sample_rate) t.info.sample_rate = c->sample_rate;
        if (c->channels) t.info.channels = c->channels;
    }
}

// An `mp4a` entry (or QuickTime's `.mp3`) is read as the codec its row
// names unless its `esds` names another: one of the table, or one the
// library has no codec for (Vorbis, DTS...), and then false.
bool parse_mp4a_entry(std::span<const uint8_t> body, Mp4CodecKind kind, TrackState& t) {
    t.info.kind = kind;
    const SoundEntry e = read_sound_entry(body);
    t.info.sample_rate = e.sample_rate;
    t.info.channels = e.channels;
    auto esds = sound_child(sound_children(body, e), fourcc("esds"));
    if (!esds) return true;
    EsDescription es = parse_esds(*esds);
    if (es.object_type != 0) {
        const Mp4CodecRow* row = mp4_codec_for_object_type(es.object_type);
        if (!row) return false;
        t.info.kind = row->kind;
    }
    if (!es.decoder_specific_info.empty())
        t.info.codec_config = SharedBytes::copy(es.decoder_specific_info);
    if (t.info.kind == Mp4CodecKind::Aac) set_aac_format(es.decoder_specific_info, t);
    return true;
}

// Opus always decodes at 48 kHz; the OpusHead's input rate is only what the
// encoder was fed.
constexpr uint32_t kOpusRate = 48000;

void parse_opus_entry(std::span<const uint8_t> body, TrackState& t) {
    t.info.kind = Mp4CodecKind::Opus;
    const SoundEntry e = read_sound_entry(body);
    t.info.sample_rate = kOpusRate;
    t.info.channels = e.channels;
    if (auto dops = sound_child(sound_children(body, e), fourcc("dOps"))) {
        auto head = opus_head_from_dops(*dops);
        if (!head.empty()) {
            t.info.channels = head[9];  // the OpusHead's channel count
            t.info.codec_config = SharedBytes::adopt(std::move(head));
        }
    }
}

// Reads the entry of format `type` as its row of the codec table says;
// false when the type is not known.
bool parse_entry_of(uint32_t type, std::span<const uint8_t> body, TrackState& t) {
    const Mp4CodecRow* row = mp4_codec_for_entry(type);
    if (!row) return false;
    switch (row->layout) {
    case Mp4EntryLayout::Visual:
        parse_visual_entry(body, row->kind, row->config_box[0] ? fourcc(row->config_box) : 0, t);
        break;
    case Mp4EntryLayout::Mp4a:
        if (!parse_mp4a_entry(body, row->kind, t)) return false;
        break;
    case Mp4EntryLayout::Opus: parse_opus_entry(body, t); break;
    case Mp4EntryLayout::None: return false;
    }
    t.has_codec = true;
    return true;
}

// `encv`/`enca`: the codec is that of the original format in `frma` (AVC
// or AAC without one); the scheme comes from `schm` and the defaults from
// `tenc`. Without a readable `tenc` the track is still protected: its
// samples are never taken for clear ones.
void parse_protected_entry(std::span<const uint8_t> body, bool video, TrackState& t) {
    const size_t at = video ? kVisualChildren : read_sound_entry(body).children;
    std::span<const uint8_t> children = body.size() > at ? body.subspan(at) : std::span<const uint8_t>{};
    uint32_t original = video ? fourcc("avc1") : fourcc("mp4a");
    if (auto frma = find_box_recursive(children, fourcc("frma")); frma && frma->size() >= 4)
        original = ByteReader(*frma).u32be();
    if (!parse_entry_of(original, body, t)) return;
    auto tenc = find_box_recursive(children, fourcc("tenc"));
    std::optional<TrackProtection> protection;
    if (tenc) protection = parse_tenc(*tenc);
    if (!protection) {
        protection.emplace();
        protection->is_protected = true;
        protection->readable = false;
    }
    if (auto schm = find_box_recursive(children, fourcc("schm")); schm && schm->size() >= 8) {
        ByteReader r(*schm);
        r.skip(4);  // version, flags
        protection->scheme_type = r.u32be();
    }
    t.protection = std::move(protection);
}

// The first sample entry, after the version/flags word and the entry count.
void parse_stsd(std::span<const uint8_t> p, TrackState& t) {
    if (p.size() < 8) return;
    BoxWalker w(p.subspan(8));
    Box entry;
    if (w.next(entry) != BoxStep::Ok) return;
    const uint32_t type = entry.type;
    const auto body = entry.payload;
    if (type == fourcc("encv"))
        parse_protected_entry(body, true, t);
    else if (type == fourcc("enca"))
        parse_protected_entry(body, false, t);
    else
        parse_entry_of(type, body, t);
}

void parse_stbl_box(std::span<const uint8_t> stbl, TrackState& t) {
    BoxWalker w(stbl);
    Box b;
    while (w.next(b) == BoxStep::Ok) {
        if (b.type == fourcc("stsd")) parse_stsd(b.payload, t);
        if (b.type == fourcc("senc")) t.senc = b.payload;
    }
    t.tables = parse_stbl(stbl);
}

void parse_minf(std::span<const uint8_t> minf, TrackState& t) {
    BoxWalker w(minf);
    Box b;
    while (w.next(b) == BoxStep::Ok)
        if (b.type == fourcc("stbl")) parse_stbl_box(b.payload, t);
}

void parse_mdia(std::span<const uint8_t> mdia, TrackState& t) {
    BoxWalker w(mdia);
    Box b;
    while (w.next(b) == BoxStep::Ok) {
        // The handler (`hdlr`) is not read: the sample entry alone says
        // what the track carries.
        if (b.type == fourcc("mdhd")) {
            if (auto ts = field_after_times(b.payload)) t.media_timescale = *ts;
        } else if (b.type == fourcc("minf") && b.payload.size() >= 8) {
            parse_minf(b.payload, t);
        }
    }
}

std::vector<EditEntry> parse_edts(std::span<const uint8_t> edts) {
    if (auto elst = find_child(edts, fourcc("elst"))) return parse_elst(*elst);
    return {};
}

// nullopt when a malformed child header invalidates the whole track.
std::optional<ParsedTrack> parse_trak(std::span<const uint8_t> trak, uint32_t movie_timescale) {
    TrackState t;
    if (trak.size() >= 8) {
        BoxWalker w(trak);
        Box b;
        for (;;) {
            BoxStep step = w.next(b);
            if (step == BoxStep::Bad) return std::nullopt;
            if (step != BoxStep::Ok) break;
            if (b.type == fourcc("tkhd") && b.payload.size() >= 16) {
                if (auto id = field_after_times(b.payload)) t.info.track_id = *id ? *id - 1 : 0;
            } else if (b.type == fourcc("edts")) {
                t.edits = parse_edts(b.payload);
            } else if (b.type == fourcc("mdia") && b.payload.size() >= 8) {
                parse_mdia(b.payload, t);
            }
        }
    }
    t.info.time_base = TimeBase{1, t.media_timescale};

    ParsedTrack out;
    const bool audio = mp4_kind_is_audio(t.info.kind);
    out.info = std::move(t.info);
    out.has_codec = t.has_codec;
    if (!t.has_codec || (t.tables.count == 0 && !t.protection)) return out;
    out.media = std::make_unique<TrackMedia>();
    out.media->samples = make_track_samples(std::move(t.tables), std::move(t.edits), t.media_timescale,
                                            movie_timescale, audio);
    if (t.protection && t.senc) out.media->senc = read_senc(*t.senc, t.protection->per_sample_iv_size);
    out.media->protection = std::move(t.protection);
    return out;
}

void parse_mvex(std::span<const uint8_t> mvex, std::vector<TrackExtends>& out) {
    BoxWalker w(mvex);
    Box b;
    while (w.next(b) == BoxStep::Ok) {
        if (b.type != fourcc("trex") || b.payload.size() < 24) continue;
        ByteReader r(b.payload);
        r.skip(4);  // version, flags
        TrackExtends e;
        const uint32_t id = r.u32be();
        e.track_id = id ? id - 1 : 0;
        r.skip(4);  // default sample description index
        e.duration = r.u32be();
        e.size = r.u32be();
        e.flags = r.u32be();
        out.push_back(e);
    }
}

// Expandable descriptor length: up to four bytes of seven bits each.
std::optional<size_t> descriptor_length(ByteReader& r) {
    size_t len = 0;
    for (int i = 0; i < 4; ++i) {
        if (!r.has(1)) return std::nullopt;
        uint8_t b = r.u8();
        len = len << 7 | (b & 0x7F);
        if (!(b & 0x80)) return len;
    }
    return len;
}

// The body of the next descriptor if it has `tag`, cut to what is present.
std::optional<ByteReader> descriptor(ByteReader& r, uint8_t tag) {
    if (!r.has(1) || r.u8() != tag) return std::nullopt;
    auto len = descriptor_length(r);
    if (!len) return std::nullopt;
    return r.sub(std::min(*len, r.remaining()));
}

}  // namespace

EsDescription parse_esds(std::span<const uint8_t> payload) {
    EsDescription es;
    if (payload.size() < 4) return es;
    ByteReader r(payload.subspan(4));
    auto esd = descriptor(r, 0x03);
    if (!esd || !esd->has(3)) return es;
    esd->skip(2);  // ES_ID
    uint8_t flags = esd->u8();
    if (flags & 0x80) {  // streamDependenceFlag
        if (!esd->has(2)) return es;
        esd->skip(2);
    }
    if (flags & 0x40) {  // URL_Flag
        if (!esd->has(1)) return es;
        size_t n = esd->u8();
        if (!esd->has(n)) return es;
        esd->skip(n);
    }
    if (flags & 0x20) {  // OCRstreamFlag
        if (!esd->has(2)) return es;
        esd->skip(2);
    }
    auto dcd = descriptor(*esd, 0x04);
    if (!dcd || !dcd->has(13)) return es;
    es.object_type = dcd->u8();
    dcd->skip(12);  // streamType, bufferSizeDB, maxBitrate, avgBitrate
    if (auto dsi = descriptor(*dcd, 0x05)) es.decoder_specific_info = dsi->rest();
    return es;
}

std::vector<uint8_t> opus_head_from_dops(std::span<const uint8_t> p) {
    std::vector<uint8_t> head;
    ByteReader r(p);
    if (!r.has(11)) return head;
    r.skip(1);  // dOps version
    const uint8_t channels = r.u8();
    const uint16_t pre_skip = r.u16be();
    const uint32_t input_rate = r.u32be();
    const uint16_t gain = r.u16be();
    const uint8_t family = r.u8();
    const size_t table = family != 0 ? 2 + size_t(channels) : 0;
    if (!r.has(table)) return head;
    head.reserve(19 + table);
    ByteWriter w(head);
    w.fourcc("Opus");
    w.fourcc("Head");
    w.u8(1);  // OpusHead version
    w.u8(channels);
    w.u16le(pre_skip);
    w.u32le(input_rate);
    w.u16le(gain);
    w.u8(family);
    if (table) w.bytes(r.bytes(table));  // stream count, coupled count, mapping
    return head;
}

std::optional<TrackProtection> parse_tenc(std::span<const uint8_t> p) {
    ByteReader r(p);
    if (!r.has(24)) return std::nullopt;
    TrackProtection t;
    r.skip(6);  // version, flags, reserved, crypt/skip byte blocks
    t.is_protected = r.u8() != 0;
    t.per_sample_iv_size = r.u8();
    auto kid = r.bytes(16);
    std::copy(kid.begin(), kid.end(), t.kid.begin());
    if (t.is_protected && t.per_sample_iv_size == 0) {
        if (!r.has(1)) return std::nullopt;
        const size_t c = r.u8();
        if ((c != 8 && c != 16) || !r.has(c)) return std::nullopt;
        auto iv = r.bytes(c);
        t.constant_iv.assign(iv.begin(), iv.end());
    }
    return t;
}

SencTable read_senc(std::span<const uint8_t> payload, uint8_t per_sample_iv_size) {
    // Without IVs and subsamples every entry is empty, which decrypts the
    // same as no entry: nothing to keep, however large the count.
    ByteReader r(payload);
    const bool subsamples = r.has(4) && (r.u32be() & 0x2);
    if (per_sample_iv_size == 0 && !subsamples) return {};
    return parse_senc(payload, per_sample_iv_size);
}

ParsedMovie parse_moov(std::span<const uint8_t> payload) {
    ParsedMovie movie;
    if (payload.size() < 8) return movie;
    uint32_t movie_timescale = 1000;
    BoxWalker w(payload);
    Box b;
    while (w.next(b) == BoxStep::Ok) {
        if (b.type == fourcc("mvhd")) {
            if (auto ts = field_after_times(b.payload)) movie_timescale = *ts;
        } else if (b.type == fourcc("trak")) {
            if (auto t = parse_trak(b.payload, movie_timescale)) movie.tracks.push_back(std::move(*t));
        } else if (b.type == fourcc("mvex")) {
            parse_mvex(b.payload, movie.extends);
        }
    }
    std::stable_sort(movie.extends.begin(), movie.extends.end(),
                     [](const TrackExtends& a, const TrackExtends& b) { return a.track_id < b.track_id; });
    return movie;
}

}  // namespace vorla
