// Common-encryption sample decryption of 4 MB in 4 KB samples, whole and
// with five subsamples per sample (ranges not multiples of 16), beside raw
// EVP AES-128-CTR over the same bytes in one call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "mp4/cenc.h"

namespace {

constexpr size_t kSampleSize = 4096;
constexpr size_t kSamples = 1024;

struct Data {
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 16> key{};
    vorla::CounterBlock counter{};
    std::vector<vorla::Subsample> subsamples;  // per sample
};

Data& data() {
    static Data d = [] {
        Data d;
        std::mt19937 rng(3);
        d.bytes.resize(kSampleSize * kSamples);
        for (auto& b : d.bytes) b = uint8_t(rng());
        for (auto& b : d.key) b = uint8_t(rng());
        for (size_t i = 0; i < 8; ++i) d.counter[i] = uint8_t(rng());
        // 5 x (5 clear + 814 protected) = 4095 bytes of the 4096.
        d.subsamples.assign(5, vorla::Subsample{814, 5});
        return d;
    }();
    return d;
}

void decrypt_all(benchmark::State& state, bool with_subsamples) {
    Data& d = data();
    std::span<const vorla::Subsample> subs;
    if (with_subsamples) subs = d.subsamples;
    for (auto _ : state) {
        for (size_t i = 0; i < kSamples; ++i) {
            std::span<uint8_t> sample(d.bytes.data() + i * kSampleSize, kSampleSize);
            benchmark::DoNotOptimize(vorla::cenc_decrypt_sample(d.key, d.counter, sample, subs));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes.size()));
}

void raw_evp(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, d.key.data(), d.counter.data());
        int out = 0;
        EVP_EncryptUpdate(ctx, d.bytes.data(), &out, d.bytes.data(), int(d.bytes.size()));
        EVP_CIPHER_CTX_free(ctx);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes.size()));
}

void BM_cenc_whole_vorla(benchmark::State& state) { decrypt_all(state, false); }
void BM_cenc_subsamples_vorla(benchmark::State& state) { decrypt_all(state, true); }
void BM_cenc_whole_evp(benchmark::State& state) { raw_evp(state); }
void BM_cenc_subsamples_evp(benchmark::State& state) { raw_evp(state); }

BENCHMARK(BM_cenc_whole_vorla)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cenc_whole_evp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cenc_subsamples_vorla)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cenc_subsamples_evp)->Unit(benchmark::kMicrosecond);

}  // namespace
