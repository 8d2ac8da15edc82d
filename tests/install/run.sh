#!/usr/bin/env bash
# Installs the release build into a throw-away prefix, moves that prefix, and
# uses it only from there, the way a host or a user gets it:
#   - the installed svtrace (no --library, not run from the build tree) dumps
#     examples/sample.svt exactly as the build tree's svtrace does, loading the
#     installed libraries;
#   - examples/minimal_host.c builds with pkg-config and runs;
#   - a consumer finds the CMake package and dlopens its imported libraries;
#   - the man page renders without groff warnings, the completion completes;
#   - the documents the help and man page cite are installed, with the
#     copyright and a changelog whose latest entry is this version;
#   - cpack's Debian package and tarball hold all of it, and run when unpacked;
#     the package's binaries are stripped, with their debug symbols in the
#     -dbgsym package, it activates the ldconfig trigger, recommends
#     bash-completion, and lintian finds no error and no warning that is
#     not overridden (with the reason) in the package.
# Ends with "install: PASS" (exit 0) or "install: FAIL: why" (exit 1).
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
build=$src/build/release

work=$(mktemp -d "${TMPDIR:-/tmp}/sv-install.XXXXXX")
finish() {
  local status=$?
  rm -rf "$work"
  if [ "$status" -eq 0 ]; then echo "install: PASS"; else echo "install: FAIL" >&2; fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

die() {
  echo "install: FAIL: $*" >&2
  exit 1
}
step() { echo "install: $*"; }

# ---- Build (incremental when the release tree exists) and stage ----
step "building the release preset's installable targets"
{ cmake --preset release &&
  cmake --build --preset release -j "$(nproc)" \
    --target sv_core_library sv_module_library svtrace svtrace_docs sv_changelog_gz minimal_host
} >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; die "the release build failed"; }

# The version as project() declares it; the install directories as
# GNUInstallDirs resolves them (an empty cache entry means its default).
version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || die "no project(VERSION) in CMakeLists.txt"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
bindir=$(cache CMAKE_INSTALL_BINDIR)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
includedir=$(cache CMAKE_INSTALL_INCLUDEDIR)
datarootdir=$(cache CMAKE_INSTALL_DATAROOTDIR)
datadir=$(cache CMAKE_INSTALL_DATADIR)
datadir=${datadir:-$datarootdir}
mandir=$(cache CMAKE_INSTALL_MANDIR)
mandir=${mandir:-$datarootdir/man}
docdir=$datarootdir/doc/dovovad-trace-consume
core=libdovovad-core-trace-consume-buffer.so
module=libdovovad-core-chromebook-trace-consume-buffer.so

cmake --install "$build" --prefix "$work/staged" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; die "cmake --install failed"; }
# Moving the tree proves nothing in it remembers where it was installed.
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
step "installed $version into a prefix, then moved it to $prefix"

expected_files=(
  "$bindir/svtrace"
  "$libdir/$core" "$libdir/$module"
  "$includedir/sv/sv.h" "$includedir/sv/buffer.h" "$includedir/sv/export.h"
  "$includedir/sv/id_map.h" "$includedir/sv/log.h" "$includedir/sv/time.h"
  "$mandir/man1/svtrace.1.gz"
  "$datadir/bash-completion/completions/svtrace"
  "$docdir/copyright" "$docdir/changelog.gz" "$docdir/README.md"
  "$libdir/pkgconfig/dovovad-trace-consume.pc"
  "$libdir/cmake/DovovadTraceConsume/DovovadTraceConsumeConfig.cmake"
  "$libdir/cmake/DovovadTraceConsume/DovovadTraceConsumeConfigVersion.cmake"
  "$libdir/cmake/DovovadTraceConsume/DovovadTraceConsumeTargets.cmake"
)
for f in "${expected_files[@]}"; do
  [ -f "$prefix/$f" ] || die "the install lacks $f"
