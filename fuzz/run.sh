#!/usr/bin/env bash
# Runs one fuzz target: builds it with clang++-19 when needed, replays its
# corpus and the generated large seeds once, then fuzzes for SECONDS.
#
#   fuzz/run.sh json_reader 600
#   fuzz/run.sh openai_sse 60 -jobs=2     # more libFuzzer options after SECONDS
#   fuzz/run.sh --build                   # builds every target, runs none
#   fuzz/run.sh --built json_reader 6     # runs a target --build built
#
# Targets: the names listed in fuzz/targets.txt. ./test.sh builds them all
# first in one build (the libraries once, every core busy), then runs them
# side by side with --built: builds of one folder must not overlap.
# Build folder: $ORVALIN_FUZZ_BUILD (default build-fuzz at the top of the
# tree). New inputs go to <build>/fuzz/work/TARGET (the committed corpus is
# only read); a failing input is written to <build>/fuzz/crashes/TARGET/ —
# copy it into fuzz/corpus/TARGET/ once fixed, so the replay test keeps it.
# Exit status: 0 nothing found, 2 bad use, 3 the target does not build (the
# compiler's messages are printed), otherwise what libFuzzer returned.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVALIN_FUZZ_BUILD:-$root/build-fuzz}"
all_targets=$(grep -Eo '^[a-z_0-9]+' "$root/fuzz/targets.txt")
built=0
if [ "${1:-}" = --built ]; then
  built=1
  shift
fi
if [ "${1:-}" = --build ] && [ $# -eq 1 ]; then
  target=all
  build_targets=$(printf 'fuzz_%s ' $all_targets)
elif [ $# -ge 2 ]; then
  target=$1
  seconds=$2
  shift 2
  build_targets=fuzz_$target
  if ! grep -qx -- "$target" <<<"$all_targets" || [ ! -d "$root/fuzz/corpus/$target" ]; then
    echo "run.sh: unknown target $target (the targets are listed in fuzz/targets.txt)" >&2
    exit 2
  fi
else
  echo "usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...] | fuzz/run.sh --build" >&2
  exit 2
fi
if ! command -v clang++-19 >/dev/null; then
  echo "run.sh: clang++-19 is needed (./setup.sh installs it)" >&2
  exit 2
fi

# Optimized as the fuzzing wants it, with line tables only (-g1): crash
# reports name each frame's file and line, and the build takes a good part
# less time than with full debug info. The libraries compile in batches of
# eight (ORVALIN_UNITY_LIBRARIES).
mkdir -p "$build"
log="$build/fuzz-build-$target.log"
if [ "$built" -eq 0 ] && {
     ! { [ -f "$build/build.ninja" ] ||
         cmake -S "$root" -B "$build" -G Ninja -DORVALIN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19 \
           -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
           -DORVALIN_UNITY_LIBRARIES=ON -DORVALIN_BUILD_TESTS=OFF -DORVALIN_BUILD_BENCH=OFF \
           -DORVALIN_BUILD_MODULE=OFF; } >"$log" 2>&1 ||
     ! cmake --build "$build" -j "${JOBS:-4}" --target $build_targets >>"$log" 2>&1; }; then
  grep -E "error|Error" "$log" | head -n 20 >&2 || true
  echo "run.sh: ${build_targets% } does not build ($log)" >&2
  exit 3
fi
[ "$target" = all ] && exit 0
corpus="$root/fuzz/corpus/$target"
exe="$build/fuzz/fuzz_$target"
generated="$build/fuzz/generated/$target"
work="$build/fuzz/work/$target"
crashes="$build/fuzz/crashes/$target"
mkdir -p "$work" "$crashes"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Every seed once, whole: the large ones exceed the fuzzing length below.
# A target without generated seeds (big_seeds.cmake lists it nowhere) runs
# its corpus alone.
seeds=("$corpus")
[ -d "$generated" ] && seeds+=("$generated")
"$exe" -runs=0 -artifact_prefix="$crashes/" "${seeds[@]}" 2>&1 | tail -n 3

# Fuzzing: short inputs mutate fast; hangs and memory blow-ups count as failures.
"$exe" "$work" "$corpus" -dict="$root/fuzz/dict/$target.dict" -max_total_time="$seconds" \
  -max_len=8192 -timeout=30 -rss_limit_mb=4096 -artifact_prefix="$crashes/" \
  -print_final_stats=1 -print_coverage=0 "$@"
