#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds what the named benchmarks need into
# build/, then runs them one after another in the throwaway session of scripts/session.sh (the
# one the tests run in: an unprivileged user when root, a private display, D-Bus session and
# keyring), and ends with the ratio lines of every run.
#
#   bash scripts/bench.sh [NAME...]
#
# A NAME is a benchmark executable (bench_dispatcher, or just dispatcher) or `startup` (start-up
# time and idle memory, bench/startup.sh); with none, every benchmark runs. ORRIVEL_BUILD_DIR and
# ORRIVEL_JOBS as for scripts/build.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)

log() { printf '[bench] %s\n' "$*" >&2; }

# Inside the session: runs each benchmark in turn, then prints every line of their output that
# carries a ratio, under the benchmark's name. Exits non-zero when any benchmark did.
run_phase() {
  local build=$1
  shift
  local outdir="$ORRIVEL_TEST_SESSION/bench" name status rc=0 failed=()
  mkdir -p "$outdir"
  for name in "$@"; do
    log "running $name"
    status=0
    if [ "$name" = startup ]; then
      bash "$root/bench/startup.sh" "$build/orrivel-studio" 2>&1 | tee "$outdir/$name" || status=$?
    else
      "$build/bench/$name" 2>&1 | tee "$outdir/$name" || status=$?
    fi
    if [ "$status" -ne 0 ]; then
      failed+=("$name")
      rc=1
    fi
  done
  printf '\nratio lines:\n'
  for name in "$@"; do
    grep -iE '(^|[^[:alpha:]])ratio' "$outdir/$name" | sed "s|^|$name: |" || true
  done
  [ ${#failed[@]} -eq 0 ] || log "failed: ${failed[*]}"
  exit "$rc"
}

if [ "${1:-}" = --run-phase ]; then
  shift
  run_phase "$@"
fi


names=()
if [ $# -eq 0 ]; then
  for src in "$root"/bench/*.cpp; do
    names+=("bench_$(basename "$src" .cpp)")
  done
  names+=(startup)
else
  for name in "$@"; do
    case $name in
      startup | bench_*) names+=("$name") ;;
      *) names+=("bench_$name") ;;
    esac
  done
fi
# The start-up benchmark, the host pin's and the command line's measure the application itself.
targets=()
for name in "${names[@]}"; do
  case $name in
    startup | bench_host_pin | bench_cli_modes) targets+=(orrivel-studio) ;;
  esac
  if [ "$name" != startup ]; then
    if [ ! -f "$root/bench/${name#bench_}.cpp" ]; then
      log "no benchmark $name (bench/${name#bench_}.cpp)"
      exit 2
    fi
    targets+=("$name")
  fi
done

bash "$root/scripts/build.sh" "${targets[@]}"
build=$(cd "${ORRIVEL_BUILD_DIR:-$root/build}" && pwd -P)
exec bash "$root/scripts/session.sh" "$build" bash "$root/scripts/bench.sh" --run-phase "$build" "${names[@]}"
