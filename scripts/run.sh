#!/usr/bin/env bash
# The run command: installs what is missing, builds the program into build/ and starts it with
# these arguments. With no display to show it on, it runs under Xvfb with a private D-Bus session.
#
#   bash scripts/run.sh [program arguments]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
build=${ORRIVEL_BUILD_DIR:-$root/build}

# The program's own output is what the caller asked for: everything else goes to stderr.
bash "$root/scripts/install-deps.sh" >&2
mkdir -p "$build"
build=$(cd "$build" && pwd -P)
# A cache made for a checkout at another path cannot be reused: cmake refuses it.
cache_home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -n "$cache_home" ] && [ "$cache_home" != "$root" ]; then
  echo "[run] $build was configured for $cache_home: starting it afresh" >&2
  rm -rf "$build"
  mkdir -p "$build"
fi
cmake -S "$root" -B "$build" -G Ninja --log-level=WARNING >&2
cmake --build "$build" -j"$(nproc)" --target orrivel-studio -- --quiet >&2

app="$build/orrivel-studio"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no DISPLAY or WAYLAND_DISPLAY: starting under Xvfb with a private D-Bus session" >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- "$app" "$@"
fi
exec "$app" "$@"
