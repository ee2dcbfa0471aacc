// Protected MP4 through the generic demuxer: ffmpeg's per-sample-IV files
// (H.264 in several slices, so samples have several protected ranges),
// their fragmented rewraps and constant-IV files decrypt to the clear
// file's packets however the bytes are split; samples that cannot be
// decrypted are marked discard, never delivered as clear; the key applies
// to samples cut out after it was set. The fixture tools are checked first
// against ffmpeg; small hand-built files cover constant IVs, lookup by
// track id, other schemes, 12-byte IVs and short `senc`. (The decryption
// layer below, with known answers: tests/cenc_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "support/cenc_fixtures.h"
#include "support/generic_demux.h"
#include "vorla/vorla.h"

namespace {

using vt::Bytes;

struct Pkt {
    int64_t pts = 0, dts = 0, duration = 0;
    bool keyframe = false, discard = false;
    size_t size = 0;
    std::string hash;
    bool operator==(const Pkt&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Pkt& p) {
    return os << "{pts " << p.pts << " dts " << p.dts << " dur " << p.duration << " key " << p.keyframe
              << " discard " << p.discard << " size " << p.size << " " << p.hash << "}";
}

// Packets per stream position.
using Streams = std::map<size_t, std::vector<Pkt>>;

const Bytes& key_bytes() {
    static const Bytes k = vt::unhex(vt::kCencKeyHex);
    return k;
}

Pkt summary(const vt::DemuxPacket& p) {
    Pkt k;
    k.pts = p.pts, k.dts = p.dts, k.duration = p.duration;
    k.keyframe = p.keyframe, k.discard = p.discard;
    k.size = p.data.size();
    k.hash = vt::md5_hex(p.data);
    return k;
}

// Groups packets by the position of their track in the stream list.
Streams by_stream(const vt::DemuxResult& d) {
    Streams out;
    for (const auto& p : d.packets) {
        auto it = std::find_if(d.streams.begin(), d.streams.end(),
                               [&](const vt::DemuxStream& s) { return s.track_id == p.track_id; });
        EXPECT_NE(it, d.streams.end()) << "packet of unknown track " << p.track_id;
        out[size_t(it - d.streams.begin())].push_back(summary(p));
    }
    return out;
}

Streams demux(const Bytes& file, bool with_key, const vt::Chunking& chunking) {
    std::optional<Bytes> key;
    if (with_key) key = key_bytes();
    return by_stream(vt::demux(file, chunking.sizes(file.size()), 0, key));
}

const vt::Chunking& whole() {
    static const auto c = vt::chunkings();
    return c[0];
}

// Payload sizes and hashes per stream: what ffprobe reports.
using Payloads = std::map<size_t, std::vector<std::pair<size_t, std::string>>>;

Payloads payloads(const std::vector<vt::ProbePacket>& packets) {
    Payloads out;
    for (const auto& p : packets) out[size_t(p.stream_index)].emplace_back(p.size, p.hash);
    return out;
}

Payloads payloads(const Streams& streams) {
    Payloads out;
    for (const auto& [i, list] : streams)
        for (const auto& p : list) out[i].emplace_back(p.size, p.hash);
    return out;
}

// Every field but the payload, per stream.
Streams without_payload(Streams s) {
    for (auto& [i, list] : s)
        for (auto& p : list) p.hash.clear();
    return s;
}

size_t count_discarded(const Streams& s) {
    size_t n = 0;
    for (const auto& [i, list] : s)
        for (const auto& p : list) n += p.discard;
    return n;
}

// Top-level box boundaries of a file.
std::vector<size_t> box_ends(const Bytes& file) {
    std::vector<size_t> ends;
    for (size_t pos = 0; pos + 8 <= file.size();) {
        pos += vt::get_u32(file, pos);
        ends.push_back(pos);
    }
    return ends;
}

// The fixtures of one test suite run, built once: ffmpeg's clear and
// encrypted files, rewraps, constant-IV copies.
struct Fixtures {
    vt::TempDir dir;
    Bytes clear, cenc, clear_frag, clear_joint, cenc_frag, cenc_joint, civ8, civ16, civ16_no_carry, civ8_frag,
        civ16_joint;
    std::vector<vt::ProbePacket> clear_probe, stored_probe;

