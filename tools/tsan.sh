#!/usr/bin/env bash
# Builds the HTTP transport, task runtime and engine tests with
# ThreadSanitizer in build-tsan and runs them. Exits non-zero when a test
# fails or a data race is reported.
#
#   tools/tsan.sh             # JOBS=4 by default
#   JOBS=8 tools/tsan.sh
#   TSAN_OPTIONS=verbosity=1 tools/tsan.sh   # extra options are appended
#
# Only libraries built without instrumentation are suppressed (tsan.supp).
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-4}
BUILD=build-tsan

# Optimised with line information: races are the same at -O2, and the runs
# are several times faster than at -O0.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALIN_SANITIZE=thread \
  -DORVALIN_BUILD_MODULE=OFF -DORVALIN_BUILD_BENCH=OFF
cmake --build "$BUILD" -j "$JOBS" --target orvalin_http_tests orvalin_async_tests orvalin_orvalin_engine_tests

export TSAN_OPTIONS="suppressions=$PWD/tools/tsan.supp halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Each test directory holds the tests of one program only.
status=0
for dir in runtime/http runtime/async runtime/orvalin-engine; do
  ctest --test-dir "$BUILD/$dir" --output-on-failure -j "$JOBS" || status=1
done
exit "$status"
