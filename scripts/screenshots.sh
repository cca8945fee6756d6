#!/usr/bin/env bash
# The README's pictures of the two pages: starts the built application under a private X display
# and D-Bus session, with a throwaway HOME that holds a few sample chats made through the app's
# own commands, and captures each window with ImageMagick's import.
#
#   bash scripts/screenshots.sh [build directory]     (default: $ORRIVEL_BUILD_DIR or build/)
#
# Writes docs/images/wizard.png (a first start shows the wizard) and docs/images/overlay.png
# (a start with --demo shows the overlay).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
build=$(cd "${1:-${ORRIVEL_BUILD_DIR:-$root/build}}" && pwd -P)
app=$build/orrivel-studio
invoke=$build/tests/tools/invoke
out=$root/docs/images

log() { printf '[screenshots] %s\n' "$*" >&2; }

for tool in xvfb-run dbus-run-session xdotool import; do
  command -v "$tool" >/dev/null || { log "$tool is missing: run scripts/install-deps.sh"; exit 1; }
done
for binary in "$app" "$invoke"; do
  [ -x "$binary" ] || { log "$binary is missing: build first (cmake --build $build)"; exit 1; }
done

if [ -z "${ORRIVEL_SCREENSHOT_SESSION:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" \
    dbus-run-session -- env ORRIVEL_SCREENSHOT_SESSION=1 bash "${BASH_SOURCE[0]}" "$build"
fi

home=$(mktemp -d)
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
mkdir -p "$out"

run() { "$invoke" "$@"; }
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
now() { date -u +%Y-%m-%dT%H:%M:%S.000Z; }

# Sample chats: a project with one conversation, and two chats of no project.
project=$(run projects_create '{"args":{"name":"Q3 planning"}}' | field id)
chat=$(run chats_create "{\"args\":{\"projectId\":\"$project\",\"title\":\"Quarterly summary\"}}" | field id)
run chats_update "{\"args\":{\"chatId\":\"$chat\",\"messages\":[
  {\"role\":\"user\",\"text\":\"Draft the Q3 summary from the notes folder\",\"ts\":\"$(now)\"},
  {\"role\":\"error\",\"text\":\"agent runtime is only wired for macOS + Windows in v0\",\"ts\":\"$(now)\",\"terminalState\":\"failed\"}]}}" >/dev/null
run chats_create '{"args":{"title":"Travel booking"}}' >/dev/null
run chats_create '{"args":{"title":"Invoice follow-up"}}' >/dev/null

# Starts the app, waits for its window of that title to show and settle, runs the optional
# action (given the window id), captures the window, ends the app.
capture() {
  local title=$1 file=$2 action=$3 id=""
  shift 3
  "$app" "$@" >"$home/app.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 600); do
    id=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n 1 || true)
    [ -n "$id" ] && break
    kill -0 "$app_pid" 2>/dev/null || { log "the application ended:"; cat "$home/app.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -n "$id" ] || { log "no window titled $title"; exit 1; }
  # The page loads its chats and answers after the window maps; give it time to paint.
  sleep 3
  if [ -n "$action" ]; then
    "$action" "$id"
    sleep 2
  fi
  import -window "$id" "$out/$file"
  log "wrote $out/$file"
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}

# Opens the sample conversation: its entry is the last one in the overlay's chat list.
open_conversation() {
  xdotool mousemove --window "$1" 90 487 click 1 mousemove --window "$1" 600 300
}

capture "Orrivel Studio Setup" wizard.png ""
capture "Orrivel Studio" overlay.png open_conversation --demo
