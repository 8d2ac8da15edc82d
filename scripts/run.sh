#!/usr/bin/env bash
# The main job: build the libraries and the command-line host optimised, then
# dump the bundled sample trace (examples/sample.svt, made by
# `svtrace generate -n 2000 --seed 2024`) as JSON Lines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >&2  # stdout carries only the JSON Lines
exec ./build/release/tools/svtrace dump examples/sample.svt
