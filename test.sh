#!/usr/bin/env bash
# Builds everything, runs the C++ tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (and in the release build those the sanitizers
# cannot check), those whose subject is concurrency under ThreadSanitizer,
# reinstalls the Python package from this tree, runs the Python tests and
# fuzzes. Exits non-zero when anything fails.
#
# Two lanes run side by side after the checks of the docs, includes and
# code:
# the release lane (build, tests, wheel, Python tests, fuzzing, whose clang
# build runs beside the wheel and the Python tests) here, and
# the sanitizer lane (AddressSanitizer, ThreadSanitizer) in the background,
# its output in build-lanes/sanitizers.log, printed when it ends. Each
# lane's tests leave cores idle that the other lane's compiler fills; the
# tests are written to hold under load.
set -euo pipefail
cd "$(dirname "$0")"

PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}

# The docs first: every path a comment, the README or docs/ names exists,
# the README lists every benchmark program, docs/CONTRIBUTING.md names
# every module, engine service and fuzz target, and the engine's files in
# docs/ARCHITECTURE.md are those of the tree. Its self-test first: a small
# tree whose guide misses one of each must fail.
"$PYTHON" tools/check_docs.py --self-test
"$PYTHON" tools/check_docs.py
# The module boundaries: a module includes only the modules its
# CMakeLists.txt names in DEPS, of lower layers, and nothing outside the
# engine reads the engine's cells (the rule is in the script's header). Its
# self-test first: a small tree that breaks each rule must fail.
"$PYTHON" tools/check_includes.py --self-test
"$PYTHON" tools/check_includes.py
# The rules of the code no compiler holds: every public member of
# OrvalinEngine is named outside the engine, and thread_local appears only
# in ThreadScope and the per-thread variables docs/ARCHITECTURE.md lists.
# Its self-test first: a small tree that breaks each rule must fail.
"$PYTHON" tools/check_code.py --self-test
"$PYTHON" tools/check_code.py

# The sanitizer lane: AddressSanitizer and UndefinedBehaviorSanitizer over
# every test, and ThreadSanitizer over the concurrency programs, built while
# the first tests run.
sanitizer_lane() {
  # -O1, the level the sanitizers' manuals advise: the randomized
  # differential tests of block-intents run some forty times faster than
  # at -O0, and frame pointers stay (-fno-omit-frame-pointer, in
  # CMakeLists.txt). Line tables only (-g1): reports still name each
  # frame's file and line, and the build takes a good part less time than
  # with full debug info. The libraries and the test programs compile in
  # batches of eight, and the test programs share one precompiled header.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DORVALIN_UNITY_TESTS=ON -DORVALIN_UNITY_LIBRARIES=ON -DORVALIN_PRECOMPILE_HEADERS=ON \
    -DORVALIN_SANITIZE=ON -DORVALIN_BUILD_MODULE=OFF -DORVALIN_BUILD_BENCH=OFF
  cmake --build build-asan -j "$JOBS"
  # The tests' run ends on a few long ones, with cores to spare: the
  # ThreadSanitizer build takes them meanwhile. Its output is printed after.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$JOBS" >build-lanes/asan-tests.log 2>&1 &
  local asan_tests=$! rc=0

  # ThreadSanitizer, in build-tsan: the task runtime, HTTP, bridge and engine
  # stress programs only (tools/tsan.sh says which and why).
  JOBS="$JOBS" tools/tsan.sh || rc=$?
  wait "$asan_tests" || rc=$?
  cat build-lanes/asan-tests.log
  return "$rc"
}

mkdir -p build-lanes
sanitizer_lane >build-lanes/sanitizers.log 2>&1 &
sanitizer_pid=$!
# A failure of the release lane stops the other one too, with every
# process it started.
kill_tree() {
  local child
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
fuzz_build_pid=""
stop_lanes() {
  kill_tree "$sanitizer_pid"
  if [ -n "$fuzz_build_pid" ]; then kill_tree "$fuzz_build_pid"; fi
}
trap stop_lanes EXIT

# Release, with the extension module: the pip install at the end builds in
# this same folder with the same flags, so it compiles nothing twice. The
# C++ tests run in the sanitizer lane; the release build compiles the
# module, the benchmarks and the programs labelled "release" (what the
# sanitizer builds cannot check: each public header alone, glibc's heap
# figures, the module's one exported name), and runs those. The Python tests below drive the release
# libraries through the module.
# No precompiled header here, unlike the sanitizer builds: the plain build
# is where a test file that misses an include of its own fails. The
# libraries and the test programs compile in batches of eight, as by
# default: named here for a build/ configured before that was the default.
release_options=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DORVALIN_BUILD_MODULE=ON -DORVALIN_UNITY_TESTS=ON
  -DORVALIN_UNITY_LIBRARIES=ON -DORVALIN_BUILD_TESTS=ON -DORVALIN_BUILD_BENCH=ON)
