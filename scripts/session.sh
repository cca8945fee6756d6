#!/usr/bin/env bash
# The throwaway session the tests and the benchmarks run in: runs one command as an unprivileged
# user, inside a private X display, a private D-Bus session and a throwaway keyring, with HOME,
# TMPDIR and XDG_RUNTIME_DIR in a run directory that is removed afterwards.
#
#   bash scripts/session.sh BUILD_DIR COMMAND [ARGUMENTS...]
#
# As root, the command runs as the system user orrivel-test (created when missing), who is given
# read access to the checkout and BUILD_DIR and write access to BUILD_DIR/Testing; otherwise it
# runs as the caller. Everything else in the environment (CI, ORRIVEL_* knobs) reaches the command
# unchanged, except what would let it see the caller's own session: display, bus, keyring, agents
# and proxies. Inside, ORRIVEL_TEST_KEYRING=1 and ORRIVEL_TEST_KEYRING_BUS promise the keyring.
# Exits with the command's exit code.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
self="$root/scripts/session.sh"
test_user=orrivel-test

log() { printf '[session] %s\n' "$*" >&2; }

# Runs as the test user with DISPLAY still unset: starts Xvfb on a display number it picks itself
# (-displayfd, so parallel runs never race for one), then the bus phase inside a D-Bus session.
display_phase() {
  local numfile="$ORRIVEL_TEST_SESSION/display" xlog="$ORRIVEL_TEST_SESSION/xvfb.log" xvfb_pid number=""
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$numfile" >"$xlog" 2>&1 &
  xvfb_pid=$!
  # shellcheck disable=SC2064
  trap "kill $xvfb_pid 2>/dev/null || true" EXIT
  for _ in $(seq 300); do
    number=$(head -n 1 "$numfile" 2>/dev/null || true)
    [[ $number =~ ^[0-9]+$ ]] && break
    number=""
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$number" ]; then
    log "Xvfb did not start:"
    cat "$xlog" >&2
    exit 1
  fi
  export DISPLAY=":$number"
  local rc=0
  dbus-run-session -- bash "$self" --bus-phase "$@" || rc=$?
  # Whatever still carries this run's marker in its environment was started by the command and
  # outlived it: name it (a test leaked a child) and end it, so nothing runs on after the command.
  local files f pid cmdline
  files=$(grep -lzxF "ORRIVEL_TEST_SESSION=$ORRIVEL_TEST_SESSION" /proc/[0-9]*/environ 2>/dev/null || true)
  for f in $files; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] || [ "$pid" = "$xvfb_pid" ] && continue
    cmdline=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
    [ -n "$cmdline" ] || continue
    case $(cat "/proc/$pid/comm" 2>/dev/null) in
      # The session's own daemons (the keyring, the bus, the accessibility bus that GTK
      # activates), on their way out with the bus.
      gnome-keyring-d | dbus-daemon | at-spi-bus-laun | at-spi2-registr) ;;
      *) log "warning: still running after the command, ending it: $pid $cmdline" ;;
    esac
    kill -KILL "$pid" 2>/dev/null || true
  done
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  trap - EXIT
  exit "$rc"
}

# Runs inside the private bus: unlocks a fresh keyring (created in the throwaway HOME, with a
# password nobody keeps), promises it to the command, and runs it.
bus_phase() {
  local password klog="$ORRIVEL_TEST_SESSION/keyring.log"
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  if ! printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets >"$klog" 2>&1; then
    log "the throwaway keyring did not start:"
    cat "$klog" >&2
    exit 1
  fi
  # The daemon answers --unlock before it owns its bus name; a caller that came first would have
  # the bus activate a second daemon beside the one holding the unlocked keyring.
  local owned=""
  for _ in $(seq 200); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
      owned=1
      break
    fi
    sleep 0.05
  done
  if [ -z "$owned" ]; then
    log "the throwaway keyring did not take its bus name within 10 s:"
    cat "$klog" >&2
    exit 1
  fi
  # One item stored and read back here proves the keyring takes a write and answers; the test
  # processes trust the item's name in the environment and start no secret-tool of their own.
  local probe secret found
  probe=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  secret=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  if ! printf '%s' "$secret" | secret-tool store --label="orrivel keyring probe" orrivel-keyring-probe "$probe" \
    || ! found=$(secret-tool lookup orrivel-keyring-probe "$probe") || [ "$found" != "$secret" ]; then
    log "the throwaway keyring did not keep a probe item:"
    cat "$klog" >&2
    exit 1
  fi
  export ORRIVEL_TEST_KEYRING=1 ORRIVEL_TEST_KEYRING_BUS="$DBUS_SESSION_BUS_ADDRESS" \
    ORRIVEL_TEST_KEYRING_PROBE="$probe" ORRIVEL_TEST_KEYRING_PROBE_SECRET="$secret"
  exec "$@"
}

