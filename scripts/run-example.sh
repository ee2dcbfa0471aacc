#!/usr/bin/env bash
# The main job: build the library and run the example host on its built-in
# sample (or on the format and file given as arguments).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLA_TESTS=OFF > /dev/null
cmake --build build/release --target vorla_example
build/release/examples/vorla_example "$@"