cmake -S . -B build "${release_options[@]}"
cmake --build build -j "$JOBS" --target _orvalin_sdk orvalin_benches orvalin_label_release
# The programs not built leave placeholder tests without the label.
ctest --test-dir build -L release --no-tests=error --output-on-failure -j "$JOBS"

# The fuzz targets (libFuzzer needs clang++-19), as fuzz/targets.txt lists
# them: one clang build of them all, in the background while the wheel,
# the bare-root check and the Python tests leave cores idle; they run at
# the end.
if command -v clang++-19 >/dev/null && dpkg-query -W -f='${Status}' libclang-rt-19-dev 2>/dev/null | grep -q "ok installed"; then
  mkdir -p build-fuzz
  JOBS="$JOBS" fuzz/run.sh --build >build-fuzz/build.log 2>&1 &
  fuzz_build_pid=$!
else
  echo "test: clang++-19 or libclang-rt-19-dev missing: fuzz targets skipped (./setup.sh installs them)"
fi

# The release wheel, repaired by auditwheel (a manylinux tag, libcurl
# inside it), from the release build above, then installed and run
# in a minimal Debian root with no compiler and no -dev package
# (tools/bare_root_check.sh; made once and cached outside the checkout). It
# prints "test: bare-root check skipped: <reason>" when the root cannot be
# made here (not root, no debootstrap, no mirror).
WHEEL_BUILD_DIR=build PYTHON="$PYTHON" tools/build_wheel.sh build-wheel/dist
PYTHON="$PYTHON" tools/bare_root_check.sh build-wheel/dist/orvalin_sdk-*.whl

"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation -C build-dir=build .
"$PYTHON" -m pytest -q
# The wheel and the install configure build/ as the package's own build
# does, tests and benchmarks off: configured once more as above, build/
# serves the one-test commands of the README ("Running one test").
cmake -S . -B build "${release_options[@]}" >/dev/null

# Each fuzz target replays its corpus and fuzzes for FUZZ_SECONDS (6 s by
# default, to keep the whole run short), JOBS targets at a time so that
# each has a core to itself as when they ran one after the other. The
# corpora also replay above as ctest tests under g++ and the sanitizers.
if [ -n "$fuzz_build_pid" ]; then
  rc=0
  wait "$fuzz_build_pid" || rc=$?
  fuzz_build_pid=""
  if [ "$rc" -eq 3 ]; then
    # The sources do not build with clang (the g++ builds above passed):
    # reported, not fatal, since the replay tests above still ran.
    tail -n 22 build-fuzz/build.log
    echo "test: WARNING: the fuzz targets do not build with clang++-19; fuzzing skipped"
  elif [ "$rc" -ne 0 ]; then
    cat build-fuzz/build.log
    exit 1
  else
    # The targets' processes, oldest first (a plain `wait` would wait for
    # the sanitizer lane too).
    fuzz_pids=()
    for t in $(grep -Eo '^[a-z_0-9]+' fuzz/targets.txt); do
      if [ "${#fuzz_pids[@]}" -ge "$JOBS" ]; then
        wait "${fuzz_pids[0]}"
        fuzz_pids=("${fuzz_pids[@]:1}")
      fi
      {
        rc=0
        fuzz/run.sh --built "$t" "${FUZZ_SECONDS:-6}" >"build-fuzz/$t.log" 2>&1 || rc=$?
        echo "$rc" >"build-fuzz/$t.rc"
      } &
      fuzz_pids+=($!)
    done
    for pid in "${fuzz_pids[@]}"; do wait "$pid"; done
    fuzz_failed=0
    for t in $(grep -Eo '^[a-z_0-9]+' fuzz/targets.txt); do
      if [ "$(cat "build-fuzz/$t.rc")" = 0 ]; then
        echo "fuzz $t: $(grep -E '^Done [0-9]+ runs' "build-fuzz/$t.log" | tail -n 1)"
      else
        tail -n 60 "build-fuzz/$t.log"
        echo "test: fuzz target $t failed (build-fuzz/$t.log)"
        fuzz_failed=1
      fi
    done
    [ "$fuzz_failed" -eq 0 ] || exit 1
  fi
fi

lane_rc=0
wait "$sanitizer_pid" || lane_rc=$?
trap - EXIT
if [ "$lane_rc" -eq 0 ]; then
  grep -E "^(100% tests passed|fuzz |test: )" build-lanes/sanitizers.log || true
  echo "test: sanitizer lane passed (build-lanes/sanitizers.log)"
else
  tail -n 120 build-lanes/sanitizers.log
  echo "test: sanitizer lane failed (build-lanes/sanitizers.log)"
  exit 1
fi
