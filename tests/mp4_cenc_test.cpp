// Protected MP4 through the generic demuxer. ffmpeg's 'cenc' files (H.264
// with several slices, so samples have several protected ranges) must
// decrypt to the clear source; small hand-built files whose samples the
// openssl CLI encrypted cover constant IVs, fragments, lookup by track id,
// other schemes and samples that cannot be decrypted.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "mp4/box_reader.h"
#include "mp4/moov.h"
#include "support/generic_demux.h"
#include "support/mp4_boxes.h"
#include "support/tools.h"
#include "vorla/vorla.h"

namespace {

using vt::be32;
using vt::be64;
using vt::box;
using vt::Bytes;
using vt::cat;
using vt::full_box;

// The same hex key feeds ffmpeg's -encryption_key and the openssl CLI's -K. Through unhex it also
// becomes the 16-byte kKey handed to the demuxer, so all three use identical key bytes.
const std::string kKeyHex = "00112233445566778899aabbccddeeff";
const Bytes kKey = vt::unhex(kKeyHex);

// Owns the temporary directory, so both file paths stay valid only while this struct lives; each
// test keeps it alive until it is done with the files.
struct FfmpegPair {
    vt::TempDir dir;
    std::string clear, enc;
};

// Runs ffmpeg twice. The first run encodes 0.4 s of test video as H.264 cut into four slices per
// frame, plus AAC audio. The second run reads that file and writes its encrypted copy.
FfmpegPair make_ffmpeg_pair() {
    FfmpegPair p;
    p.clear = p.dir.path("clear.mp4");
    p.enc = p.dir.path("enc.mp4");
    vt::ffmpeg_make("-f lavfi -i testsrc=size=128x72:rate=25 -f lavfi -i sine=sample_rate=48000",
                    "-t 0.4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -x264-params slices=4 -c:a aac -b:a 32k"
                    " -use_editlist 0",
                    p.clear);
    // Stream copy (-c copy) keeps every sample's bytes, so decrypting this file must give back
    // exactly the clear file's payloads. The key ID is written into the file, but the demuxer is
    // given only the key.
    vt::ffmpeg_make("-i '" + p.clear + "'",
                    "-c copy -use_editlist 0 -encryption_scheme cenc-aes-ctr -encryption_key " + kKeyHex +
                        " -encryption_kid 0123456789abcdef0123456789abcdef",
                    p.enc);
    return p;
}

// Compares whole packets in order, not just their data; the size assertion stops the loop before
// it can index past the shorter list.
void expect_same_payloads(const vt::DemuxResult& got, const vt::DemuxResult& want) {
    ASSERT_EQ(got.packets.size(), want.packets.size());
    for (size_t i = 0; i < got.packets.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(got.packets[i], want.packets[i]);
    }
}

TEST(Mp4Cenc, FfmpegProgressiveDecryptsToTheClearSource) {
    FfmpegPair f = make_ffmpeg_pair();
    const vt::Bytes enc = vt::read_file(f.enc);
    const vt::DemuxResult clear = vt::demux(vt::read_file(f.clear));
    ASSERT_GT(clear.packets.size(), 10u);

    // Each chunking pushes the file in differently sized pieces, so decryption must not depend on
    // where one push ends and the next begins; format 0 selects the MP4 variant.
    for (const auto& c : vt::chunkings()) {
        SCOPED_TRACE(c.name);
        expect_same_payloads(vt::demux(enc, c.sizes(enc.size()), 0, kKey), clear);
    }

    // Without a key the stored bytes come out, as ffprobe sees them.
    vt::DemuxResult raw = vt::demux(enc);
    auto probe = vt::ffprobe_packets(f.enc);
    ASSERT_EQ(raw.packets.size(), probe.size());
    // Counts the packets whose stored bytes differ from the clear source; requiring all of them to
    // differ shows that every track, audio included, was encrypted.
    size_t differing = 0;
    for (size_t i = 0; i < raw.packets.size(); ++i) differing += raw.packets[i].data != clear.packets[i].data;
    EXPECT_EQ(differing, raw.packets.size());
    // Multisets of MD5s compare the two packet lists without caring about their interleaving,
    // while still counting repeated payloads.
    std::multiset<std::string> ours, theirs;
    for (const auto& p : raw.packets) ours.insert(vt::md5_hex(p.data));
    for (const auto& p : probe) theirs.insert(p.hash);
    EXPECT_EQ(ours, theirs);
}

// The key is read when a sample becomes a packet: packets queued before a
// key change keep what they got.
TEST(Mp4Cenc, KeyChangesAffectOnlyLaterSamples) {
    FfmpegPair f = make_ffmpeg_pair();
    const vt::Bytes enc = vt::read_file(f.enc);
    const vt::DemuxResult raw = vt::demux(enc);
    const vt::DemuxResult clear = vt::demux(vt::read_file(f.clear));

    // Polls until no packet is left, copying each payload before vorla_packet_free releases it; a
    // nonzero status fails the test but the loop goes on draining.
    auto drain = [](vorla_demuxer* d) {
        std::vector<Bytes> out;
        for (;;) {
            vorla_packet p{};
            uint8_t has = 0;
            EXPECT_EQ(vorla_demuxer_poll_packet(d, &p, &has), 0u);
            if (!has) return out;
            out.emplace_back(p.data, p.data + p.len);
            vorla_packet_free(&p);
        }
    };
    vorla_demuxer* d = vorla_demuxer_create();
    ASSERT_EQ(vorla_demuxer_push_bytes(d, enc.data(), enc.size()), 0u);
    // The key arrives only after every byte was pushed, yet the packets must still be the stored
    // bytes, because samples were already turned into packets during the push.
    ASSERT_EQ(vorla_demuxer_set_decryption_key(d, kKey.data(), 16), 0u);
    auto late = drain(d);
    vorla_demuxer_close(d);
    ASSERT_EQ(late.size(), raw.packets.size());
    for (size_t i = 0; i < late.size(); ++i) EXPECT_EQ(late[i], raw.packets[i].data);

    d = vorla_demuxer_create();
    // Here the key is present during the push and cleared before any poll; packets must still come
    // out decrypted, since they were made while the key was set.
    ASSERT_EQ(vorla_demuxer_set_decryption_key(d, kKey.data(), 16), 0u);
    ASSERT_EQ(vorla_demuxer_push_bytes(d, enc.data(), enc.size()), 0u);
    ASSERT_EQ(vorla_demuxer_clear_decryption_key(d), 0u);
    auto early = drain(d);
    vorla_demuxer_close(d);
    ASSERT_EQ(early.size(), clear.packets.size());
    for (size_t i = 0; i < early.size(); ++i) EXPECT_EQ(early[i], clear.packets[i].data);
}

// --- hand-built files -------------------------------------------------------

Bytes openssl_ctr(const Bytes& plain, const Bytes& counter_block) {
    // Writes the plain bytes to a file, runs AES-128-CTR through the openssl CLI with -nosalt so
    // the given key and counter block are used as they are, and reads the result back. CTR keeps
    // the length, so each ciphertext is as long as its sample.
    vt::TempDir dir;
    vt::write_file(dir.path("p"), plain);
    std::string openssl = vt::require_tool("openssl");
    vt::run_ok(openssl + " enc -aes-128-ctr -nosalt -K " + kKeyHex + " -iv " + vt::hex(counter_block) + " -in " +
               dir.path("p") + " -out " + dir.path("c"));
    return vt::read_file(dir.path("c"));
}

// Pads an IV on the right with zero bytes to a full 16-byte counter block. The 8-byte kIv8 becomes
// its eight bytes followed by eight zeros, while a 16-byte IV is returned unchanged.
Bytes counter_of(const Bytes& iv) {
    Bytes c = iv;
    c.resize(16, 0);
    return c;
}

// Three samples of 20, 33 and 16 bytes. The first two cross AES block boundaries, so the counter
// must advance within a sample; the last fills exactly one block.
const std::vector<Bytes> kPlain = {Bytes(20, 0x11), vt::unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"),
                                   Bytes(16, 0x5A)};

// Describes one hand-built video track. senc_entries defaults to 99, above any IV count used here,
// so by default senc carries every IV.
struct TrackSpec {
    uint32_t track_ID = 1;
    bool encrypted = true;
    std::string scheme = "cenc";
    uint8_t iv_size = 0;      // per-sample IV size in tenc
    Bytes constant_iv{};      // when iv_size is 0
    std::vector<Bytes> ivs{}; // per-sample IVs
    size_t senc_entries = 99; // how many of them senc carries
    bool encrypt_samples = true;
};

// The payload is two zero bytes, the protected flag 1, the per-sample IV size, then a 16-byte key
// ID of 0xEE. A length byte and the constant IV follow only when the IV size is 0.
Bytes tenc(const TrackSpec& t) {
    Bytes p = cat({Bytes{0, 0, 1, t.iv_size}, Bytes(16, 0xEE)});
    if (t.iv_size == 0) p = cat({p, Bytes{uint8_t(t.constant_iv.size())}, t.constant_iv});
    return full_box("tenc", 0, 0, p);
}

// A clear track keeps a plain avc1 entry. A protected one becomes encv, whose sinf names the
// original format in frma and the scheme in schm, and carries the tenc inside schi.
Bytes sample_entry(const TrackSpec& t) {
    Bytes avcc = box("avcC", {1, 0x64, 0, 0x1F});
    if (!t.encrypted) return vt::visual_entry("avc1", 16, 16, avcc);
    Bytes sinf = box("sinf", cat({box("frma", {'a', 'v', 'c', '1'}),
                                  full_box("schm", 0, 0, cat({Bytes(t.scheme.begin(), t.scheme.end()), be32(0x10000)})),
                                  box("schi", tenc(t))}));
    return vt::visual_entry("encv", 16, 16, cat({avcc, sinf}));
}

// Flags are 0, so there are no subsample ranges and each sample is protected whole. The count is
// the smaller of the IV list and senc_entries, so short_senc writes two entries for three samples.
Bytes senc(const TrackSpec& t) {
    size_t n = std::min(t.ivs.size(), t.senc_entries);
    Bytes p = be32(uint32_t(n));
    for (size_t i = 0; i < n; ++i) p = cat({p, t.ivs[i]});
    return full_box("senc", 0, 0, p);
}

// Stored sample bytes: encrypted with the IV the track says.
std::vector<Bytes> stored_samples(const TrackSpec& t) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < kPlain.size(); ++i) {
        if (!t.encrypted || !t.encrypt_samples) {
            out.push_back(kPlain[i]);
            continue;
        }
        // A nonzero iv_size picks sample i's own IV, otherwise the track's constant IV is used.
        // The cbcs track is stored with the same CTR encryption, so only the scheme name in schm
        // tells it apart.
        const Bytes& iv = t.iv_size ? t.ivs[i] : t.constant_iv;
        out.push_back(openssl_ctr(kPlain[i], counter_of(iv)));
    }
    return out;
}

