/*
 * Builds MP4 fixtures for encryption tests. ffmpeg makes the clear and cenc files. read_track
 * turns a progressive moov's sample tables into per-sample offset, size, timing, keyframe and senc
 * records. fragment_mp4 re-muxes those records into moof/mdat pairs, and protect_constant_iv
 * encrypts the samples in place with an openssl AES-CTR keystream. Other helpers damage files or
 * assemble small progressive and fragmented files from HandBuiltTrack descriptions. Structural
 * errors go through fixture_error, which both fails the test and throws.
 */
#include "support/cenc_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/byte_writer.h"
#include "support/fixture_cache.h"

namespace vt {

namespace {

using vorla::ByteWriter;

// The function records a gtest failure and then throws, so fixture building stops there.
// [[noreturn]] lets top_box end without a return statement.
[[noreturn]] void fixture_error(const std::string& what) {
    ADD_FAILURE() << "fixture: " << what;
    throw std::runtime_error(what);
}

Box& need(Box* b, const char* type) {
    if (!b) fixture_error(std::string("missing box ") + type);
    return *b;
}

Box& top_box(std::vector<Box>& top, const char* type) {
    for (Box& b : top)
        if (b.type == type) return b;
    fixture_error(std::string("missing top-level box ") + type);
}

Box& stbl_of(Box& trak) {
    return need(need(need(trak.find("mdia"), "mdia").find("minf"), "minf").find("stbl"), "stbl");
}

// The first box of that type anywhere below `b`.
const Box* find_deep(const Box& b, const std::string& type) {
    for (const Box& c : b.children) {
        if (c.type == type) return &c;
        if (const Box* r = find_deep(c, type)) return r;
    }
    return nullptr;
}

uint32_t track_id_of(Box& trak) {
    const Box& tkhd = need(trak.find("tkhd"), "tkhd");
    // In a version 1 tkhd the creation and modification times are 64-bit, which moves track_ID
    // from payload byte 12 to byte 20.
    return get_u32(tkhd.payload, tkhd.payload[0] == 1 ? 20 : 12);
}

FixtureTrack read_track(Box& trak) {
    FixtureTrack t;
    t.track_id = track_id_of(trak);
    Box& stbl = stbl_of(trak);
    const Bytes& stsz = need(stbl.find("stsz"), "stsz").payload;
    // The stsz payload holds version/flags, then sample_size, then count. A nonzero sample_size
    // gives every sample that size, and no table is read.
    uint32_t fixed = get_u32(stsz, 4), count = get_u32(stsz, 8);
    t.samples.resize(count);
    for (uint32_t i = 0; i < count; ++i) t.samples[i].size = fixed ? fixed : get_u32(stsz, 12 + 4 * i);

    // Chunk offsets and the sample-to-chunk runs give each sample's offset.
    std::vector<uint64_t> chunks;
    // co64 is used only when there is no stco. With neither, chunks stays empty and any nonzero
    // count fails the check below.
    if (Box* stco = stbl.find("stco"))
        for (uint32_t i = 0, n = get_u32(stco->payload, 4); i < n; ++i)
            chunks.push_back(get_u32(stco->payload, 8 + 4 * i));
    else if (Box* co64 = stbl.find("co64"))
        for (uint32_t i = 0, n = get_u32(co64->payload, 4); i < n; ++i)
            chunks.push_back(get_u64(co64->payload, 8 + 8 * i));
    const Bytes& stsc = need(stbl.find("stsc"), "stsc").payload;
    uint32_t runs = get_u32(stsc, 4);
    size_t s = 0;
    for (size_t c = 0; c < chunks.size(); ++c) {
        uint32_t per_chunk = 0;
        // Each stsc run is 12 bytes: first chunk, samples per chunk, description index. The last
        // run whose first chunk is at most c+1 wins, and the loop stops at the first run starting
        // later, so runs must ascend. For example, runs {1,4},{3,2} give chunks 1 and 2 four
        // samples each, and chunk 3 onward two.
        for (uint32_t r = 0; r < runs && get_u32(stsc, 8 + 12 * r) <= c + 1; ++r)
            per_chunk = get_u32(stsc, 8 + 12 * r + 4);
        uint64_t off = chunks[c];
        // Within a chunk, samples sit back to back from the chunk's offset.
        for (uint32_t k = 0; k < per_chunk && s < count; ++k, ++s) {
            t.samples[s].offset = off;
            off += t.samples[s].size;
        }
    }
    // This catches chunk tables that place more or fewer samples than stsz counts.
    if (s != count) fixture_error("sample tables disagree");

    const Bytes& stts = need(stbl.find("stts"), "stts").payload;
    uint64_t dts = 0;
    s = 0;
    // stts entries are (count, delta) pairs. For example, (3,100) then (1,50) give dts 0, 100,
    // 200, 300 with durations 100, 100, 100, 50.
    for (uint32_t e = 0, n = get_u32(stts, 4); e < n; ++e)
        for (uint32_t k = 0, run = get_u32(stts, 8 + 8 * e); k < run && s < count; ++k, ++s) {
            t.samples[s].dts = dts;
            t.samples[s].duration = get_u32(stts, 12 + 8 * e);
            dts += t.samples[s].duration;
        }
    if (Box* ctts = stbl.find("ctts")) {
        s = 0;
        for (uint32_t e = 0, n = get_u32(ctts->payload, 4); e < n; ++e)
            for (uint32_t k = 0, run = get_u32(ctts->payload, 8 + 8 * e); k < run && s < count; ++k, ++s)
                t.samples[s].cto = int32_t(get_u32(ctts->payload, 12 + 8 * e));
    }
    // Without stss, each sample keeps its default keyframe value. With it, only the listed 1-based
    // sample numbers become keyframes, and numbers out of range are ignored.
    if (Box* stss = stbl.find("stss")) {
        for (auto& smp : t.samples) smp.keyframe = false;
        for (uint32_t e = 0, n = get_u32(stss->payload, 4); e < n; ++e) {
            uint32_t k = get_u32(stss->payload, 8 + 4 * e);
            if (k >= 1 && k <= count) t.samples[k - 1].keyframe = true;
        }
    }
    if (Box* senc = stbl.find("senc")) {
        const Box* tenc = find_deep(need(stbl.find("stsd"), "stsd"), "tenc");
        // Byte 7 of the tenc payload is the per-sample IV size. Without a tenc, the IV part of
        // each entry is taken as zero bytes.
        size_t iv_size = tenc ? tenc->payload.at(7) : 0;
        t.has_senc = true;
        t.senc_flags = get_u32(senc->payload, 0) & 0xFFFFFF;
        const Bytes& p = senc->payload;
        size_t pos = 8;
        for (uint32_t i = 0, n = get_u32(p, 4); i < n && i < count; ++i) {
            size_t start = pos;
            pos += iv_size;
            // Flag 2 adds a 16-bit subsample count, then 6 bytes per subsample. For example, an
            // 8-byte IV with 2 subsamples makes a 22-byte entry.
            if (t.senc_flags & 2) pos += 2 + 6 * size_t(get_u16(p, pos));
            if (pos > p.size()) fixture_error("senc truncated");
            // Each sample keeps its raw entry bytes so that make_traf can copy them unchanged.
            t.samples[i].senc_entry.assign(p.begin() + start, p.begin() + pos);
        }
    }
    return t;
}

Bytes full_box_payload(uint8_t version, uint32_t flags, const std::function<void(ByteWriter&)>& body) {
    Bytes out;
    ByteWriter w(out);
    // The version goes in the top byte and the flags in the low 24 bits, ahead of the body.
    w.u32be(uint32_t(version) << 24 | (flags & 0xFFFFFF));
    body(w);
    return out;
}

// The moov of a fragmented file: empty sample tables, no edit lists,
// no per-sample protection data, and a trex per track.
Box init_moov(Box moov) {
    // moov arrives by value, so these edits leave the caller's parsed tree as it was.
    Box mvex = container("mvex", {});
    for (Box* trak : moov.find_all("trak")) {
        trak->remove("edts");
        Box& stbl = stbl_of(*trak);
        std::vector<Box> kept;
        for (Box& c : stbl.children)
            if (c.type == "stsd") kept.push_back(c);
        // Each table is just version/flags and a zero count (stsz also a zero sample_size), so the
        // moov itself lists no samples.
        kept.push_back(leaf("stts", Bytes(8, 0)));
        kept.push_back(leaf("stsc", Bytes(8, 0)));
        kept.push_back(leaf("stsz", Bytes(12, 0)));
        kept.push_back(leaf("stco", Bytes(8, 0)));
        stbl.children = std::move(kept);
        uint32_t id = track_id_of(*trak);
        // Each trex holds the track id and description index 1, then zeros for default duration,
        // size and flags.
        mvex.children.push_back(leaf("trex", full_box_payload(0, 0, [&](ByteWriter& w) {
                                         w.u32be(id);
                                         w.u32be(1);
                                         w.zeros(12);
                                     })));
    }
    moov.children.push_back(std::move(mvex));
    return moov;
}

// A Run is a slice of one track's samples, count long from index first. track points into the
// caller's track vector.
struct Run {
    const FixtureTrack* track;
    size_t first;
    size_t count;
};

Box make_traf(const Run& r, uint32_t data_offset, const FragmentOptions& o) {
    const auto& smp = r.track->samples;
    Box traf = container("traf", {});
    // tfhd flag 0x020000 makes data offsets relative to the moof start, which is how
    // write_fragment counts them.
    traf.children.push_back(leaf("tfhd", full_box_payload(0, 0x020000, [&](ByteWriter& w) {
                                     w.u32be(r.track->track_id);
                                 })));
    traf.children.push_back(leaf("tfdt", full_box_payload(1, 0, [&](ByteWriter& w) {
                                     w.u64be(smp[r.first].dts);
                                 })));
    // The flags 0xF01 announce a data offset plus four per-sample fields: duration, size, flags
    // and composition offset, matching the four words written per sample below.
    traf.children.push_back(leaf("trun", full_box_payload(1, 0xF01, [&](ByteWriter& w) {
                                     w.u32be(uint32_t(r.count));
                                     w.u32be(data_offset);
                                     for (size_t i = r.first; i < r.first + r.count; ++i) {
                                         w.u32be(smp[i].duration);
                                         w.u32be(smp[i].size);
                                         w.u32be(smp[i].keyframe ? 0x02000000 : 0x01010000);
                                         w.u32be(uint32_t(smp[i].cto));
                                     }
                                 })));
    // senc is written only when the source track had one and with_senc is set. It holds at most
    // senc_limit entries, so its count can fall below the trun's sample count.
    if (r.track->has_senc && o.with_senc) {
        size_t n = std::min(r.count, o.senc_limit);
        traf.children.push_back(leaf("senc", full_box_payload(0, r.track->senc_flags, [&](ByteWriter& w) {
                                         w.u32be(uint32_t(n));
                                         for (size_t i = r.first; i < r.first + n; ++i)
                                             w.bytes(smp[i].senc_entry);
                                     })));
    }
    return traf;
}

// One moof holding the runs' trafs, then one mdat with their samples in
// the same order.
void write_fragment(const Bytes& file, const std::vector<Run>& runs, uint32_t sequence,
                    const FragmentOptions& o, Bytes& out) {
    // build writes the moof for the given offsets. Its size does not depend on the offset values,
    // so a first pass with zeros yields the final size.
    auto build = [&](const std::vector<uint32_t>& offsets) {
        Box moof = container("moof", {leaf("mfhd", full_box_payload(0, 0, [&](ByteWriter& w) {
                                          w.u32be(sequence);
                                      }))});
        for (size_t i = 0; i < runs.size(); ++i) moof.children.push_back(make_traf(runs[i], offsets[i], o));
        Bytes b;
        write_box(moof, b);
        return b;
    };
    std::vector<uint32_t> offsets(runs.size(), 0);
    size_t moof_size = build(offsets).size();
    Bytes data;
    for (size_t i = 0; i < runs.size(); ++i) {
        // Offsets count from the moof start: the moof itself, the 8-byte mdat header, then the
        // bytes of earlier runs. For example, a 400-byte moof and a first run of 1000 bytes put
        // the two runs at 408 and 1408.
        offsets[i] = uint32_t(moof_size + 8 + data.size());
        for (size_t k = runs[i].first; k < runs[i].first + runs[i].count; ++k) {
            const auto& s = runs[i].track->samples[k];
            // Samples are copied from their offsets in the progressive file. A sample reaching
            // past the file stops the fixture.
            if (s.offset + s.size > file.size()) fixture_error("sample outside the file");
            data.insert(data.end(), file.begin() + s.offset, file.begin() + s.offset + s.size);
        }
    }
    Bytes moof = build(offsets);
    out.insert(out.end(), moof.begin(), moof.end());
    write_box(leaf("mdat", std::move(data)), out);
}

// Replaces the last top-level box (the moov) of `file`: only that box
// changes size, so every sample offset holds.
Bytes replace_trailing_moov(const Bytes& file, const Box& moov) {
    size_t moov_start = 0;
    // The loop walks top-level boxes, remembering the start of the last one whose header fits. A
    // size of 1 means the 64-bit size is read instead, and a size below 8 stops the walk at that
    // box.
    for (size_t pos = 0; pos + 8 <= file.size();) {
        moov_start = pos;
        uint64_t size = get_u32(file, pos);
        if (size == 1) size = get_u64(file, pos + 8);
        if (size < 8) break;
        pos += size_t(size);
    }
    // Every byte before that box is kept, and the new moov is appended in its place.
    Bytes out(file.begin(), file.begin() + moov_start);
    write_box(moov, out);
    return out;
}

uint32_t fourcc(const char* s) { return uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | uint8_t(s[3]); }

}  // namespace

// Makes a 1-second file: testsrc video at 128x72 and 10 fps, encoded as H.264 with 4 slices and 2
// B-frames, plus a 440 Hz sine at 16 kHz in AAC. It uses bitexact flags and no edit list, and
// single-quotes the output path for the shell.
std::string make_clear_mp4(const TempDir& dir, const std::string& name) {
    std::string ffmpeg = require_tool("ffmpeg");
    std::string out = dir.path(name);
    return make_fixture(ffmpeg +
                            " -v error -y -f lavfi -i testsrc=size=128x72:rate=10 -f lavfi -i "
                            "sine=frequency=440:sample_rate=16000 -t 1 -c:v libx264 -preset ultrafast -x264-params "
                            "slices=4:bframes=2 -c:a aac -b:a 32k -use_editlist 0 -flags +bitexact -fflags +bitexact '" +
                            out + "'",
                        out);
}

// Every stream of the clear file is stream-copied, and ffmpeg encrypts it with cenc-aes-ctr under
// kCencKeyHex and kCencKidHex. The clear path is passed to make_fixture as an input.
std::string make_cenc_mp4(const TempDir& dir, const std::string& clear, const std::string& name) {
    std::string ffmpeg = require_tool("ffmpeg");
    std::string out = dir.path(name);
    return make_fixture(ffmpeg + " -v error -y -i '" + clear + "' -map 0 -c copy -encryption_scheme cenc-aes-ctr" +
                            " -encryption_key " + kCencKeyHex + " -encryption_kid " + kCencKidHex +
                            " -use_editlist 0 -flags +bitexact -fflags +bitexact '" + out + "'",
                        out, {clear});
}

std::vector<FixtureTrack> read_sample_tables(const Bytes& file) {
    auto top = parse_boxes(file);
    std::vector<FixtureTrack> tracks;
    // Tracks come out in the moov's trak order, and a missing moov stops the fixture.
    for (Box* trak : top_box(top, "moov").find_all("trak")) tracks.push_back(read_track(*trak));
    return tracks;
}

Bytes fragment_mp4(const Bytes& progressive, const FragmentOptions& o) {
    auto top = parse_boxes(progressive);
    Box& moov = top_box(top, "moov");
    std::vector<FixtureTrack> tracks;
    for (Box* trak : moov.find_all("trak")) tracks.push_back(read_track(*trak));

    Bytes out;
    write_box(top_box(top, "ftyp"), out);
    write_box(init_moov(moov), out);
    // A samples_per_fragment of 0 is treated as 1.
    const size_t n = std::max<size_t>(o.samples_per_fragment, 1);
    uint32_t sequence = 1;
    // All tracks advance by n together, and a track drops out once its samples are used up. For
    // example, tracks of 25 and 16 samples with n = 10 give fragments holding (10,10), (10,6) and
    // (5).
    for (size_t first = 0;; first += n) {
        std::vector<Run> runs;
        for (const auto& t : tracks)
            if (first < t.samples.size()) runs.push_back({&t, first, std::min(n, t.samples.size() - first)});
        if (runs.empty()) break;
        // With moof_per_track, each run gets its own moof, mdat and sequence number. Otherwise one
        // moof carries one traf per track.
        if (o.moof_per_track)
            for (const Run& r : runs) write_fragment(progressive, {r}, sequence++, o, out);
        else
            write_fragment(progressive, runs, sequence++, o, out);
    }
    return out;
}

Bytes protect_constant_iv(const Bytes& clear, const std::string& key_hex, const std::string& iv_hex) {
    Bytes iv = unhex(iv_hex);
    if (iv.size() != 8 && iv.size() != 16) fixture_error("constant IV must be 8 or 16 bytes");
    auto top = parse_boxes(clear);
    if (top.back().type != "moov") fixture_error("protect_constant_iv needs the moov last");
    Box& moov = top.back();

    // Every sample restarts the keystream at the constant IV, so one
    // keystream as long as the largest sample serves them all.
    std::vector<FixtureTrack> tracks;
    for (Box* trak : moov.find_all("trak")) tracks.push_back(read_track(*trak));
    uint32_t longest = 0;
    for (const auto& t : tracks)
        for (const auto& s : t.samples) longest = std::max(longest, s.size);
    // The hex IV is padded with '0' to 32 hex digits, so an 8-byte IV becomes a counter whose low
    // 8 bytes start at zero. Encrypting zeros yields the keystream itself.
    Bytes keystream = openssl_aes_ctr(Bytes(longest, 0), key_hex, iv_hex + std::string(32 - iv_hex.size(), '0'));
    if (keystream.size() != longest) fixture_error("openssl keystream length");

    Bytes out = clear;
    for (const auto& t : tracks)
        for (const auto& s : t.samples)
            for (uint32_t i = 0; i < s.size; ++i) out[s.offset + i] ^= keystream[i];

    Bytes kid = unhex(kCencKidHex);
    for (Box* trak : moov.find_all("trak")) {
        Box& stsd = need(stbl_of(*trak).find("stsd"), "stsd");
        if (stsd.children.empty()) fixture_error("empty stsd");
        Box& entry = stsd.children[0];
        std::string original = entry.type;
        // mp4a becomes enca and any other entry type becomes encv. frma records the old type.
        entry.type = (original == "mp4a") ? "enca" : "encv";
        // After the flags and IV-size bytes come the KID from kCencKidHex, then the constant IV's
        // length byte and the IV itself.
        Box tenc = leaf("tenc", full_box_payload(0, 0, [&](ByteWriter& w) {
                            w.u8(0);
                            w.u8(0);
                            w.u8(1);  // protected
                            w.u8(0);  // no per-sample IV
                            w.bytes(kid);
                            w.u8(uint8_t(iv.size()));
                            w.bytes(iv);
                        }));
        Box sinf = container("sinf", {leaf("frma", Bytes(original.begin(), original.end())),
                                      leaf("schm", full_box_payload(0, 0, [&](ByteWriter& w) {
                                               w.u32be(fourcc("cenc"));
                                               w.u32be(0x00010000);
                                           })),
                                      container("schi", {tenc})});
        entry.children.push_back(std::move(sinf));
    }
    // Only the moov grows, and it is last, so the sample offsets read above stay valid.
    return replace_trailing_moov(out, moov);
}

Bytes truncate_stbl_senc(const Bytes& file, size_t entries_kept) {
    auto top = parse_boxes(file);
    if (top.back().type != "moov") fixture_error("truncate_stbl_senc needs the moov last");
    Box& moov = top.back();
    int cut = 0;
    for (Box* trak : moov.find_all("trak")) {
        Box& stbl = stbl_of(*trak);
        Box* senc = stbl.find("senc");
        if (!senc) continue;
        FixtureTrack t = read_track(*trak);
        // The first 8 bytes are version/flags plus the sample count, and each kept entry's length
        // is added to that. For example, 8-byte entries with 2 kept give 24, trimmed to 27 bytes
        // with the 3 extra.
        size_t keep = 8;
        for (size_t i = 0; i < entries_kept && i < t.samples.size(); ++i) keep += t.samples[i].senc_entry.size();
        // Keep the declared count and a few bytes of the next entry.
        senc->payload.resize(std::min(senc->payload.size(), keep + 3));
        ++cut;
    }
    // The fixture fails when no track has a senc in its stbl.
    if (cut == 0) fixture_error("no senc in stbl");
    return replace_trailing_moov(file, moov);
}

Bytes with_scheme(Bytes file, const char (&scheme)[5]) {
    int patched = 0;
    // The scan starts at offset 4, where a box type sits, and patches every match of the bytes
    // "schm". The scheme is written 8 bytes past the match, after the type and version/flags. The
    // fixture fails if nothing matched.
    for (size_t i = 4; i + 16 <= file.size(); ++i)
        if (std::memcmp(&file[i], "schm", 4) == 0) {
            std::memcpy(&file[i + 8], scheme, 4);  // after version/flags
            ++patched;
        }
    if (patched == 0) fixture_error("no schm to patch");
    return file;
}

std::vector<ProbePacket> ffprobe_packets_piped(const std::string& path, const std::string& decryption_key_hex) {
    std::string probe = require_tool("ffprobe");
    // The key option is added only when a key is given. The file reaches ffprobe through cat on
    // stdin (pipe:0), so ffprobe reads a pipe rather than the file.
    std::string key = decryption_key_hex.empty() ? "" : " -decryption_key " + decryption_key_hex;
    return parse_probe_packets(fixture_output(
        "cat '" + path + "' | " + probe + " -v error" + key + " -show_packets -show_data_hash MD5 -i pipe:0", {path}));
}

// Input and output go through files in a temporary directory. key_hex is the AES-128 key and
// counter_hex the initial 16-byte counter. With -nosalt, the output is the input XORed with the
// keystream, at the same length.
Bytes openssl_aes_ctr(const Bytes& in, const std::string& key_hex, const std::string& counter_hex) {
    std::string openssl = require_tool("openssl");
    TempDir tmp;
    write_file(tmp.path("in"), in);
    make_fixture(openssl + " enc -aes-128-ctr -nosalt -K " + key_hex + " -iv " + counter_hex + " -in " + tmp.path("in") +
                     " -out " + tmp.path("out"),
                 tmp.path("out"), {tmp.path("in")});
    return read_file(tmp.path("out"));
}

namespace {

Bytes hand_built_tenc(const HandBuiltTrack& t) {
    // After version/flags, the payload holds two reserved bytes, isProtected 1, and the per-sample
    // IV size, then a 16-byte KID of 0xEE bytes.
    Bytes p = cat({Bytes{0, 0, 1, t.iv_size}, Bytes(16, 0xEE)});
    // With an IV size of 0, the constant IV follows, preceded by its length byte.
    if (t.iv_size == 0) p = cat({p, Bytes{uint8_t(t.constant_iv.size())}, t.constant_iv});
    return full_box("tenc", 0, 0, p);
}

Bytes hand_built_entry(const HandBuiltTrack& t) {
    Bytes avcc = box("avcC", {1, 0x64, 0, 0x1F});
    if (!t.encrypted) return visual_entry("avc1", 16, 16, avcc);
    // If t.tenc is unset, a tenc is built from the track. If it is set but empty, schi gets no
    // tenc at all. Otherwise its bytes become the tenc payload.
    const Bytes tenc = !t.tenc ? hand_built_tenc(t) : t.tenc->empty() ? Bytes{} : full_box("tenc", 0, 0, *t.tenc);
    Bytes sinf = box("sinf", cat({box("frma", {'a', 'v', 'c', '1'}),
                                  full_box("schm", 0, 0, cat({Bytes(t.scheme.begin(), t.scheme.end()), be32(0x10000)})),
                                  box("schi", tenc)}));
    return visual_entry("encv", 16, 16, cat({avcc, sinf}));
}

Bytes hand_built_senc(const HandBuiltTrack& t) {
    // Entries are bare IVs because the flags are 0. The count is the smaller of ivs.size() and
    // senc_entries, so a smaller senc_entries leaves later samples without an entry.
    size_t n = std::min(t.ivs.size(), t.senc_entries);
    Bytes p = be32(uint32_t(n));
    for (size_t i = 0; i < n; ++i) p = cat({p, t.ivs[i]});
    return full_box("senc", 0, 0, p);
}

Bytes counter_of(const Bytes& iv) {
    Bytes c = iv;
    // The IV is zero-padded to 16 bytes. For example, an 8-byte IV gets 8 zero bytes as the
    // counter's low half.
    c.resize(16, 0);
    return c;
}

}  // namespace

const std::vector<Bytes>& hand_built_plain() {
    // The three samples are 20, 33 and 16 bytes long, so two of them end partway through an AES
    // block.
    static const std::vector<Bytes> plain = {
        Bytes(20, 0x11), unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"),
        Bytes(16, 0x5A)};
    return plain;
}

std::vector<Bytes> hand_built_stored(const HandBuiltTrack& t) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < hand_built_plain().size(); ++i) {
        const Bytes& plain = hand_built_plain()[i];
        // Samples are stored clear when the track is clear or encrypt_samples is off.
        if (!t.encrypted || !t.encrypt_samples) {
            out.push_back(plain);
            continue;
        }
        // Each sample's counter starts at its own IV, so a nonzero iv_size needs at least three
        // entries in ivs.
        const Bytes& iv = t.iv_size ? t.ivs[i] : t.constant_iv;
        out.push_back(openssl_aes_ctr(plain, kCencKeyHex, hex(counter_of(iv))));
    }
    return out;
}

