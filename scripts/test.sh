#!/usr/bin/env bash
# The test command: installs what is missing, builds into build/, then runs the whole CTest suite
# in the throwaway session of scripts/session.sh (an unprivileged user, a private X display, D-Bus
# session and keyring, HOME, TMPDIR and XDG_RUNTIME_DIR in a run directory removed afterwards).
#
#   bash scripts/test.sh [ctest arguments, e.g. -R Infra]
#
# ORRIVEL_BUILD_DIR: another build directory. ORRIVEL_TEST_TIMEOUT: seconds per test (300).
# ORRIVEL_JOBS: parallel compile jobs and tests (the number of cores).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)

started=$(date +%s)
bash "$root/scripts/build.sh"
build=$(cd "${ORRIVEL_BUILD_DIR:-$root/build}" && pwd -P)

rc=0
bash "$root/scripts/session.sh" "$build" \
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j"${ORRIVEL_JOBS:-$(nproc)}" \
  --timeout "${ORRIVEL_TEST_TIMEOUT:-300}" "$@" || rc=$?

printf '[test] %s\n' "finished in $(( $(date +%s) - started )) s with exit code $rc" >&2
exit "$rc"