// Progressive: ftyp, moov, mdat holding every track's samples in order.
Bytes progressive_file(const std::vector<TrackSpec>& tracks) {
    // Builds the head and the mdat for a given start of the mdat payload. co64 needs absolute
    // offsets that depend on the head's size, but the head's size does not depend on those offsets
    // because co64 entries are fixed width.
    auto build = [&](uint64_t mdat_payload) {
        Bytes traks, data;
        uint64_t at = mdat_payload;
        for (const TrackSpec& t : tracks) {
            auto samples = stored_samples(t);
            Bytes sizes;
            // The comma operator appends the size entry and the sample bytes in one statement.
            for (const Bytes& s : samples) sizes = cat({sizes, be32(uint32_t(s.size()))}), data = cat({data, s});
            uint32_t n = uint32_t(samples.size());
            // One stts run of n samples lasting 100 each, and one stsc entry putting all n samples
            // into a single chunk. stsz has sample size 0 so the per-sample sizes follow, and co64
            // holds that chunk's offset. senc sits in stbl only for per-sample IVs.
            Bytes stbl = box("stbl", cat({full_box("stsd", 0, 0, cat({be32(1), sample_entry(t)})),
                                          full_box("stts", 0, 0, cat({be32(1), be32(n), be32(100)})),
                                          full_box("stsc", 0, 0, cat({be32(1), be32(1), be32(n), be32(1)})),
                                          full_box("stsz", 0, 0, cat({be32(0), be32(n), sizes})),
                                          full_box("co64", 0, 0, cat({be32(1), be64(at)})),
                                          t.iv_size ? senc(t) : Bytes{}}));
            traks = cat({traks, vt::trak(t.track_ID, 1000, "vide", stbl)});
            // Moves the offset past this track's samples so the next track's chunk starts right
            // after them in the shared mdat.
            for (const Bytes& s : samples) at += s.size();
        }
        Bytes head = cat({box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0}), box("moov", traks)});
        return std::make_pair(head, box("mdat", data));
    };
    // The first pass only measures the head. The second places the mdat payload after the head and
    // the 8-byte mdat header, so a 100-byte head puts the first sample at offset 108.
    auto [head, mdat] = build(0);
    auto [head2, mdat2] = build(head.size() + 8);
    return cat({head2, mdat2});
}

