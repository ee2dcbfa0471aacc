#include "mp4/moov.h"

#include <algorithm>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "mp4/box_reader.h"
#include "mp4/elst.h"

namespace vorla {

namespace {

// Offset of the timescale (mvhd, mdhd) or track_ID (tkhd) field: it follows
// the version/flags word and two times of 4 bytes (version 0) or 8 (version 1).
std::optional<uint32_t> versioned_u32_at_12(std::span<const uint8_t> p) {
    if (p.empty()) return std::nullopt;
    size_t o = p[0] == 1 ? 8 : 0;
    if (p.size() < o + 16) return std::nullopt;
    return load_u32be(p.data() + o + 12);
}

// One track as the walk over its `trak` builds it.
struct TrackState {
    TrackInfo info;
    uint32_t media_timescale = 1000;
    uint32_t handler = fourcc("vide");
    std::optional<TrackProtection> protection;
    SampleTables tables;
    std::vector<EditEntry> edits;
    std::optional<std::span<const uint8_t>> senc;
};

// Visual sample entries share one layout: size at 24, children from 78.
void parse_visual_entry(std::span<const uint8_t> body, Mp4CodecKind kind, uint32_t config_box,
                        TrackState& t) {
    t.info.kind = kind;
    if (body.size() >= 28) {
        t.info.width = load_u16be(body.data() + 24);
        t.info.height = load_u16be(body.data() + 26);
    }
    if (body.size() >= 79)
        if (auto c = find_child(body, config_box, 78)) t.info.codec_config = SharedBytes::copy(*c);
}

// Children of an audio sample entry follow its fixed fields, which the
// QuickTime sound entry versions 1 and 2 extend.
size_t audio_children_offset(std::span<const uint8_t> body) {
    uint16_t version = body.size() >= 10 ? load_u16be(body.data() + 8) : 0;
    return version == 1 ? 44 : version == 2 ? 64 : 28;
}

void parse_mp4a_entry(std::span<const uint8_t> body, TrackState& t) {
    t.info.kind = Mp4CodecKind::Aac;
    size_t at = audio_children_offset(body);
    if (body.size() <= at) return;
    auto esds = find_child(body, fourcc("esds"), at);
    if (!esds) return;
    EsDescription es = parse_esds(*esds);
    if (const Mp4CodecRow* row = mp4_codec_for_object_type(es.object_type)) t.info.kind = row->kind;
    if (!es.decoder_specific_info.empty())
        t.info.codec_config = SharedBytes::copy(es.decoder_specific_info);
}

void parse_opus_entry(std::span<const uint8_t> body, TrackState& t) {
    t.info.kind = Mp4CodecKind::Opus;
    size_t at = audio_children_offset(body);
    if (body.size() <= at) return;
    if (auto dops = find_child(body, fourcc("dOps"), at)) {
        auto head = opus_head_from_dops(*dops);
        if (!head.empty()) t.info.codec_config = SharedBytes::adopt(std::move(head));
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
        return true;
    case Mp4EntryLayout::Mp4a: parse_mp4a_entry(body, t); return true;
    case Mp4EntryLayout::Opus: parse_opus_entry(body, t); return true;
    case Mp4EntryLayout::None: break;
    }
    return false;
}

// `encv`/`enca`: the codec is that of the original format in `frma`; the
// scheme comes from `schm` and the defaults from `tenc`.
void parse_protected_entry(std::span<const uint8_t> body, bool video, TrackState& t) {
    size_t at = video ? 78 : audio_children_offset(body);
    std::span<const uint8_t> children = body.size() > at ? body.subspan(at) : std::span<const uint8_t>{};
    uint32_t original = video ? fourcc("avc1") : fourcc("mp4a");
    if (auto frma = find_box_recursive(children, fourcc("frma")); frma && frma->size() >= 4)
        original = load_u32be(frma->data());
    if (!parse_entry_of(original, body, t))
        t.info.kind = video ? Mp4CodecKind::H264 : Mp4CodecKind::Aac;
    auto tenc = find_box_recursive(children, fourcc("tenc"));
    if (!tenc) return;
    auto protection = parse_tenc(*tenc);
    if (!protection) return;
    if (auto schm = find_box_recursive(children, fourcc("schm")); schm && schm->size() >= 8)
        protection->scheme_type = load_u32be(schm->data() + 4);
    t.protection = std::move(protection);
}

void parse_stsd(std::span<const uint8_t> p, TrackState& t) {
    if (p.size() < 16) return;
    uint64_t size = load_u32be(p.data() + 8);
    uint32_t type = load_u32be(p.data() + 12);
    size_t header = 8;
    if (size == 0) return;
    if (size == 1) {
        if (p.size() < 24) return;
        size = uint64_t(load_u32be(p.data() + 16)) << 32 | load_u32be(p.data() + 20);
        header = 16;
    }
    if (size > p.size() - 8 || size < header) return;
    auto body = p.subspan(8 + header, size_t(size) - header);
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
        if (b.type == fourcc("hdlr") && b.payload.size() >= 12) {
            t.handler = load_u32be(b.payload.data() + 8);
        } else if (b.type == fourcc("mdhd")) {
            if (auto ts = versioned_u32_at_12(b.payload)) t.media_timescale = *ts;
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
                if (auto id = versioned_u32_at_12(b.payload)) t.info.track_id = *id ? *id - 1 : 0;
            } else if (b.type == fourcc("edts")) {
                t.edits = parse_edts(b.payload);
            } else if (b.type == fourcc("mdia") && b.payload.size() >= 8) {
                parse_mdia(b.payload, t);
            }
        }
    }
    if (t.handler == fourcc("soun") && !mp4_kind_is_audio(t.info.kind)) t.info.kind = Mp4CodecKind::Aac;
    t.info.time_base = TimeBase{1, t.media_timescale};

