#!/usr/bin/env bash
# The test command: installs what is missing, builds into build/, then runs the whole CTest suite
# in the throwaway session of scripts/session.sh (an unprivileged user, a private X display, D-Bus
# session and keyring, HOME, TMPDIR and XDG_RUNTIME_DIR in a run directory removed afterwards).
#
#   bash scripts/test.sh [ctest arguments, e.g. -R Infra]
#
# ORRIVEL_BUILD_DIR: another build directory. ORRIVEL_TEST_TIMEOUT: seconds per test (300).
# ORRIVEL_JOBS: parallel compile jobs (the number of cores). ORRIVEL_TEST_JOBS: tests run at once
# (two more than the cores: many tests spend their time waiting on fsync, child programs, servers
# and deadlines, not on the processor).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)

started=$(date +%s)
bash "$root/scripts/build.sh"
build=$(cd "${ORRIVEL_BUILD_DIR:-$root/build}" && pwd -P)

# The reference MCP server of the client tests: its npm package, installed from the committed lock
# (from npm's cache when it holds every package), beside the script that serves it. The tests find
# it only through ORRIVEL_TEST_MCP_REFERENCE, set here alone: a test promised the server fails
# when it cannot start it, and one run without this command skips.
unset ORRIVEL_TEST_MCP_REFERENCE
reference="$build/mcp-reference"
mkdir -p "$reference"
cp "$root/tests/mcp/reference/package.json" "$root/tests/mcp/reference/package-lock.json" \
  "$root/tests/mcp/reference/serve.mjs" "$reference/"
if ! npm ci --prefix "$reference" --ignore-scripts --no-audit --no-fund --prefer-offline --loglevel=error >&2; then
  printf '[test] %s\n' "npm ci of the reference MCP server in $reference failed" >&2
  exit 1
fi

rc=0
ORRIVEL_TEST_MCP_REFERENCE="$reference" bash "$root/scripts/session.sh" "$build" \
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j"${ORRIVEL_TEST_JOBS:-$(( $(nproc) + 2 ))}" \
  --timeout "${ORRIVEL_TEST_TIMEOUT:-300}" "$@" || rc=$?

printf '[test] %s\n' "finished in $(( $(date +%s) - started )) s with exit code $rc" >&2
exit "$rc"