// Fragmented: init segment, then per track one moof (senc in the traf) and mdat.
Bytes fragmented_file(const std::vector<TrackSpec>& tracks) {
    // The moov carries empty sample tables and one trex per track with default sample description
    // 1 and duration 100, so every sample comes from the fragments.
    Bytes traks, mvex, frags;
    for (const TrackSpec& t : tracks) {
        Bytes stbl = box("stbl", cat({full_box("stsd", 0, 0, cat({be32(1), sample_entry(t)})),
                                      full_box("stts", 0, 0, be32(0)), full_box("stsc", 0, 0, be32(0)),
                                      full_box("stsz", 0, 0, cat({be32(0), be32(0)})), full_box("stco", 0, 0, be32(0))}));
        traks = cat({traks, vt::trak(t.track_ID, 1000, "vide", stbl)});
        mvex = cat({mvex, full_box("trex", 0, 0, cat({be32(t.track_ID), be32(1), be32(100), be32(0), be32(0)}))});
    }
    for (const TrackSpec& t : tracks) {
        auto samples = stored_samples(t);
        // tfhd flag 0x20000 makes offsets count from the moof's start. trun flags 0x201 give a
        // data offset and per-sample sizes; durations come from the trex.
        auto make_moof = [&](int32_t data_offset) {
            Bytes recs = be32(uint32_t(samples.size()));
            recs = cat({recs, be32(uint32_t(data_offset))});
            for (const Bytes& s : samples) recs = cat({recs, be32(uint32_t(s.size()))});
            Bytes traf = cat({full_box("tfhd", 0, 0x20000, be32(t.track_ID)), full_box("tfdt", 0, 0, be32(0)),
                              full_box("trun", 0, 0x201, recs), t.iv_size ? senc(t) : Bytes{}});
            return box("moof", cat({full_box("mfhd", 0, 0, be32(1)), box("traf", traf)}));
        };
        // The first pass measures the moof. The rebuild uses the real size plus the 8-byte mdat
        // header, so the data offset lands on the first sample; the size is the same in both
        // passes because the offset is fixed width.
        Bytes moof = make_moof(0);
        moof = make_moof(int32_t(moof.size() + 8));
        Bytes data;
        for (const Bytes& s : samples) data = cat({data, s});
        frags = cat({frags, moof, box("mdat", data)});
    }
    return cat({box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0}), box("moov", cat({traks, box("mvex", mvex)})), frags});
}

