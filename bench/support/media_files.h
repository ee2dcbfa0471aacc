// Input files the benchmarks make with the ffmpeg CLI at bench time and keep
// in /tmp/vorla-bench-cache between runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vb {

// The cache folder, made on first use.
const std::string& cache_dir();
bool file_exists(const std::string& path);
// The whole file; empty when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);
// Runs a shell command; throws when it fails.
void run_command(const std::string& cmd);

}  // namespace vb