case "${1:-}" in
  --display-phase) shift; display_phase "$@" ;;
  --bus-phase) shift; bus_phase "$@" ;;
esac

if [ $# -lt 2 ]; then
  echo "usage: bash scripts/session.sh BUILD_DIR COMMAND [ARGUMENTS...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd -P)
shift

run=$(mktemp -d /tmp/orrivel-test.XXXXXX)
cleanup() {
  chmod -R u+rwX "$run" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$run/home" "$run/runtime" "$run/tmp"
chmod 700 "$run" "$run/runtime"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  if ! id -u "$test_user" >/dev/null 2>&1; then
    # No home of its own on purpose: the session's HOME is the run directory's, and anything that
    # went past HOME to the passwd entry should fail rather than share state between runs.
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$test_user" 2>/dev/null || id -u "$test_user" >/dev/null
    log "created the unprivileged user $test_user"
  fi
  as_user=(setpriv --reuid="$test_user" --regid="$test_user" --init-groups --)
  chown -R "$test_user:" "$run"
  # ctest keeps its logs in Testing/; nothing else of the build tree is written by the tests.
  mkdir -p "$build/Testing"
  chown -R "$test_user:" "$build/Testing"
  # Xvfb refuses to create the socket directory itself when it is not root.
  mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
  # The test user reads both trees in place; a checkout under a private directory (/root) or
  # made with a strict umask needs traverse and read bits it would not otherwise have.
  for tree in "$root" "$build"; do
    ancestors=()
    d=$tree
    while [ "$d" != / ]; do
      ancestors=("$d" "${ancestors[@]}")
      d=$(dirname "$d")
    done
    for d in "${ancestors[@]}"; do
      if ! "${as_user[@]}" test -x "$d"; then
        log "letting $test_user traverse $d"
        chmod o+x "$d"
      fi
    done
    if [ -n "$("${as_user[@]}" find "$tree" -path "$root/.git" -prune -o \( ! -readable -o -type d ! -executable \) -print -quit 2>/dev/null)" ]; then
      log "making $tree readable for $test_user"
      chmod -R go+rX "$tree"
    fi
  done
else
  test_user=$(id -un)
fi

# gnome-keyring 42 sometimes resolves the default collection's alias to an object that does not
# exist when several clients store at once; libsecret then asks it to create a collection, whose
# prompt nobody in this session answers, and that store hangs to its deadline. The tests run many
# processes against the one keyring: the real secret-tool runs behind this wrapper, one call at a
# time, lookups and clears included, since a store beside them has been seen to fail the same way
# (the lock is held by secret-tool itself, so a deadline's kill ends it and frees the lock).
if real_secret_tool=$(command -v secret-tool); then
  mkdir -p "$run/bin"
  cat >"$run/bin/secret-tool" <<EOF
#!/bin/sh
exec 9>>"$run/secret-tool.lock"
flock 9
exec "$real_secret_tool" "\$@"
EOF
  chmod 755 "$run/bin/secret-tool"
  [ ${#as_user[@]} -eq 0 ] || chown -R "$test_user:" "$run/bin"
fi

cd "$run"
log "running as $test_user (uid $(id -u "$test_user")) with HOME=$run/home: $*"
rc=0
"${as_user[@]}" env \
  -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY -u DBUS_SESSION_BUS_ADDRESS \
  -u SSH_AUTH_SOCK -u SSH_AGENT_PID -u GPG_AGENT_INFO -u GNOME_KEYRING_CONTROL -u GNOME_KEYRING_PID \
  -u SESSION_MANAGER -u XDG_SESSION_ID -u XDG_SESSION_TYPE -u XDG_CURRENT_DESKTOP -u XDG_SEAT \
  -u http_proxy -u https_proxy -u ftp_proxy -u all_proxy -u no_proxy \
  -u HTTP_PROXY -u HTTPS_PROXY -u FTP_PROXY -u ALL_PROXY -u NO_PROXY \
  -u SSL_CERT_FILE -u SSL_CERT_DIR -u CURL_CA_BUNDLE -u CURL_HOME \
  -u ORRIVEL_TEST_KEYRING -u ORRIVEL_TEST_KEYRING_BUS -u ORRIVEL_TEST_KEYRING_PROBE \
  -u ORRIVEL_TEST_KEYRING_PROBE_SECRET \
  HOME="$run/home" USER="$test_user" LOGNAME="$test_user" PATH="$run/bin:$PATH" \
  TMPDIR="$run/tmp" XDG_RUNTIME_DIR="$run/runtime" \
  XDG_CONFIG_HOME="$run/home/.config" XDG_DATA_HOME="$run/home/.local/share" \
  XDG_CACHE_HOME="$run/home/.cache" XDG_STATE_HOME="$run/home/.local/state" \
  ORRIVEL_TEST_SESSION="$run" NO_AT_BRIDGE=1 \
  bash "$self" --display-phase "$@" </dev/null || rc=$?
exit "$rc"
