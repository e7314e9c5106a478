#!/usr/bin/env bash
# Builds the test programs whose subject is concurrency with ThreadSanitizer
# in build-tsan and runs them; ./test.sh runs it after the AddressSanitizer
# stage. Exits non-zero when a test fails or a data race is reported.
#
#   tools/tsan.sh             # JOBS=4 by default
#   JOBS=8 tools/tsan.sh
#   TSAN_OPTIONS=verbosity=1 tools/tsan.sh   # extra options are appended
#
# The programs are those registered with `LABELS concurrency`
# (cmake/orvalin.cmake): the task runtime (runtime/async), the HTTP client
# and its I/O loops (runtime/http), the engine bridge (runtime/bridge)
# and the engine's stress and cancellation tests (the program "stress" of
# runtime/engine/CMakeLists.txt). The target orvalin_label_concurrency builds just
# them and the libraries they link.
#
# Only libraries built without instrumentation are suppressed (tsan.supp).
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-4}
BUILD=build-tsan

# -O1 with line tables only (-g1): a third less compile time than -O2 -g,
# and reports still name the file and line of each access. Assertions stay
# on (no NDEBUG), the libraries compile in batches of eight and the test
# programs share one precompiled header, as in the AddressSanitizer build.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DORVALIN_UNITY_TESTS=ON -DORVALIN_UNITY_LIBRARIES=ON -DORVALIN_PRECOMPILE_HEADERS=ON \
  -DORVALIN_SANITIZE=thread -DORVALIN_BUILD_MODULE=OFF -DORVALIN_BUILD_BENCH=OFF
cmake --build "$BUILD" -j "$JOBS" --target orvalin_label_concurrency

export TSAN_OPTIONS="suppressions=$PWD/tools/tsan.supp halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# The other programs of the build folder are not built: their placeholder
# tests carry no label, so -L leaves them out; --no-tests=error catches a
# selection that came out empty.
ctest --test-dir "$BUILD" -L concurrency --no-tests=error --output-on-failure -j "$JOBS"
