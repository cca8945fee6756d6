#!/usr/bin/env bash
# Builds the argument-validation fuzz target with clang in a build directory of its own and runs
# it for at most SECONDS seconds. Exits non-zero when the build fails or the target crashes or
# reports a sanitizer fault; the input that did it is left in the work directory.
#
#   tests/fuzz/run.sh SECONDS
#
# ORRIVEL_FUZZ_BUILD_DIR chooses the build directory (default: build-fuzz in the source tree).
set -euo pipefail

seconds="${1:?usage: run.sh SECONDS}"
case "$seconds" in
  '' | *[!0-9]*) echo "run.sh: SECONDS must be a whole number" >&2; exit 2 ;;
esac

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${ORRIVEL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
cc="$(command -v clang-16)"
cxx="$(command -v clang++-16)"

mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORRIVEL_BUILD_FUZZ=ON -DORRIVEL_BUILD_TESTS=ON -DORRIVEL_BUILD_BENCH=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
ninja -C "$build" validate_fuzz

work="$build/fuzz-validate"
mkdir -p "$work/corpus" "$work/artifacts"

# Seeds and a dictionary steer the mutator towards argument objects early.
seeds=(
  '{}' '[]' 'null' '"files.read"' '{"userConfirmed":null}' '{"userConfirmed":true}'
  '{"path":"/tmp/a.txt","limit":20}' '{"path":"  ","offset":2.0}' '{"text":"\u3000\u0085"}'
  '{"path":"a\u0000b","items":["x",1]}' '{"limit":-0}' '{"limit":18446744073709551616}'
  '{"button":"left","text":"hi","userConfirmed":false}' '{"a":1,"a":2}' '[[[[[[[[]]]]]]]]'
)
i=0
for s in "${seeds[@]}"; do
  printf '%s' "$s" >"$work/corpus/seed-$i"
  i=$((i + 1))
done
cat >"$work/json.dict" <<'DICT'
"{"
"}"
"["
"]"
":"
","
"null"
"true"
"false"
"-0"
"2.0"
"1e400"
"-1"
"4294967296"
"18446744073709551616"
"\"userConfirmed\""
"\"path\""
"\"limit\""
"\"text\""
"\"items\""
"\"button\""
"\"query\""
"\"\\u0000\""
"\"\\u3000\""
"\"\\u0085\""
"\"\\ud800\""
"\"/\""
DICT

cd "$work"
"$build/tests/fuzz/validate_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -dict="$work/json.dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus"
