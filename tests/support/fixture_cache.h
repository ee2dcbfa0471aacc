// Test support: the fixture cache. Media that tools make (ffmpeg, ffprobe,
// GStreamer, mkvmerge, x264, x265, opusenc, oggenc, lame, sox, openssl...) is
// made once per cache directory and shared by every test process of every
// build that uses the directory: the normal and the sanitizer builds of
// scripts/test.sh, and a developer's build/dev, use `build/fixtures` of the
// source tree (VORLA_FIXTURE_CACHE in the environment names another). A
// clean clone has none, so every file is made afresh there.
//
// An entry's key is the recipe: the command line with its output and each
// declared input abstracted (an input by the SHA-256 of its bytes), and the
// version of every program the command runs (`--version`, asked once per
// process). Temporary paths that are neither output nor declared input are a
// test failure: they would make the key differ on every run. Many processes
// may want the same entry at once: one makes it under a lock, into a
// temporary name renamed into place; the others wait and copy it.
#pragma once

#include <string>
#include <vector>

#include "support/tools.h"

namespace vt {

// Runs `command`, a shell command that writes the file `out`, through the
// cache, and leaves a copy of the cached file at `out`. `inputs` are the
// files the command reads that it does not make itself (written by the test
// or made by an earlier recipe). A failing command fails the test as run_ok
// does and is not cached. `err`, when given, receives the command's standard
// error. Returns `out`.
std::string make_fixture(const std::string& command, const std::string& out,
                         const std::vector<std::string>& inputs = {}, std::string* err = nullptr);

// As run(): the exit status, standard output and error of `command`, which
// reads `inputs`, through the cache. For tools that print media (`-f data -`,
// `-t raw -`) or read files (ffprobe, mkvinfo, `-f null -`): their answer
// depends only on the bytes they read. Only runs that exit 0 are kept; paths
// of `inputs` in the output are the caller's.
int fixture_run(const std::string& command, const std::vector<std::string>& inputs, std::string* out,
                std::string* err = nullptr);

// As run_ok(): fixture_run's standard output, the test failed on a non-zero
// exit.
std::string fixture_output(const std::string& command, const std::vector<std::string>& inputs = {});

// The cache directory (created on first use).
const std::string& fixture_cache_dir();

}  // namespace vt