    Fixtures() {
        std::string clear_path = vt::make_clear_mp4(dir);
        std::string cenc_path = vt::make_cenc_mp4(dir, clear_path);
        clear = vt::read_file(clear_path);
        cenc = vt::read_file(cenc_path);
        clear_probe = vt::ffprobe_packets(clear_path);
        stored_probe = vt::ffprobe_packets(cenc_path);  // no key: the bytes as stored
        vt::FragmentOptions joint;
        joint.moof_per_track = false;
        joint.samples_per_fragment = 3;
        clear_frag = vt::fragment_mp4(clear);
        clear_joint = vt::fragment_mp4(clear, joint);
        cenc_frag = vt::fragment_mp4(cenc);
        cenc_joint = vt::fragment_mp4(cenc, joint);
        civ8 = vt::protect_constant_iv(clear, vt::kCencKeyHex, "0102030405060708");
        // The counter of this IV carries out of its low 64 bits within a sample.
        civ16 = vt::protect_constant_iv(clear, vt::kCencKeyHex, "f0f1f2f3f4f5f6f7fffffffffffffffe");
        civ16_no_carry = vt::protect_constant_iv(clear, vt::kCencKeyHex, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
        civ8_frag = vt::fragment_mp4(civ8);
        civ16_joint = vt::fragment_mp4(civ16, joint);
    }
};

class CencDemux : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fx_ = new Fixtures(); }
    static void TearDownTestSuite() {
        delete fx_;
        fx_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(fx_, nullptr) << "the fixtures could not be built"; }
    static Fixtures* fx_;
};
Fixtures* CencDemux::fx_ = nullptr;

}  // namespace

// The fixture tools, checked against ffmpeg: what they write decrypts
// (through a pipe, as a stream would arrive) to the clear file's packets,
// and the encrypted file really is encrypted, with subsamples on video.
TEST_F(CencDemux, FixturesDecryptWithFfmpegToTheClearPackets) {
    const Payloads expected = payloads(fx_->clear_probe);
    ASSERT_EQ(expected.size(), 2u);
    auto tracks = vt::read_sample_tables(fx_->cenc);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_TRUE(tracks[0].has_senc && (tracks[0].senc_flags & 2));
    auto piped = [&](const Bytes& file, const std::string& key) {
        vt::write_file(fx_->dir.path("case.mp4"), file);
        return payloads(vt::ffprobe_packets_piped(fx_->dir.path("case.mp4"), key));
    };
    EXPECT_NE(piped(fx_->cenc, ""), expected);
    struct Case {
        const char* name;
        const Bytes* file;
    };
    const Case cases[] = {
        {"clear fragmented", &fx_->clear_frag},
        {"clear, trafs in one moof", &fx_->clear_joint},
        {"cenc progressive", &fx_->cenc},
        {"cenc fragmented", &fx_->cenc_frag},
        {"cenc fragmented, trafs in one moof", &fx_->cenc_joint},
        {"constant 8-byte IV", &fx_->civ8},
        {"constant 16-byte IV", &fx_->civ16_no_carry},
        {"constant IV fragmented", &fx_->civ8_frag},
        // Not the IV whose counter carries out of its low 64 bits: ffmpeg
        // counts in those 64 bits only, openssl (and we) carry into the rest.
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(piped(*c.file, vt::kCencKeyHex), expected);
    }
}

