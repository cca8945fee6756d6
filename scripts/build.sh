#!/usr/bin/env bash
# The build the test and benchmark commands start with: installs what is missing, then configures
# and builds build/ (all targets, or the ones named).
#
#   bash scripts/build.sh [TARGET...]
#
# ORRIVEL_BUILD_DIR: another build directory. ORRIVEL_JOBS: parallel compile jobs (the number of
# cores).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)

log() { printf '[build] %s\n' "$*" >&2; }

bash "$root/scripts/install-deps.sh"

build=${ORRIVEL_BUILD_DIR:-$root/build}
mkdir -p "$build"
build=$(cd "$build" && pwd -P)
# A cache made for a checkout at another path cannot be reused: cmake refuses it.
cache_home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -n "$cache_home" ] && [ "$cache_home" != "$root" ]; then
  log "$build was configured for $cache_home: starting it afresh"
  rm -rf "$build"
  mkdir -p "$build"
fi
cmake -S "$root" -B "$build" -G Ninja --log-level=WARNING
# Every CI run builds a fresh clone at a new path: let ccache key objects by paths relative to
# the checkout (and not by the working directory) so one clone's objects serve the next.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j"${ORRIVEL_JOBS:-$(nproc)}" "${targets[@]}" -- --quiet
