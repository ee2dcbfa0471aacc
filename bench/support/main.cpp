// Runs every benchmark, then prints vorla/libav time ratios for each pair
// of benchmarks whose names differ only in "vorla" and "libav".
#include <benchmark/benchmark.h>

#include <cstdio>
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
        std::printf("\nratios (vorla time / libav time; below 1 means vorla is faster)\n");
        for (const auto& [name, t] : times_) {
            auto at = name.find("vorla");
            if (at == std::string::npos) continue;
            std::string other = name;
            other.replace(at, 5, "libav");
            auto it = times_.find(other);
            if (it != times_.end() && it->second > 0)
                std::printf("  %-50s %.3f\n", name.c_str(), t / it->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
