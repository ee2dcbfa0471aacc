// What one benchmark case costs beside its time: the fresh pages the
// process touched (minor faults from getrusage, all threads) and the peak
// heap above the start, both over the timed loop. Construct a Probe right
// before `for (auto _ : state)` (after the input is made) and call
// `report` after it; the counters are faults_per_run (faults over
// iterations) and peak_MiB, the names bench/run.py reads.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vb {

// Minor page faults of the whole process so far.
int64_t minor_faults();

class Probe {
public:
    Probe();
    // Sets faults_per_run and peak_MiB (and peak_x_file when `input_bytes`
    // is given) on `state`.
    void report(benchmark::State& state, size_t input_bytes = 0) const;

private:
    int64_t faults_at_start_;
};

// The usual case body: `work` (which answers something to keep) once per
// iteration under a Probe; `bytes` (when not 0) per run for the rate.
template <class Work>
void measure(benchmark::State& state, size_t bytes, Work&& work) {
    Probe probe;
    for (auto _ : state) benchmark::DoNotOptimize(work());
    probe.report(state);
    if (bytes) state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Registers BM_<what>_<size>_vorla and BM_<what>_<size>_<peer_name>, in
// milliseconds, each run `iterations` times (0: as often as the library
// chooses; fixed counts keep the measured runs the first of the process).
void register_pair(const std::string& what, const std::string& size, int iterations,
                   std::function<void(benchmark::State&)> vorla, std::function<void(benchmark::State&)> peer,
                   const std::string& peer_name = "libav");

// Registers the muxer cases BM_<what>_<size>_vorla / _libav at the sizes
// "small" (about 7 MB of small packets; as many runs as the library
// chooses), "10MB" (5 runs) and "100MB" (2 runs): `prepare(megabytes)` (0
// for small) makes the packets untimed and answers their payload bytes,
// then `vorla` or `libav` writes them and answers the bytes written
// (out_bytes).
using MuxStep = size_t (*)(size_t megabytes);
void register_mux(const std::string& what, MuxStep prepare, MuxStep vorla, MuxStep libav);

}  // namespace vb