done
# Hosts dlopen the plain name: it must be the library itself, named by its SONAME.
for lib in "$core" "$module"; do
  [ ! -L "$prefix/$libdir/$lib" ] || die "$lib is installed as a symlink"
  soname=$(readelf -d "$prefix/$libdir/$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "$lib" ] || die "$lib has SONAME '$soname'"
done

# ---- The installed svtrace, on its own ----
# svtrace's own messages, without the dynamic loader's trace.
messages() { grep -v '^ *[0-9][0-9]*:' "$1" >&2 || true; }
run_dump() {  # svtrace, output file, stderr file; from a neutral directory
  (cd "$work" && env -u SVTRACE_LIBRARY_PATH LD_DEBUG=files \
     "$1" dump "$src/examples/sample.svt" >"$2" 2>"$3")
}
"$build/tools/svtrace" dump examples/sample.svt >"$work/built.jsonl" \
  || die "the build tree's svtrace failed"
[ -s "$work/built.jsonl" ] || die "the build tree's svtrace printed nothing"
run_dump "$prefix/$bindir/svtrace" "$work/installed.jsonl" "$work/installed.err" \
  || { messages "$work/installed.err"; die "the installed svtrace failed"; }
cmp -s "$work/built.jsonl" "$work/installed.jsonl" \
  || die "the installed svtrace's dump differs from the build tree's"
for lib in "$core" "$module"; do
  grep -qF "file=$prefix/$libdir/$lib " "$work/installed.err" \
    || die "the installed svtrace did not load $prefix/$libdir/$lib"
done
! grep -qF "file=$src/" "$work/installed.err" || die "the installed svtrace loaded from the source tree"
step "installed svtrace dumps the sample like the build tree, from its own libraries"

# ---- pkg-config and the C example ----
export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig"  # only the staged .pc
pc=dovovad-trace-consume
[ "$(pkg-config --modversion $pc)" = "$version" ] || die "pkg-config version is not $version"
pc_libdir=$(pkg-config --variable=libdir $pc)
[ -f "$pc_libdir/$(pkg-config --variable=core_library $pc)" ] || die "pkg-config core_library is not in libdir"
[ -f "$pc_libdir/$(pkg-config --variable=module_library $pc)" ] || die "pkg-config module_library is not in libdir"
cp examples/minimal_host.c "$work/"
# shellcheck disable=SC2046  # pkg-config output is meant to split into words
"${CC:-cc}" -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags $pc) "$work/minimal_host.c" \
  -o "$work/minimal_host" $(pkg-config --libs $pc) || die "minimal_host does not build with pkg-config"
"$work/minimal_host" "$pc_libdir" >"$work/host.out" || die "minimal_host failed on the installed library"
"$build/examples/minimal_host" "$build" >"$work/host.expected"
cmp -s "$work/host.out" "$work/host.expected" || die "minimal_host prints otherwise on the installed library"
unset PKG_CONFIG_LIBDIR
step "minimal_host builds with pkg-config and runs on the installed library"

# ---- The CMake package ----
mkdir "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(DovovadTraceConsume 99 CONFIG QUIET)
if(DovovadTraceConsume_FOUND)
  message(FATAL_ERROR "version 99 was accepted")
endif()
unset(DovovadTraceConsume_DIR CACHE)
find_package(DovovadTraceConsume ${EXPECTED_VERSION} EXACT CONFIG REQUIRED)
foreach(target headers core module)
  if(NOT TARGET DovovadTraceConsume::${target})
    message(FATAL_ERROR "no DovovadTraceConsume::${target}")
  endif()
endforeach()
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE DovovadTraceConsume::headers ${CMAKE_DL_LIBS})
target_compile_definitions(consumer PRIVATE
  CORE="$<TARGET_FILE:DovovadTraceConsume::core>"
  MODULE="$<TARGET_FILE:DovovadTraceConsume::module>")
CMAKE
cat >"$work/consumer/consumer.c" <<'C'
#include <dlfcn.h>
#include <stdio.h>

#include "sv/sv.h"

