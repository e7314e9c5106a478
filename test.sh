#!/usr/bin/env bash
# Builds everything, runs the C++ tests (plain and under AddressSanitizer and
# UndefinedBehaviorSanitizer), reinstalls the Python package from this tree
# and runs the Python tests. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"

PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B build -G Ninja -DORVALIN_BUILD_MODULE=OFF
cmake --build build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVALIN_SANITIZE=ON \
  -DORVALIN_BUILD_MODULE=OFF -DORVALIN_BUILD_BENCH=OFF
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS"

"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$PYTHON" -m pytest -q
