#!/usr/bin/env bash
# The main job: build the libraries and the command-line host optimised, then
# dump the bundled sample trace as JSON Lines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec ./build/release/examples/hello_host ./build/release