// With the key, every protected layout gives exactly the clear file's
// packets (timestamps, flags and payloads), pushed whole, byte by byte or in
// random chunks; the payloads are those ffprobe reads from the clear file.
TEST_F(CencDemux, DecryptsToTheClearPackets) {
    const Payloads clear_payloads = payloads(fx_->clear_probe);
    const Streams clear_progressive = demux(fx_->clear, false, whole());
    const Streams clear_fragmented = demux(fx_->clear_frag, false, whole());
    const Streams clear_joint = demux(fx_->clear_joint, false, whole());
    ASSERT_EQ(payloads(clear_progressive), clear_payloads);
    ASSERT_EQ(payloads(clear_fragmented), clear_payloads);
    ASSERT_EQ(payloads(clear_joint), clear_payloads);
    struct Case {
        const char* name;
        const Bytes* file;
        const Streams* expected;
    };
    const Case cases[] = {
        {"per-sample IV, subsamples, progressive", &fx_->cenc, &clear_progressive},
        {"per-sample IV, subsamples, fragmented", &fx_->cenc_frag, &clear_fragmented},
        {"per-sample IV, trafs in one moof", &fx_->cenc_joint, &clear_joint},
        {"constant 8-byte IV, progressive", &fx_->civ8, &clear_progressive},
        {"constant 16-byte IV, progressive", &fx_->civ16, &clear_progressive},
        {"constant 16-byte IV, no carry, progressive", &fx_->civ16_no_carry, &clear_progressive},
        {"constant 8-byte IV, fragmented", &fx_->civ8_frag, &clear_fragmented},
        {"constant 16-byte IV, trafs in one moof", &fx_->civ16_joint, &clear_joint},
    };
    for (const auto& c : cases)
        for (const auto& chunking : vt::chunkings()) {
            SCOPED_TRACE(std::string(c.name) + ", " + chunking.name);
            Streams got = demux(*c.file, true, chunking);
            EXPECT_EQ(payloads(got), clear_payloads);
            EXPECT_EQ(without_payload(got), without_payload(*c.expected));
        }
}

// Without a key, protected samples pass as stored and are not marked.
TEST_F(CencDemux, WithoutKeyPacketsPassAsStored) {
    const Payloads stored = payloads(fx_->stored_probe);
    const Streams clear_progressive = demux(fx_->clear, false, whole());
    for (const Bytes* file : {&fx_->cenc, &fx_->cenc_frag, &fx_->cenc_joint}) {
        Streams got = demux(*file, false, whole());
        EXPECT_EQ(payloads(got), stored);
        EXPECT_EQ(count_discarded(got), file == &fx_->cenc ? count_discarded(clear_progressive) : 0u);
    }
    // Every sample is protected: no stored payload equals its clear one.
    const Payloads clear = payloads(fx_->clear_probe);
    for (const auto& [i, list] : stored)
        for (size_t k = 0; k < list.size(); ++k) EXPECT_NE(list[k].second, clear.at(i).at(k).second) << i << ":" << k;
}

// The key is read when a sample becomes a packet: packets already queued
// when the key changes keep what they got, though nobody polled them yet.
TEST_F(CencDemux, QueuedPacketsKeepWhatTheyGot) {
    const Payloads clear = payloads(fx_->clear_probe);
    const Payloads stored = payloads(fx_->stored_probe);
    const Bytes& file = fx_->cenc;
    const Bytes key = key_bytes();
    auto drain = [](vorla_demuxer* d) {
        vt::DemuxResult r;
        vt::poll_all(vt::demuxer_reader(), d, r);
        EXPECT_TRUE(r.status.ok()) << r.status;
        std::multiset<std::string> out;
        for (const auto& p : r.packets) out.insert(vt::md5_hex(p.data));
        return out;
    };
    auto all = [](const Payloads& p) {
        std::multiset<std::string> out;
        for (const auto& [i, list] : p)
            for (const auto& e : list) out.insert(e.second);
        return out;
    };
    vorla_demuxer* d = vorla_demuxer_create();
    ASSERT_EQ(vorla_demuxer_push_bytes(d, file.data(), file.size()), 0u);
    ASSERT_EQ(vorla_demuxer_set_decryption_key(d, key.data(), 16), 0u);
    EXPECT_EQ(drain(d), all(stored)) << "key set after the samples were cut out";
    vorla_demuxer_close(d);

    d = vorla_demuxer_create();
    ASSERT_EQ(vorla_demuxer_set_decryption_key(d, key.data(), 16), 0u);
    ASSERT_EQ(vorla_demuxer_push_bytes(d, file.data(), file.size()), 0u);
    ASSERT_EQ(vorla_demuxer_clear_decryption_key(d), 0u);
    EXPECT_EQ(drain(d), all(clear)) << "key cleared after the samples were cut out";
    vorla_demuxer_close(d);
}

