// Test support: the one pipeline of protected MP4 fixtures, built at test
// time and independent of the library's MP4 reader (files are read and
// rewritten through support/mp4_boxes.h). ffmpeg makes a clear H.264+AAC
// file and its per-sample-IV encrypted copy; the tools here rewrap such a
// progressive file into fragments (with or without `senc`) and protect a
// clear file with a constant IV through `openssl enc`. Small hand-built
// files, their samples encrypted by `openssl enc` too, cover what ffmpeg
// does not write: 12-byte IVs, other schemes, several tracks, short `senc`.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/mp4_boxes.h"
#include "support/tools.h"

namespace vt {

inline constexpr const char* kCencKeyHex = "00112233445566778899aabbccddeeff";
inline constexpr const char* kCencKidHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// ffmpeg output: 1 s of 128x72 H.264 in 4 slices (several protected ranges
// per sample) and AAC, moov last, without edit lists.
std::string make_clear_mp4(const TempDir& dir, const std::string& name = "clear.mp4");
// ffmpeg's cenc-aes-ctr copy of `clear` (per-sample 8-byte IVs, `senc` in stbl).
std::string make_cenc_mp4(const TempDir& dir, const std::string& clear, const std::string& name = "cenc.mp4");

struct FixtureSample {
    uint64_t offset = 0;
    uint32_t size = 0;
    uint64_t dts = 0;
    uint32_t duration = 0;
    int32_t cto = 0;
    bool keyframe = true;
    Bytes senc_entry;  // the sample's raw `senc` entry, empty without one
};

struct FixtureTrack {
    uint32_t track_id = 0;
    uint32_t senc_flags = 0;
    bool has_senc = false;
    std::vector<FixtureSample> samples;
};

// The sample tables (and stbl `senc`) of a progressive file.
std::vector<FixtureTrack> read_sample_tables(const Bytes& file);

struct FragmentOptions {
    size_t samples_per_fragment = 4;
    bool moof_per_track = true;  // false: one moof with a traf per track, one mdat
    bool with_senc = true;
    size_t senc_limit = std::numeric_limits<size_t>::max();  // entries per traf at most
};

// Rewraps a progressive file: ftyp, the moov with empty sample tables and an
// mvex/trex per track (edit lists dropped), then moof/mdat pairs whose trafs
// carry tfhd (default-base-is-moof), tfdt, trun and the samples' `senc`.
Bytes fragment_mp4(const Bytes& progressive, const FragmentOptions& options = {});

// Protects every sample of a clear progressive file (moov last) whole with
// AES-128-CTR under one constant IV (8 or 16 bytes), the keystream made by
// `openssl enc`; sample entries become encv/enca with sinf/frma/schm/tenc.
Bytes protect_constant_iv(const Bytes& clear, const std::string& key_hex, const std::string& iv_hex);

// Cuts every stbl `senc` of a progressive file (moov last) after
// `entries_kept` entries and a few bytes of the next, keeping its count.
Bytes truncate_stbl_senc(const Bytes& file, size_t entries_kept);

// Overwrites the scheme type of every `schm` (same size, in place).
Bytes with_scheme(Bytes file, const char (&scheme)[5]);

// Packets as ffprobe reads them; `decryption_key_hex` decrypts through a
// pipe (non-seekable input, as a stream would arrive).
std::vector<ProbePacket> ffprobe_packets_piped(const std::string& path, const std::string& decryption_key_hex);

// AES-128-CTR of `in` under `key_hex` from the 16-byte counter block
// `counter_hex`, computed by `openssl enc`.
Bytes openssl_aes_ctr(const Bytes& in, const std::string& key_hex, const std::string& counter_hex);

// --- hand-built files ------------------------------------------------------

// One video track of three small samples (hand_built_plain()), encrypted
// under kCencKeyHex as its fields say.
struct HandBuiltTrack {
    uint32_t track_ID = 1;
    bool encrypted = true;
    std::string scheme = "cenc";
    uint8_t iv_size = 0;       // per-sample IV size in tenc
    Bytes constant_iv{};       // when iv_size is 0
    std::vector<Bytes> ivs{};  // per-sample IVs
    size_t senc_entries = 99;  // how many of them senc carries
    bool encrypt_samples = true;
    // The `tenc` payload after version and flags as stored, in place of the
    // one the fields above give; empty: no `tenc` at all.
    std::optional<Bytes> tenc{};
    // Fragmented: the per-sample IVs at the start of the `mdat`, placed by
    // `saiz`/`saio` in the `traf`, instead of a `senc`.
    bool aux_in_mdat = false;
};

// The clear samples of every hand-built track.
const std::vector<Bytes>& hand_built_plain();
// The samples as stored: encrypted with the IV the track says.
std::vector<Bytes> hand_built_stored(const HandBuiltTrack& t);
// ftyp, moov (senc in stbl), mdat holding every track's samples in order.
Bytes hand_built_progressive(const std::vector<HandBuiltTrack>& tracks);
// Init segment, then per track one moof (senc in the traf) and mdat.
Bytes hand_built_fragmented(const std::vector<HandBuiltTrack>& tracks);

}  // namespace vt