const Bytes kIv8 = vt::unhex("0102030405060708");
const Bytes kIv16 = vt::unhex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
const std::vector<Bytes> kIvs = {vt::unhex("1111111111111111"), vt::unhex("2222222222222222"),
                                 vt::unhex("33333333333333ff")};

// discard lists, per sample, whether the keyed demux flags that packet for discarding.
struct Expectation {
    bool decrypted;  // payloads equal the plain samples
    std::vector<bool> discard;
};

// Each case runs on both the progressive and the fragmented layout, once with the key and once
// without it.
TEST(Mp4Cenc, HandBuiltFiles) {
    TrackSpec constant16{.constant_iv = kIv16};
    TrackSpec constant8{.constant_iv = kIv8};
    TrackSpec per_sample{.iv_size = 8, .ivs = kIvs};
    TrackSpec cbcs = constant16;
    cbcs.scheme = "cbcs";
    TrackSpec short_senc = per_sample;  // the third sample has no entry
    short_senc.senc_entries = 2;
    // Track ID 2 is listed before track 1, so matching protection by position instead of by ID
    // would pair the wrong tracks.
    TrackSpec clear{.track_ID = 2, .encrypted = false};
    struct Case {
        const char* name;
        std::vector<TrackSpec> tracks;
        size_t track;  // index of the track the expectation is about
        Expectation with_key;
    } cases[] = {
        {"constant IV of 16 bytes", {constant16}, 0, {true, {false, false, false}}},
        {"constant IV of 8 bytes", {constant8}, 0, {true, {false, false, false}}},
        {"per-sample IVs from senc", {per_sample}, 0, {true, {false, false, false}}},
        {"protection found by track id, not position", {clear, constant16}, 1, {true, {false, false, false}}},
        {"the clear track beside it stays clear", {clear, constant16}, 0, {true, {false, false, false}}},
        {"another scheme is not decrypted", {cbcs}, 0, {false, {true, true, true}}},
        {"a sample without IV is discarded, never clear", {short_senc}, 0, {false, {false, false, true}}},
    };
    for (bool fragmented : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fragmented ? " (fragmented)" : " (progressive)"));
            Bytes file = fragmented ? fragmented_file(c.tracks) : progressive_file(c.tracks);
            vt::DemuxResult keyed = vt::demux(file, {}, 0, kKey);
            vt::DemuxResult unkeyed = vt::demux(file);
            // Packets carry the file's track_ID minus one: track 1 becomes 0 and track 2 becomes
            // 1.
            const uint32_t track_id = c.tracks[c.track].track_ID - 1;
            auto stored = stored_samples(c.tracks[c.track]);
            std::vector<const vt::DemuxPacket*> got, raw;
            for (const auto& p : keyed.packets)
                if (p.track_id == track_id) got.push_back(&p);
            for (const auto& p : unkeyed.packets)
                if (p.track_id == track_id) raw.push_back(&p);
            ASSERT_EQ(got.size(), kPlain.size());
            ASSERT_EQ(raw.size(), kPlain.size());
            for (size_t i = 0; i < kPlain.size(); ++i) {
                SCOPED_TRACE("sample " + std::to_string(i));
                EXPECT_EQ(raw[i]->data, stored[i]) << "without a key the stored bytes come out";
                EXPECT_FALSE(raw[i]->discard);
                EXPECT_EQ(got[i]->discard, c.with_key.discard[i]);
                // Sample bytes are checked when the case expects decryption or when the sample is
                // kept. For short_senc, samples 0 and 1 must be plain while sample 2 need only be
                // discarded; cbcs samples are all discarded and their bytes go unchecked.
                if (c.with_key.decrypted || !got[i]->discard) {
                    EXPECT_EQ(got[i]->data, kPlain[i]);
                }
            }
            // Pushing one byte at a time must give the same result as pushing the whole file at
            // once.
            EXPECT_TRUE(vt::demux(file, std::vector<size_t>(file.size(), 1), 0, kKey) == keyed);
        }
    }
}

