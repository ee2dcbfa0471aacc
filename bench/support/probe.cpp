/*
 * Measures what a benchmark case costs besides time, and registers benchmark pairs. A Probe
 * records the minor fault count and opens a heap peak window when it is built; report turns what
 * changed since then into counters on the state. register_mux builds muxer pairs at three sizes,
 * each preparing packets untimed, timing the mux step through measure, then muxing once more to
 * record the output size.
 */
#include "support/probe.h"

#include <malloc.h>
#include <sys/resource.h>

#include "support/peak_memory.h"

namespace vb {

int64_t minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return int64_t(usage.ru_minflt);
}

// Free memory the setup left in the heap goes back to the system first, so
// that the measured work starts from pages it has to fault in, as a fresh
// process would.
Probe::Probe() {
    malloc_trim(0);
    peak_reset();
    // Read after trimming and resetting, so the faults those steps cause are not charged to the
    // case.
    faults_at_start_ = minor_faults();
}

void Probe::report(benchmark::State& state, size_t input_bytes) const {
    // With no iterations the fault count is reported whole instead of dividing by zero.
    const double runs = state.iterations() > 0 ? double(state.iterations()) : 1.0;
    const double peak = double(peak_bytes());
    state.counters["faults_per_run"] = double(minor_faults() - faults_at_start_) / runs;
    // 1 << 20 bytes per MiB, e.g. a peak of 3145728 bytes gives 3.0.
    state.counters["peak_MiB"] = peak / (1 << 20);
    if (input_bytes) {
        state.counters["file_MiB"] = double(input_bytes) / (1 << 20);
        // E.g. a 20 MiB peak over a 10 MiB input gives 2.0.
        state.counters["peak_x_file"] = peak / double(input_bytes);
    }
}

void register_pair(const std::string& what, const std::string& size, int iterations,
                   std::function<void(benchmark::State&)> vorla, std::function<void(benchmark::State&)> peer,
                   const std::string& peer_name) {
    // E.g. what "ts_mux" and size "10MB" give BM_ts_mux_10MB_vorla and BM_ts_mux_10MB_libav.
    const std::string base = "BM_" + what + "_" + size + "_";
    for (auto* b : {benchmark::RegisterBenchmark((base + "vorla").c_str(), std::move(vorla)),
                    benchmark::RegisterBenchmark((base + peer_name).c_str(), std::move(peer))}) {
        b->Unit(benchmark::kMillisecond);
        // Zero leaves the count to the library.
        if (iterations) b->Iterations(iterations);
    }
}

namespace {

void mux_case(benchmark::State& state, size_t megabytes, MuxStep prepare, MuxStep mux) {
    // Runs before measure builds its Probe, so making the packets stays outside the timing, the
    // peak window and the fault count.
    const size_t payload = prepare(megabytes);
    measure(state, payload, [&] { return mux(megabytes); });
    state.counters["out_bytes"] = double(mux(megabytes));
}

}  // namespace

void register_mux(const std::string& what, MuxStep prepare, MuxStep vorla, MuxStep libav) {
    const struct {
        const char* name;
        size_t megabytes;
        int iterations;
    } sizes[] = {{"small", 0, 0}, {"10MB", 10, 5}, {"100MB", 100, 2}};
    for (const auto& size : sizes) {
        // Copied out so each lambda captures the size and the step pointers by value and stays
        // valid after the loop.
        const size_t mb = size.megabytes;
        register_pair(
            what, size.name, size.iterations,
            [=](benchmark::State& s) { mux_case(s, mb, prepare, vorla); },
            [=](benchmark::State& s) { mux_case(s, mb, prepare, libav); });
    }
}

}  // namespace vb