int main(void) {
  const char *paths[] = {CORE, MODULE};
  for (int i = 0; i < 2; ++i) {
    void *library = dlopen(paths[i], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
      fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    int bound = 0;
#define BIND(name) \
    if (dlsym(library, #name) != NULL) ++bound;
    SV_EXPORTED_FUNCTIONS(BIND)
    printf("%s %d\n", paths[i], bound);
    dlclose(library);
  }
  return 0;
}
C
cmake -S "$work/consumer" -B "$work/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXPECTED_VERSION="$version" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log" >&2; die "the consumer does not configure with find_package"; }
cmake --build "$work/consumer/build" >>"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log" >&2; die "the consumer does not build against the package"; }
printf '%s 15\n' "$prefix/$libdir/$core" "$prefix/$libdir/$module" >"$work/consumer.expected"
"$work/consumer/build/consumer" >"$work/consumer.out" || die "the consumer failed"
cmp -s "$work/consumer.out" "$work/consumer.expected" \
  || die "the imported targets do not point at the installed libraries: $(cat "$work/consumer.out")"
step "find_package consumer builds with the header target and loads both imported libraries"

# ---- Man page, completion and documents ----
man_page=$work/svtrace.1
gzip -dc "$prefix/$mandir/man1/svtrace.1.gz" >"$man_page" || die "svtrace.1.gz does not decompress"
groff -man -ww -z "$man_page" 2>"$work/groff.err" || die "groff fails on svtrace.1"
[ ! -s "$work/groff.err" ] || die "groff warns on svtrace.1: $(cat "$work/groff.err")"
groff -man -Tascii -P-cbou "$man_page" 2>/dev/null | grep -q "^NAME" || die "svtrace.1 renders no NAME section"
# Every document the help or the man page names is installed under that name.
cited=$({ cat "$man_page"; "$prefix/$bindir/svtrace" --help
          for c in $("$prefix/$bindir/svtrace" --help | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p'); do
            "$prefix/$bindir/svtrace" help "$c"; done; } 2>/dev/null | grep -o 'docs/[A-Za-z0-9_.-]*\.md' | sort -u)
[ -n "$cited" ] || die "found no cited document in the help or man page"
for doc in $cited; do
  [ -f "$prefix/$docdir/$doc" ] || die "the help or man page cites $doc, which is not installed in $docdir"
done
top=$(gzip -dc "$prefix/$docdir/changelog.gz" | head -1)
[[ "$top" == "dovovad-trace-consume ($version) "* ]] \
  || die "the changelog's latest entry is not $version: $top (add one to packaging/changelog)"
completion=$prefix/$datadir/bash-completion/completions/svtrace
completed=$(bash -c 'source "$1"; COMP_WORDS=(svtrace du); COMP_CWORD=1; _svtrace; echo "${COMPREPLY[*]}"' _ "$completion") \
  || die "the bash completion does not load"
[ "$completed" = "dump" ] || die "the bash completion completes 'du' to '$completed'"
step "man page renders without warnings; bash completion completes commands; cited documents installed"

# ---- Packages ----
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1) \
  || { cat "$work/cpack.log" >&2; die "cpack failed"; }
deb=$(find "$work/packages" -maxdepth 1 -name "dovovad-trace-consume_${version}_*.deb")
tgz=$(find "$work/packages" -maxdepth 1 -name "dovovad-trace-consume-${version}-*.tar.gz")
[ -n "$deb" ] || die "cpack made no Debian package"
[ -n "$tgz" ] || die "cpack made no tarball"
dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/deb.list"
for f in "${expected_files[@]}"; do
  grep -qx "./usr/$f" "$work/deb.list" || die "the Debian package lacks /usr/$f"
done
for field in Maintainer Section Description Depends; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || die "the Debian package has no $field"
done
dpkg-deb -f "$deb" Depends | grep -q "libc6" || die "the Debian package's Depends lacks libc6"
# libcurl is opened at run time by ClickHouse loads, not linked: nothing but
# the package's own declaration names it.
dpkg-deb -f "$deb" Depends | grep -q "libcurl4" || die "the Debian package's Depends lacks libcurl4"
dpkg-deb -f "$deb" Recommends | grep -qw "bash-completion" || die "the Debian package does not recommend bash-completion"
dpkg-deb -I "$deb" triggers 2>/dev/null | grep -qx "activate-noawait ldconfig" \
  || die "the Debian package does not activate the ldconfig trigger"
# Both packages unpack to a working tree.
mkdir "$work/deb" "$work/tgz"
dpkg-deb -x "$deb" "$work/deb"
tar -xzf "$tgz" -C "$work/tgz"
for exe in "$work/deb/usr/$bindir/svtrace" "$work"/tgz/*/"$bindir/svtrace"; do
  run_dump "$exe" "$work/unpacked.jsonl" "$work/unpacked.err" \
    || { messages "$work/unpacked.err"; die "$exe failed"; }
  cmp -s "$work/built.jsonl" "$work/unpacked.jsonl" || die "$exe dumps otherwise"
done
step "$(basename "$deb") ($(dpkg-deb -f "$deb" Depends)) and $(basename "$tgz") hold everything and run unpacked"

# Stripped binaries, each with a debug link, and their symbols in the
# -dbgsym package under the build id that gdb looks them up by.
ddeb=$(find "$work/packages" -maxdepth 1 -name "dovovad-trace-consume-dbgsym_${version}_*.ddeb")
[ -n "$ddeb" ] || die "cpack made no -dbgsym package"
mkdir "$work/dbgsym"
dpkg-deb -x "$ddeb" "$work/dbgsym"
for f in "$bindir/svtrace" "$libdir/$core" "$libdir/$module"; do
  sections=$(readelf -S "$work/deb/usr/$f")
  ! grep -qE ' \.(symtab|debug_info) ' <<<"$sections" || die "/usr/$f is not stripped"
  grep -q ' \.gnu_debuglink ' <<<"$sections" || die "/usr/$f has no debug link"
  id=$(readelf -n "$work/deb/usr/$f" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  debug=$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -n "$id" ] && [ -f "$debug" ] || die "the -dbgsym package lacks the symbols of /usr/$f (build id '$id')"
  sections=$(readelf -S "$debug" 2>/dev/null)
  grep -q ' \.debug_info ' <<<"$sections" || die "the symbols of /usr/$f hold no debug information"
done
# What dpkg --verify and debsums check: each package's md5sums name its
# files by their paths in the package and match them.
for pair in "$deb:$work/deb" "$ddeb:$work/dbgsym"; do
  sums=$(dpkg-deb -I "${pair%%:*}" md5sums)
  ! grep -q '^[0-9a-f]*  /' <<<"$sums" || die "the md5sums of $(basename "${pair%%:*}") name absolute paths"
  (cd "${pair#*:}" && md5sum --quiet -c - <<<"$sums") >/dev/null 2>&1 \
    || die "the md5sums of $(basename "${pair%%:*}") do not match its files"
done
# lintian: no error, and no warning that the package does not override with
# its reason (usr/share/lintian/overrides).
command -v lintian >/dev/null || die "lintian is not installed (scripts/setup.sh installs it)"
lintian --fail-on error,warning --tag-display-limit 0 "$deb" "$ddeb" >"$work/lintian.out" 2>&1 \
  || { cat "$work/lintian.out" >&2; die "lintian finds faults in the packages"; }
step "$(basename "$deb") and $(basename "$ddeb") are lintian-clean; binaries stripped, symbols by build id"
