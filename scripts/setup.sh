#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building and testing.
# Only missing pieces are installed, so a prepared machine pays nothing.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }

have_cmd cmake || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
have_cmd g++ || need+=(g++)
have_cmd clang++ || need+=(clang)
have_cmd nm || need+=(binutils)
have_file /usr/include/gtest/gtest.h || need+=(libgtest-dev)
have_file /usr/include/gmock/gmock.h || need+=(libgmock-dev)
have_file /usr/include/benchmark/benchmark.h || need+=(libbenchmark-dev)
have_file /usr/include/nlohmann/json.hpp || need+=(nlohmann-json3-dev)
# svtrace load and query: SQLite 3.38 or later (sqlite3_error_offset).
have_file /usr/include/sqlite3.h || need+=(libsqlite3-dev)
# svtrace load --clickhouse speaks HTTP(S) through libcurl.
have_file /usr/include/x86_64-linux-gnu/curl/curl.h || have_file /usr/include/curl/curl.h \
  || need+=(libcurl4-openssl-dev)
# The two-server ClickHouse test (tests/clickhouse): the server, its client,
# and curl and jq for the test script.
have_cmd clickhouse-server || need+=(clickhouse-server)
have_cmd clickhouse-client || need+=(clickhouse-client)
have_cmd curl || need+=(curl)
have_cmd jq || need+=(jq)
# The install test: pkg-config for the .pc file, groff for the man page,
# dpkg-dev (dpkg-shlibdeps) and file for cpack's Debian package.
have_cmd pkg-config || need+=(pkg-config)
have_cmd groff || need+=(groff-base)
have_cmd dpkg-shlibdeps || need+=(dpkg-dev)
have_cmd file || need+=(file)
have_cmd lintian || need+=(lintian)  # the install test checks the Debian package with it
have_cmd chromium || need+=(chromium)  # the report test opens the page in a real browser
ls /usr/lib/llvm-14/lib/clang/14*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 \
  || need+=(libclang-rt-14-dev)

if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}" >&2
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