Bytes hand_built_progressive(const std::vector<HandBuiltTrack>& tracks) {
    std::vector<std::vector<Bytes>> stored;
    for (const HandBuiltTrack& t : tracks) stored.push_back(hand_built_stored(t));
    // build returns ftyp+moov and the mdat, with each track's co64 chunk offset counted from
    // mdat_payload. The co64 field has a fixed width, so the head's size does not depend on that
    // value.
    auto build = [&](uint64_t mdat_payload) {
        Bytes traks, data;
        uint64_t at = mdat_payload;
        for (size_t k = 0; k < tracks.size(); ++k) {
            const HandBuiltTrack& t = tracks[k];
            const auto& samples = stored[k];
            Bytes sizes;
            for (const Bytes& s : samples) sizes = cat({sizes, be32(uint32_t(s.size()))}), data = cat({data, s});
            uint32_t n = uint32_t(samples.size());
            // Each track is one chunk holding all its samples, with one stts entry giving every
            // sample a duration of 100. A stbl senc is present only with per-sample IVs.
            Bytes stbl = box("stbl", cat({full_box("stsd", 0, 0, cat({be32(1), hand_built_entry(t)})),
                                          full_box("stts", 0, 0, cat({be32(1), be32(n), be32(100)})),
                                          full_box("stsc", 0, 0, cat({be32(1), be32(1), be32(n), be32(1)})),
                                          full_box("stsz", 0, 0, cat({be32(0), be32(n), sizes})),
                                          full_box("co64", 0, 0, cat({be32(1), be64(at)})),
                                          t.iv_size ? hand_built_senc(t) : Bytes{}}));
            traks = cat({traks, trak(t.track_ID, 1000, "vide", stbl)});
            for (const Bytes& s : samples) at += s.size();
        }
        Bytes head = cat({box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0}), box("moov", traks)});
        return std::make_pair(head, box("mdat", data));
    };
    auto [head, mdat] = build(0);
    // The second pass puts the first sample just past the mdat's 8-byte header. For example, a
    // 600-byte head gives offset 608, and each later track's chunk starts after the earlier
    // tracks' bytes.
    auto [head2, mdat2] = build(head.size() + 8);
    return cat({head2, mdat2});
}

