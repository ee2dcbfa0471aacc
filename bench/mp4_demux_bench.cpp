// MP4 demux of in-memory files through the generic demuxer's C interface
// beside libavformat reading the same bytes: progressive (movie box first),
// fragmented, and progressive 'cenc' with both sides decrypting; the files
// are made once by the ffmpeg CLI. A progressive file is held in one buffer
// until its last sample is out (packets come track after track), so the
// first runs pay for fresh pages from the allocator; on hosts where page
// faults are dear, MALLOC_MMAP_THRESHOLD_=67108864 shows the steady state.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/libav_memory.h"
#include "support/media_files.h"
#include "support/probe.h"
#include "vorla/vorla.h"

namespace {

constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff";

// `encrypt`: remuxed with 'cenc' AES-CTR (progressive; H.264 with subsamples).
std::vector<uint8_t> ffmpeg_file(const std::string& movflags, bool encrypt = false) {
    char dir[] = "/tmp/vorla-bench-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    std::string out = std::string(dir) + "/f.mp4";
    // 20 s of 320x240 H.264 and AAC: a few MB, some thousand packets.
    std::string cmd =
        "ffmpeg -v error -y -nostdin -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i "
        "sine=sample_rate=48000 -t 20 -c:v libx264 -preset ultrafast -b:v 1M -g 60 -c:a aac -b:a 128k "
        "-movflags " + movflags + " " + out;
    vb::run_command(cmd);
    std::string enc = std::string(dir) + "/e.mp4";
    if (encrypt) {
        std::string e = "ffmpeg -v error -y -nostdin -i " + out + " -c copy -encryption_scheme cenc-aes-ctr " +
                        "-encryption_key " + kKeyHex + " -encryption_kid 0123456789abcdef0123456789abcdef " + enc;
        vb::run_command(e);
    }
    std::vector<uint8_t> bytes = vb::read_file(encrypt ? enc : out);
    std::remove(out.c_str());
    std::remove(enc.c_str());
    std::remove(dir);
    return bytes;
}

const std::vector<uint8_t>& progressive() {
    static const std::vector<uint8_t> bytes = ffmpeg_file("+faststart");
    return bytes;
}
const std::vector<uint8_t>& encrypted() {
    static const std::vector<uint8_t> bytes = ffmpeg_file("+faststart", true);
    return bytes;
}
const std::vector<uint8_t>& fragmented() {
    static const std::vector<uint8_t> bytes = ffmpeg_file("frag_keyframe+empty_moov+default_base_moof");
    return bytes;
}

// Pushes in 64 KiB chunks, as a host reading a file would, polling as it goes.
void demux_vorla(benchmark::State& state, const std::vector<uint8_t>& bytes, bool key = false) {
    static const uint8_t kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    vb::Probe probe;
    for (auto _ : state) {
        vorla_demuxer* d = vorla_demuxer_create();
        if (key) vorla_demuxer_set_decryption_key(d, kKey, 16);
        size_t n = 0;
        for (size_t off = 0; off < bytes.size(); off += 1 << 16) {
            size_t len = std::min<size_t>(1 << 16, bytes.size() - off);
            vorla_demuxer_push_bytes(d, bytes.data() + off, len);
            vorla_packet p;
            uint8_t has = 0;
            while (vorla_demuxer_poll_packet(d, &p, &has) == 0 && has) {
                vorla_packet_free(&p);
                ++n;
            }
        }
        vorla_demuxer_close(d);
        benchmark::DoNotOptimize(n);
    }
    probe.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void demux_libav(benchmark::State& state, const std::vector<uint8_t>& bytes, bool key = false) {
    std::vector<std::pair<std::string, std::string>> options;
    if (key) options.emplace_back("decryption_key", kKeyHex);
    vb::Probe probe;
    for (auto _ : state) benchmark::DoNotOptimize(vb::libav_demux_all(bytes, "mp4", options));
    probe.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_mp4_progressive_demux_vorla(benchmark::State& s) { demux_vorla(s, progressive()); }
void BM_mp4_progressive_demux_libav(benchmark::State& s) { demux_libav(s, progressive()); }
void BM_mp4_fragmented_demux_vorla(benchmark::State& s) { demux_vorla(s, fragmented()); }
void BM_mp4_fragmented_demux_libav(benchmark::State& s) { demux_libav(s, fragmented()); }
// Demux with decryption: the same protected file, both sides given the key.
void BM_mp4_cenc_demux_vorla(benchmark::State& s) { demux_vorla(s, encrypted(), true); }
void BM_mp4_cenc_demux_libav(benchmark::State& s) { demux_libav(s, encrypted(), true); }
BENCHMARK(BM_mp4_cenc_demux_vorla)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mp4_cenc_demux_libav)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mp4_progressive_demux_vorla)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mp4_progressive_demux_libav)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mp4_fragmented_demux_vorla)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mp4_fragmented_demux_libav)->Unit(benchmark::kMillisecond);

}  // namespace
