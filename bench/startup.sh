#!/usr/bin/env bash
# Start-up to the first window shown, and resident memory when idle, of the desktop application:
# the median of several runs, each with a fresh temporary HOME, under a private Xvfb display and
# D-Bus session (so a running instance, or the person's own desktop, is never involved).
#
#   bash bench/startup.sh [path/to/orrivel-studio] [runs]
#
# "Shown" is the moment the wizard window is mapped on the display (polled every 10 ms, so the
# figure carries up to that much extra). Idle memory is read 5 s after that: VmRSS of the
# application process, and of the application with its WebKit helper processes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
app=${1:-$root/build/orrivel-studio}
runs=${2:-7}
idle_secs=${ORRIVEL_BENCH_IDLE_SECS:-5}

if [ -z "${ORRIVEL_BENCH_INSIDE:-}" ]; then
  [ -x "$app" ] || { echo "[bench] no program at $app (build the orrivel-studio target first)" >&2; exit 1; }
  exec env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY ORRIVEL_BENCH_INSIDE=1 NO_AT_BRIDGE=1 \
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- bash "$0" "$app" "$runs"
fi

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# The process and all its descendants (the WebKit helpers run under bubblewrap); shared library
# pages count once per process, so this overstates what the processes hold together.
tree_rss_kb() {
  local total=$(( $(rss_kb "$1") )) child
  for child in $(pgrep -P "$1" || true); do
    total=$(( total + $(tree_rss_kb "$child") ))
  done
  echo "$total"
}

median() { sort -n | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print int((v[NR/2]+v[NR/2+1])/2)}'; }

startup=()
rss=()
tree=()
for i in $(seq "$runs"); do
  home=$(mktemp -d)
  start=$(now_ms)
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache \
    "$app" 2>/dev/null &
  pid=$!
  shown=""
  for _ in $(seq 6000); do
    if xdotool search --all --onlyvisible --pid "$pid" --name '^Orrivel Studio Setup$' >/dev/null 2>&1; then
      shown=$(now_ms)
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  if [ -z "$shown" ]; then
    echo "[bench] run $i: the wizard window never appeared" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
  fi
  sleep "$idle_secs"
  startup+=($(( shown - start )))
  rss+=("$(rss_kb "$pid")")
  tree+=("$(tree_rss_kb "$pid")")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$home"
  echo "[bench] run $i: shown after ${startup[-1]} ms; idle RSS ${rss[-1]} KiB (with WebKit helpers ${tree[-1]} KiB)" >&2
done

printf 'startup_to_first_window_ms_median %s\n' "$(printf '%s\n' "${startup[@]}" | median)"
printf 'idle_rss_kib_median %s\n' "$(printf '%s\n' "${rss[@]}" | median)"
printf 'idle_rss_with_webkit_helpers_kib_median %s\n' "$(printf '%s\n' "${tree[@]}" | median)"