// --- fragmented 'cenc' from ffmpeg's samples --------------------------------

namespace rewrap {

using vorla::BoxStep;
using vorla::BoxWalker;

// Turns the 32-bit box type into its four characters, high byte first.
std::string type_of(const vorla::Box& b) {
    return {char(b.type >> 24), char(b.type >> 16), char(b.type >> 8), char(b.type)};
}

// The trak with no edit list and empty sample tables beside its stsd.
Bytes strip_trak(std::span<const uint8_t> body, const std::string& name) {
    // Recurses on the box name. Inside stbl only stsd is kept. Elsewhere edts is dropped, mdia,
    // minf and stbl are rebuilt from their stripped contents, and other boxes are copied with a
    // fresh header.
    Bytes out;
    BoxWalker w(body);
    vorla::Box b;
    while (w.next(b) == BoxStep::Ok) {
        std::string t = type_of(b);
        Bytes payload(b.payload.begin(), b.payload.end());
        if (name == "stbl") {
            if (t == "stsd") out = cat({out, box(t, payload)});
            continue;
        }
        if (t == "edts") continue;
        if (t == "mdia" || t == "minf" || t == "stbl") payload = strip_trak(b.payload, t);
        // The stripped stbl keeps its stsd, then gets empty stts, stsc, stsz and stco appended, so
        // the track lists zero samples and all of its media must come from fragments.
        if (t == "stbl") {
            payload = cat({payload, full_box("stts", 0, 0, be32(0)), full_box("stsc", 0, 0, be32(0)),
                           full_box("stsz", 0, 0, cat({be32(0), be32(0)})), full_box("stco", 0, 0, be32(0))});
        }
        out = cat({out, box(t, payload)});
    }
    return out;
}

// If any entry in [from, from + n) has subsample ranges, flag 2 is set and every entry writes its
// ranges, so an entry without ranges gets a count of 0. Each range is a 16-bit clear count and a
// 32-bit protected count. The range [from, from + n) must lie within entries.
Bytes senc_box(const std::vector<vorla::SencEntry>& entries, size_t from, size_t n) {
    bool subsamples = false;
    for (size_t i = from; i < from + n; ++i) subsamples |= !entries[i].subsamples.empty();
    Bytes p = be32(uint32_t(n));
    for (size_t i = from; i < from + n; ++i) {
        p = cat({p, entries[i].iv});
        if (!subsamples) continue;
        p = cat({p, vt::be16(uint16_t(entries[i].subsamples.size()))});
        for (const auto& s : entries[i].subsamples) p = cat({p, vt::be16(s.clear_bytes), be32(s.protected_bytes)});
    }
    return full_box("senc", 0, subsamples ? 2 : 0, p);
}

// Every track's samples in fragments of `per_fragment`, one moof with one
// traf per track (tfhd default-base-is-moof, tfdt, trun with every field,
// senc) and one mdat.
Bytes fragment(const Bytes& file, size_t per_fragment) {
    // Finds the top-level moov. Without one the result is empty, which the test rejects.
    std::span<const uint8_t> all(file);
    std::optional<std::span<const uint8_t>> moov;
    {
        BoxWalker w(all);
        vorla::Box b;
        while (w.next(b) == BoxStep::Ok)
            if (b.type == vorla::fourcc("moov")) moov = b.payload;
    }
    if (!moov) return {};
    // parse_moov gives each track's samples with file offsets, sizes, timing, sync flags and the
    // senc entries used below.
    vorla::ParsedMovie movie = vorla::parse_moov(*moov);
    Bytes traks, mvex;
    {
        BoxWalker w(*moov);
        vorla::Box b;
        while (w.next(b) == BoxStep::Ok) {
            if (type_of(b) == "mvhd") traks = cat({traks, box("mvhd", Bytes(b.payload.begin(), b.payload.end()))});
            if (type_of(b) == "trak") traks = cat({traks, box("trak", strip_trak(b.payload, "trak"))});
        }
    }
    // Parsed track IDs are one less than the file's, hence the + 1. Each trex sets sample
    // description 1 and zero defaults, since every trun carries its own values.
    for (const auto& t : movie.tracks)
        mvex = cat({mvex, full_box("trex", 0, 0, cat({be32(t.info.track_id + 1), be32(1), be32(0), be32(0), be32(0)}))});
    Bytes out = cat({box("ftyp", {'i', 's', 'o', '6', 0, 0, 2, 0}), box("moov", cat({traks, box("mvex", mvex)}))});

    // Fragments continue until the longest track is used up; a track with fewer samples drops out
    // of the later fragments.
    size_t longest = 0;
    for (const auto& t : movie.tracks) longest = std::max(longest, t.samples.size());
    uint32_t sequence = 1;
    for (size_t from = 0; from < longest; from += per_fragment) {
        // Builds one moof with a traf per track and one shared mdat. Each trun's data offset is
        // moof_size + 8 plus the bytes earlier trafs already put in the mdat. With a 500-byte moof
        // and 1200 bytes before it, a traf's run starts at 1708.
        auto build = [&](uint32_t moof_size) {
            Bytes trafs, data;
            for (const auto& t : movie.tracks) {
                if (from >= t.samples.size()) continue;
                size_t n = std::min(per_fragment, t.samples.size() - from);
                Bytes recs = cat({be32(uint32_t(n)), be32(uint32_t(moof_size + 8 + data.size()))});
                for (size_t i = from; i < from + n; ++i) {
                    const auto& s = t.samples[i];
                    // trun version 1 with flags 0xF01 gives per-sample duration, size, flags and a
                    // signed composition offset. Sync samples get flags 0; the others get the
                    // depends-on-others, non-sync value.
                    recs = cat({recs, be32(s.duration), be32(s.size), be32(s.sync ? 0 : 0x01010000),
                                be32(uint32_t(s.composition_offset))});
                    // Copies the sample straight from the encrypted file, so the payload stays
                    // encrypted and must match its senc entry below.
                    data.insert(data.end(), file.begin() + s.offset, file.begin() + s.offset + s.size);
                }
                // tfdt version 1 carries this fragment's first DTS as a 64-bit base time. senc
                // gets the same sample range, so IVs and subsample ranges stay attached to their
                // samples.
                trafs = cat({trafs, box("traf", cat({full_box("tfhd", 0, 0x20000, be32(t.info.track_id + 1)),
                                                     full_box("tfdt", 1, 0, be64(uint64_t(t.samples[from].dts))),
                                                     full_box("trun", 1, 0xF01, recs), senc_box(t.senc, from, n)}))});
            }
            Bytes moof = box("moof", cat({full_box("mfhd", 0, 0, be32(sequence)), trafs}));
            return std::make_pair(moof, box("mdat", data));
        };
        // The first pass measures the moof and the second uses that size; the moof's size does not
        // depend on the offsets inside it.
        auto [moof, mdat] = build(0);
        auto [moof2, mdat2] = build(uint32_t(moof.size()));
        out = cat({out, moof2, mdat2});
        ++sequence;
    }
    return out;
}

}  // namespace rewrap