// With a key, a sample that cannot be decrypted is marked discard and keeps
// its stored bytes: an unsupported scheme, no IV source at all, a `senc`
// with fewer entries than samples or cut short.
TEST_F(CencDemux, UndecryptableSamplesAreDiscarded) {
    const Payloads clear = payloads(fx_->clear_probe);
    const Payloads stored = payloads(fx_->stored_probe);
    vt::FragmentOptions no_senc;
    no_senc.with_senc = false;
    vt::FragmentOptions short_senc;  // two entries for fragments of four samples
    short_senc.senc_limit = 2;
    struct Case {
        const char* name;
        Bytes file;
        std::function<bool(size_t)> decryptable;  // by sample number within its track
    };
    const Case cases[] = {
        {"scheme cbcs, progressive", vt::with_scheme(fx_->cenc, "cbcs"), [](size_t) { return false; }},
        {"scheme cens, fragmented", vt::with_scheme(fx_->cenc_frag, "cens"), [](size_t) { return false; }},
        {"no senc, no constant IV", vt::fragment_mp4(fx_->cenc, no_senc), [](size_t) { return false; }},
        {"fragment senc short of entries", vt::fragment_mp4(fx_->cenc, short_senc),
         [](size_t k) { return k % 4 < 2; }},
        {"stbl senc cut after 3 entries", vt::truncate_stbl_senc(fx_->cenc, 3), [](size_t k) { return k < 3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Streams got = demux(c.file, true, whole());
        ASSERT_EQ(got.size(), clear.size());
        for (const auto& [i, list] : got) {
            ASSERT_EQ(list.size(), clear.at(i).size());
            for (size_t k = 0; k < list.size(); ++k) {
                bool ok = c.decryptable(k);
                EXPECT_EQ(list[k].discard, !ok) << i << ":" << k;
                EXPECT_EQ(list[k].hash, (ok ? clear : stored).at(i)[k].second) << i << ":" << k;
            }
        }
    }
}

// The key is taken when a sample becomes a packet: setting it midway leaves
// the packets already cut out as stored, clearing it midway leaves later
// samples as stored (and not marked).
TEST_F(CencDemux, KeyChangeAppliesToLaterFragments) {
    const Payloads clear = payloads(fx_->clear_probe);
    const Payloads stored = payloads(fx_->stored_probe);
    const Bytes& file = fx_->cenc_frag;
    // ftyp, moov, then moof/mdat pairs: change the key after half the pairs.
    auto ends = box_ends(file);
    ASSERT_GT(ends.size(), 6u);
    const size_t cut = ends[1 + 2 * ((ends.size() - 2) / 4)];
    const Streams early = demux(Bytes(file.begin(), file.begin() + cut), false, whole());
    for (bool key_first : {false, true}) {
        SCOPED_TRACE(key_first ? "key cleared midway" : "key set midway");
        vorla_demuxer* d = vorla_demuxer_create();
        std::vector<Pkt> packets;
        std::vector<uint32_t> track_ids;
        auto push = [&](size_t from, size_t to) {
            vt::DemuxResult r;
            vt::feed(vt::demuxer_reader(), d, Bytes(file.begin() + from, file.begin() + to), r);
            EXPECT_TRUE(r.status.ok()) << r.status;
            for (const auto& p : r.packets) {
                Pkt k;
                k.discard = p.discard;
                k.hash = vt::md5_hex(p.data);
                packets.push_back(k);
                track_ids.push_back(p.track_id);
            }
        };
        auto key = key_bytes();
        if (key_first) {
            EXPECT_EQ(vorla_demuxer_set_decryption_key(d, key.data(), 16), 0u);
        }
        push(0, cut);
        if (key_first) {
            EXPECT_EQ(vorla_demuxer_clear_decryption_key(d), 0u);
        } else {
            EXPECT_EQ(vorla_demuxer_set_decryption_key(d, key.data(), 16), 0u);
        }
        push(cut, file.size());
        std::vector<uint32_t> order;  // stream position <- track id
        for (size_t i = 0, n = vorla_demuxer_stream_count(d); i < n; ++i) {
            vorla_stream_info info;
            ASSERT_EQ(vorla_demuxer_stream_at(d, i, &info), 0u);
            order.push_back(info.track_id);
            vorla_stream_info_free(&info);
        }
        vorla_demuxer_close(d);

        std::map<size_t, size_t> seen;  // packets so far per stream
        for (size_t k = 0; k < packets.size(); ++k) {
            size_t i = size_t(std::find(order.begin(), order.end(), track_ids[k]) - order.begin());
            ASSERT_LT(i, order.size());
            size_t n = seen[i]++;
            bool before = early.count(i) && n < early.at(i).size();
            bool decrypted = before == key_first;
            EXPECT_FALSE(packets[k].discard);
            EXPECT_EQ(packets[k].hash, (decrypted ? clear : stored).at(i).at(n).second) << i << ":" << n;
        }
        EXPECT_EQ(packets.size(), fx_->clear_probe.size());
    }
}

// Small hand-built files, progressive and fragmented, whose samples the
// openssl CLI encrypted: which samples decrypt, which are discarded, and
// that without a key the stored bytes come out unmarked.
TEST(CencHandBuilt, DecryptOrDiscardEachSample) {
    const Bytes key = vt::unhex(vt::kCencKeyHex);
    const Bytes iv8 = vt::unhex("0102030405060708");
    const Bytes iv16 = vt::unhex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
    const std::vector<Bytes> ivs = {vt::unhex("1111111111111111"), vt::unhex("2222222222222222"),
                                    vt::unhex("33333333333333ff")};
    vt::HandBuiltTrack constant16{.constant_iv = iv16};
    vt::HandBuiltTrack constant8{.constant_iv = iv8};
    vt::HandBuiltTrack per_sample{.iv_size = 8, .ivs = ivs};
    vt::HandBuiltTrack cbcs = constant16;
    cbcs.scheme = "cbcs";
    vt::HandBuiltTrack short_senc = per_sample;  // the third sample has no entry
    short_senc.senc_entries = 2;
    vt::HandBuiltTrack clear{.track_ID = 2, .encrypted = false};
    vt::HandBuiltTrack iv12{.iv_size = 12, .ivs = {Bytes(12, 1), Bytes(12, 2), Bytes(12, 3)}};
    struct Case {
        const char* name;
        std::vector<vt::HandBuiltTrack> tracks;
        size_t track;  // index of the track the expectation is about
        bool decrypted;  // payloads equal the plain samples
        std::vector<bool> discard;
    } cases[] = {
        {"constant IV of 16 bytes", {constant16}, 0, true, {false, false, false}},
        {"constant IV of 8 bytes", {constant8}, 0, true, {false, false, false}},
        {"per-sample IVs from senc", {per_sample}, 0, true, {false, false, false}},
        {"protection found by track id, not position", {clear, constant16}, 1, true, {false, false, false}},
        {"the clear track beside it stays clear", {clear, constant16}, 0, true, {false, false, false}},
        {"another scheme is not decrypted", {cbcs}, 0, false, {true, true, true}},
        {"a sample without IV is discarded, never clear", {short_senc}, 0, false, {false, false, true}},
        {"per-sample IVs of 12 bytes are discarded", {iv12}, 0, false, {true, true, true}},
    };
    const auto& plain = vt::hand_built_plain();
    for (bool fragmented : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fragmented ? " (fragmented)" : " (progressive)"));
            Bytes file = fragmented ? vt::hand_built_fragmented(c.tracks) : vt::hand_built_progressive(c.tracks);
            vt::DemuxResult keyed = vt::demux(file, {}, 0, key);
            vt::DemuxResult unkeyed = vt::demux(file);
            const uint32_t track_id = c.tracks[c.track].track_ID - 1;
            auto stored = vt::hand_built_stored(c.tracks[c.track]);
            std::vector<const vt::DemuxPacket*> got, raw;
            for (const auto& p : keyed.packets)
                if (p.track_id == track_id) got.push_back(&p);
            for (const auto& p : unkeyed.packets)
                if (p.track_id == track_id) raw.push_back(&p);
            ASSERT_EQ(got.size(), plain.size());
            ASSERT_EQ(raw.size(), plain.size());
            for (size_t i = 0; i < plain.size(); ++i) {
                SCOPED_TRACE("sample " + std::to_string(i));
                EXPECT_EQ(raw[i]->data, stored[i]) << "without a key the stored bytes come out";
                EXPECT_FALSE(raw[i]->discard);
                EXPECT_EQ(got[i]->discard, c.discard[i]);
                if (c.decrypted || !got[i]->discard) {
                    EXPECT_EQ(got[i]->data, plain[i]);
                }
            }
            EXPECT_TRUE(vt::demux(file, std::vector<size_t>(file.size(), 1), 0, key) == keyed);
        }
    }
}

