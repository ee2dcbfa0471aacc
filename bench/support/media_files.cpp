/*
 * Helpers for the cache of generated media files: a fixed folder under /tmp made on first use, an
 * existence test that treats empty files as missing, a whole-file read that returns empty on
 * failure, and a shell runner that throws on a nonzero status.
 */
#include "support/media_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vb {

const std::string& cache_dir() {
    // Made once per process; mkdir's result is ignored, so an existing folder is fine.
    static const std::string dir = [] {
        std::string d = "/tmp/vorla-bench-cache";
        mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // A zero-size file counts as missing, so an empty output left by a failed command gets made
    // again.
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        long n = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        // A negative ftell gives an empty vector, and a short read clears it too.
        bytes.resize(size_t(n > 0 ? n : 0));
        if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
        std::fclose(f);
    }
    return bytes;
}

void run_command(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

}  // namespace vb