TEST(Mp4Cenc, FragmentedFromFfmpegSamples) {
    FfmpegPair f = make_ffmpeg_pair();
    const vt::DemuxResult clear = vt::demux(vt::read_file(f.clear));
    // Four samples per track go into each fragment.
    Bytes frag = rewrap::fragment(vt::read_file(f.enc), 4);
    ASSERT_FALSE(frag.empty());
    std::string path = f.dir.path("frag.mp4");
    vt::write_file(path, frag);

    // ffmpeg reads the rewrapped file through a pipe and decrypts it to the
    // clear source's packets: the rewrap is sound.
    std::string probe = vt::require_tool("ffprobe");
    std::string text = vt::run_ok("cat '" + path + "' | " + probe + " -v error -decryption_key " + kKeyHex +
                                  " -show_packets -show_data_hash MD5 -i pipe:0");
    std::multiset<std::string> theirs, want;
    // Each hash follows the 14-character marker "data_hash=MD5:" and is 32 hex digits long.
    for (size_t at = 0; (at = text.find("data_hash=MD5:", at)) != std::string::npos; at += 14)
        theirs.insert(text.substr(at + 14, 32));
    for (const auto& p : clear.packets) want.insert(vt::md5_hex(p.data));
    EXPECT_EQ(theirs, want);

    // Ours: each track's packets equal the clear source's, in order.
    for (const auto& c : vt::chunkings()) {
        SCOPED_TRACE(c.name);
        // Besides payloads, DTS, PTS and keyframe flags must match, which checks the tfdt bases,
        // trun durations, composition offsets and sample flags the rewrap wrote.
        vt::DemuxResult got = vt::demux(frag, c.sizes(frag.size()), 0, kKey);
        ASSERT_EQ(got.streams.size(), clear.streams.size());
        for (const auto& s : clear.streams) {
            std::vector<const vt::DemuxPacket*> a, b;
            for (const auto& p : got.packets)
                if (p.track_id == s.track_id) a.push_back(&p);
            for (const auto& p : clear.packets)
                if (p.track_id == s.track_id) b.push_back(&p);
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(a[i]->data, b[i]->data) << "track " << s.track_id << " packet " << i;
                EXPECT_EQ(a[i]->dts, b[i]->dts);
                EXPECT_EQ(a[i]->pts, b[i]->pts);
                EXPECT_EQ(a[i]->keyframe, b[i]->keyframe);
                EXPECT_FALSE(a[i]->discard);
            }
        }
    }
}

}  // namespace