Bytes hand_built_fragmented(const std::vector<HandBuiltTrack>& tracks) {
    Bytes traks, mvex, frags;
    for (const HandBuiltTrack& t : tracks) {
        // The moov carries empty sample tables. Each trex sets description index 1 and a default
        // duration of 100, and the trun leaves per-sample durations out.
        Bytes stbl = box("stbl", cat({full_box("stsd", 0, 0, cat({be32(1), hand_built_entry(t)})),
                                      full_box("stts", 0, 0, be32(0)), full_box("stsc", 0, 0, be32(0)),
                                      full_box("stsz", 0, 0, cat({be32(0), be32(0)})), full_box("stco", 0, 0, be32(0))}));
        traks = cat({traks, trak(t.track_ID, 1000, "vide", stbl)});
        mvex = cat({mvex, full_box("trex", 0, 0, cat({be32(t.track_ID), be32(1), be32(100), be32(0), be32(0)}))});
    }
    for (const HandBuiltTrack& t : tracks) {
        auto samples = hand_built_stored(t);
        Bytes aux;  // the IVs in the mdat, before the samples
        // With aux_in_mdat, the IVs are stored in the mdat ahead of the samples instead of in a
        // senc.
        if (t.aux_in_mdat)
            for (size_t i = 0; i < std::min(t.ivs.size(), t.senc_entries); ++i) aux = cat({aux, t.ivs[i]});
        auto make_moof = [&](int32_t data_offset) {
            Bytes recs = be32(uint32_t(samples.size()));
            // trun flags 0x201 carry a data offset and per-sample sizes. The offset skips the aux
            // bytes, so it points at the first sample.
            recs = cat({recs, be32(uint32_t(data_offset + int32_t(aux.size())))});
            for (const Bytes& s : samples) recs = cat({recs, be32(uint32_t(s.size()))});
            Bytes cenc_data;
            if (t.aux_in_mdat) {
                // saiz gives default size iv_size and n entries, and saio gives one offset at the
                // start of the aux bytes. The max with 1 avoids dividing by zero when iv_size is
                // 0. For example, three 8-byte IVs give 24 aux bytes and n = 3, and a 200-byte
                // moof puts saio at 208 and the samples at 232.
                const uint32_t n = uint32_t(aux.size() / std::max<size_t>(t.iv_size, 1));
                cenc_data = cat({full_box("saiz", 0, 0, cat({Bytes{t.iv_size}, be32(n)})),
                                 full_box("saio", 0, 0, cat({be32(1), be32(uint32_t(data_offset))}))});
            } else if (t.iv_size) {
                cenc_data = hand_built_senc(t);
            }
            // tfhd 0x20000 makes both offsets relative to this moof. Every track's moof carries
            // sequence 1 and a tfdt of 0.
            Bytes traf = cat({full_box("tfhd", 0, 0x20000, be32(t.track_ID)), full_box("tfdt", 0, 0, be32(0)),
                              full_box("trun", 0, 0x201, recs), cenc_data});
            return box("moof", cat({full_box("mfhd", 0, 0, be32(1)), box("traf", traf)}));
        };
        Bytes moof = make_moof(0);
        // The first pass measures the moof. Its size does not change with the offset, so the
        // second pass can point just past the mdat header.
        moof = make_moof(int32_t(moof.size() + 8));
        Bytes data = aux;
        for (const Bytes& s : samples) data = cat({data, s});
        frags = cat({frags, moof, box("mdat", data)});
    }
    return cat({box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0}), box("moov", cat({traks, box("mvex", mvex)})), frags});
}

}  // namespace vt