// A protected track whose `tenc` cannot be read gives its samples as stored
// and marked discarded, with a key or without: no key decrypts them, and a
// host must never take them for clear ones.
TEST(CencHandBuilt, UnreadableTencMarksEverySampleDiscarded) {
    const Bytes key = vt::unhex(vt::kCencKeyHex);
    const Bytes kid(16, 0xEE);
    auto track = [](auto&& edit) {
        vt::HandBuiltTrack t{.constant_iv = vt::unhex("0102030405060708")};
        edit(t);
        return t;
    };
    struct Case {
        const char* name;
        vt::HandBuiltTrack track;
    } cases[] = {
        {"no tenc", track([](vt::HandBuiltTrack& t) { t.tenc = Bytes{}; })},
        {"tenc too short", track([&](vt::HandBuiltTrack& t) { t.tenc = vt::cat({Bytes{0, 0, 1, 8}, Bytes(15, 0xEE)}); })},
        {"per-sample IV size 0, no constant IV", track([&](vt::HandBuiltTrack& t) {
             t.tenc = vt::cat({Bytes{0, 0, 1, 0}, kid});
         })},
        {"per-sample IV size 0, constant IV size 0", track([](vt::HandBuiltTrack& t) { t.constant_iv.clear(); })},
        {"constant IV of 12 bytes", track([](vt::HandBuiltTrack& t) { t.constant_iv = Bytes(12, 3); })},
        {"constant IV cut short", track([&](vt::HandBuiltTrack& t) {
             t.tenc = vt::cat({Bytes{0, 0, 1, 0}, kid, Bytes{16}, Bytes(8, 3)});
         })},
    };
    for (bool fragmented : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fragmented ? " (fragmented)" : " (progressive)"));
            const vt::HandBuiltTrack clear{.track_ID = 2, .encrypted = false};
            const std::vector<vt::HandBuiltTrack> tracks = {c.track, clear};
            const Bytes file = fragmented ? vt::hand_built_fragmented(tracks) : vt::hand_built_progressive(tracks);
            const auto stored = vt::hand_built_stored(c.track);
            for (bool keyed : {true, false}) {
                SCOPED_TRACE(keyed ? "key set" : "no key");
                const vt::DemuxResult d = vt::demux(file, {}, 0, keyed ? std::optional<Bytes>(key) : std::nullopt);
                ASSERT_EQ(d.streams.size(), 2u);
                std::vector<const vt::DemuxPacket*> got, beside;
                for (const auto& p : d.packets) (p.track_id == 0 ? got : beside).push_back(&p);
                ASSERT_EQ(got.size(), stored.size());
                for (size_t i = 0; i < got.size(); ++i) {
                    SCOPED_TRACE("sample " + std::to_string(i));
                    EXPECT_TRUE(got[i]->discard);
                    EXPECT_EQ(got[i]->data, stored[i]);
                }
                // The clear track beside it is untouched.
                ASSERT_EQ(beside.size(), vt::hand_built_plain().size());
                for (size_t i = 0; i < beside.size(); ++i) {
                    EXPECT_FALSE(beside[i]->discard);
                    EXPECT_EQ(beside[i]->data, vt::hand_built_plain()[i]);
                }
                EXPECT_TRUE(vt::demux(file, std::vector<size_t>(file.size(), 1), 0,
                                      keyed ? std::optional<Bytes>(key) : std::nullopt) == d);
            }
        }
    }
}