    ParsedTrack out;
    out.samples = make_track_samples(std::move(t.tables), std::move(t.edits), t.media_timescale, movie_timescale,
                                     mp4_kind_is_audio(t.info.kind));
    out.info = std::move(t.info);
    if (t.protection && t.senc) out.senc = read_senc(*t.senc, t.protection->per_sample_iv_size);
    out.protection = std::move(t.protection);
    return out;
}

void parse_mvex(std::span<const uint8_t> mvex, std::vector<TrackExtends>& out) {
    BoxWalker w(mvex);
    Box b;
    while (w.next(b) == BoxStep::Ok) {
        if (b.type != fourcc("trex") || b.payload.size() < 24) continue;
        const uint8_t* p = b.payload.data();
        uint32_t id = load_u32be(p + 4);
        out.push_back({id ? id - 1 : 0, load_u32be(p + 12), load_u32be(p + 16), load_u32be(p + 20)});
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
    if (p.size() < 11) return head;
    const uint8_t channels = p[1];
    const uint8_t family = p[10];
    const size_t table = family != 0 ? 2 + size_t(channels) : 0;
    if (p.size() < 11 + table) return head;
    head.reserve(19 + table);
    ByteWriter w(head);
    w.fourcc("Opus");
    w.fourcc("Head");
    w.u8(1);  // OpusHead version
    w.u8(channels);
    w.u16le(load_u16be(p.data() + 2));   // pre-skip
    w.u32le(load_u32be(p.data() + 4));   // input sample rate
    w.u16le(load_u16be(p.data() + 8));   // output gain
    w.u8(family);
    if (table) w.bytes(p.subspan(11, table));  // stream count, coupled count, mapping
    return head;
}

std::optional<TrackProtection> parse_tenc(std::span<const uint8_t> p) {
    if (p.size() < 24) return std::nullopt;
    TrackProtection t;
    t.is_protected = p[6] != 0;
    t.per_sample_iv_size = p[7];
    std::copy(p.begin() + 8, p.begin() + 24, t.kid.begin());
    if (t.is_protected && t.per_sample_iv_size == 0) {
        if (p.size() <= 24) return std::nullopt;
        size_t c = p[24];
        if ((c != 8 && c != 16) || 25 + c > p.size()) return std::nullopt;
        t.constant_iv.assign(p.begin() + 25, p.begin() + 25 + c);
    }
    return t;
}

std::vector<SencEntry> read_senc(std::span<const uint8_t> payload, uint8_t per_sample_iv_size) {
    // Without IVs and subsamples every entry is empty, which decrypts the
    // same as no entry: nothing to keep, however large the count.
    const bool subsamples = payload.size() >= 4 && (payload[3] & 0x2);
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
            if (auto ts = versioned_u32_at_12(b.payload)) movie_timescale = *ts;
        } else if (b.type == fourcc("trak")) {
            if (auto t = parse_trak(b.payload, movie_timescale)) movie.tracks.push_back(std::move(*t));
        } else if (b.type == fourcc("mvex")) {
            parse_mvex(b.payload, movie.extends);
        }
    }
    return movie;
}

}  // namespace vorla
