// Runs every benchmark, then prints time ratios for each pair of benchmarks
// whose names differ only in "vorla" and a baseline ("libav", or "evp" for
// raw OpenSSL).
//
// Transparent huge pages are disabled for the process before anything is
// allocated, so that a fresh 4 KiB page costs what it costs on a busy
// machine whatever the kernel would grant; --keep_thp leaves them as the
// system has them. One case per process (bench/run.py) keeps the
// allocator's state from one case out of the next.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* baseline : {"libav", "evp"}) {
            std::printf("\nratios (vorla time / %s time; below 1 means vorla is faster)\n", baseline);
            for (const auto& [name, t] : times_) {
                auto at = name.find("vorla");
                if (at == std::string::npos) continue;
                std::string other = name;
                other.replace(at, 5, baseline);
                auto it = times_.find(other);
                if (it != times_.end() && it->second > 0)
                    std::printf("  %-50s %.3f\n", name.c_str(), t / it->second);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

// Takes --keep_thp out of argv; true when it was there.
bool take_keep_thp(int& argc, char** argv) {
    bool found = false;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep_thp") == 0) found = true;
        else argv[out++] = argv[i];
    }
    argc = out;
    argv[argc] = nullptr;
    return found;
}

int main(int argc, char** argv) {
    if (!take_keep_thp(argc, argv)) {
        if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
            std::perror("prctl(PR_SET_THP_DISABLE)");
            return 1;
        }
        std::fprintf(stderr, "transparent huge pages: disabled for this process (--keep_thp to keep them)\n");
    } else {
        std::fprintf(stderr, "transparent huge pages: as the system has them\n");
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