// Protected fragment samples come out decrypted as their own bytes arrive:
// the first fragment pushed but for the last byte of its `mdat` gives every
// sample but the last, each the clear one (the `senc` came with the
// `moof`).
TEST_F(CencDemux, FragmentSamplesDecryptBeforeTheirMdatIsComplete) {
    const Payloads clear = payloads(fx_->clear_probe);
    const Bytes& file = fx_->cenc_frag;
    // ftyp, moov, then moof/mdat pairs.
    const std::vector<size_t> ends = box_ends(file);
    ASSERT_GT(ends.size(), 3u);
    const size_t mdat_end = ends[3];
    const size_t cut = mdat_end - 1;
    vorla_demuxer* d = vorla_demuxer_create();
    const Bytes key = key_bytes();
    ASSERT_EQ(vorla_demuxer_set_decryption_key(d, key.data(), 16), 0u);
    vt::DemuxResult early;
    vt::feed(vt::demuxer_reader(), d, Bytes(file.begin(), file.begin() + std::ptrdiff_t(cut)), early);
    ASSERT_TRUE(early.status.ok()) << early.status;
    vt::DemuxResult rest;
    vt::feed(vt::demuxer_reader(), d, Bytes(file.begin() + std::ptrdiff_t(cut), file.end()), rest);
    ASSERT_TRUE(rest.status.ok()) << rest.status;
    vt::finish(vt::demuxer_reader(), d, rest);
    vorla_demuxer_close(d);
    ASSERT_EQ(early.packets.size(), vt::FragmentOptions{}.samples_per_fragment - 1);
    early.streams = rest.streams;
    const Streams got = by_stream(early);
    ASSERT_EQ(got.size(), 1u);  // one track per fragment
    for (const auto& [i, list] : got)
        for (size_t k = 0; k < list.size(); ++k) {
            EXPECT_FALSE(list[k].discard);
            EXPECT_EQ(list[k].hash, clear.at(i).at(k).second) << i << ":" << k;
        }
    EXPECT_EQ(early.packets.size() + rest.packets.size(), fx_->clear_probe.size());
}

