// Common-encryption sample decryption of 4 MB in samples of 4 KB and 64 KB,
// whole and with five subsamples per sample (ranges not multiples of 16),
// beside raw EVP AES-128-CTR over the same bytes in one call. Samples are
// decrypted as a demuxer does: one cipher context for the whole run, each
// sample starting the keystream at its own IV (here a different one per
// sample), so the gap is what starting a sample costs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "support/probe.h"
#include "mp4/cenc.h"

namespace {

constexpr size_t kTotal = size_t(4) << 20;

struct Data {
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 16> key{};
    vorla::CounterBlock counter{};
};

Data& data() {
    static Data d = [] {
        Data d;
        std::mt19937 rng(3);
        d.bytes.resize(kTotal);
        for (auto& b : d.bytes) b = uint8_t(rng());
        for (auto& b : d.key) b = uint8_t(rng());
        for (size_t i = 0; i < 8; ++i) d.counter[i] = uint8_t(rng());
        return d;
    }();
    return d;
}

void decrypt_all(benchmark::State& state, bool with_subsamples) {
    Data& d = data();
    const size_t sample_size = size_t(state.range(0));
    // Five ranges of 5 clear bytes and an odd number of protected ones.
    std::vector<vorla::Subsample> subs;
    if (with_subsamples) subs.assign(5, vorla::Subsample{uint32_t((sample_size - 25) / 5 - 1) | 1, 5});
    std::span<uint8_t> first(d.bytes.data(), sample_size);
    if (vorla::cenc_decrypt_sample(d.key, d.counter, first, subs) != vorla::DecryptResult::Ok) {
        state.SkipWithError("subsamples do not fit the sample");
        return;
    }
    vorla::HeldKey key;
    key.bytes = d.key;
    key.id = 1;
    vorla::CencCipher cipher;
    vorla::CounterBlock counter = d.counter;
    vb::Probe probe;
    for (auto _ : state) {
        for (size_t i = 0; i + sample_size <= d.bytes.size(); i += sample_size) {
            std::span<uint8_t> sample(d.bytes.data() + i, sample_size);
            counter[7] = uint8_t(i / sample_size);
            benchmark::DoNotOptimize(vorla::cenc_decrypt_sample(cipher, key, counter, sample, subs));
        }
        benchmark::ClobberMemory();
    }
    probe.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes.size()));
}

void raw_evp(benchmark::State& state) {
    Data& d = data();
    vb::Probe probe;
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, d.key.data(), d.counter.data());
        int out = 0;
        EVP_EncryptUpdate(ctx, d.bytes.data(), &out, d.bytes.data(), int(d.bytes.size()));
        EVP_CIPHER_CTX_free(ctx);
        benchmark::ClobberMemory();
    }
    probe.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes.size()));
}

void BM_cenc_whole_vorla(benchmark::State& state) { decrypt_all(state, false); }
void BM_cenc_subsamples_vorla(benchmark::State& state) { decrypt_all(state, true); }
void BM_cenc_whole_evp(benchmark::State& state) { raw_evp(state); }
void BM_cenc_subsamples_evp(benchmark::State& state) { raw_evp(state); }

BENCHMARK(BM_cenc_whole_vorla)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cenc_whole_evp)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cenc_subsamples_vorla)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cenc_subsamples_evp)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

}  // namespace