// Auxiliary information that `saiz`/`saio` place inside the `mdat`, with no
// `senc` in the `moof`, is not read: with a key such a sample has no IV and
// comes out as stored, discarded; without one, as stored and not marked.
// The same in every split.
TEST(CencHandBuilt, AuxiliaryInformationInsideTheMdatIsNotRead) {
    const Bytes key = vt::unhex(vt::kCencKeyHex);
    const vt::HandBuiltTrack t{.iv_size = 8,
                               .ivs = {vt::unhex("1111111111111111"), vt::unhex("2222222222222222"),
                                       vt::unhex("3333333333333333")},
                               .aux_in_mdat = true};
    const Bytes file = vt::hand_built_fragmented({t});
    ASSERT_TRUE(vt::find_box(file, "moof/traf/saio"));
    ASSERT_FALSE(vt::find_box(file, "moof/traf/senc"));
    const auto stored = vt::hand_built_stored(t);
    for (bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "key set" : "no key");
        const std::optional<Bytes> k = keyed ? std::optional<Bytes>(key) : std::nullopt;
        const vt::DemuxResult d = vt::demux(file, {}, 0, k);
        ASSERT_EQ(d.packets.size(), stored.size());
        for (size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(d.packets[i].discard, keyed);
            EXPECT_EQ(d.packets[i].data, stored[i]);
        }
        for (const vt::Chunking& c : vt::chunkings()) {
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(vt::demux(file, c.sizes(file.size()), 0, k) == d);
        }
    }
}
