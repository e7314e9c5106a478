#!/usr/bin/env bash
# Checks the source distribution: builds it, checks what it holds (the
# Python package with its typed stub and the sources of the extension
# module; no tests, benchmarks, fuzz targets or developer tools), then
# installs it with pip into a fresh venv without the system's site packages,
# as a machine with the build dependencies (./setup.sh's Debian packages)
# would, and runs examples/quickstart.py with it against the local provider.
# The install builds the module from scratch, so it is not a stage of
# ./test.sh: run it after a change to pyproject.toml or to what the build
# reads.
#
#     tools/sdist_check.sh [OUT_DIR]        # default: dist/
#
# pip builds in an isolated environment: it fetches scikit-build-core (and
# CMake, when the machine's is older than pyproject.toml asks) from the
# package index. Environment: PYTHON (default python3), with the build
# package installed; CMAKE_BUILD_PARALLEL_LEVEL and CMAKE_ARGS pass to the
# build.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
out=${1:-dist}
mkdir -p "$out"
rm -f "$out"/orvalin_sdk-*.tar.gz
"$PYTHON" -m build --sdist --outdir "$out" .
sdists=("$out"/orvalin_sdk-*.tar.gz)
sdist=${sdists[0]}
echo "sdist_check: $sdist ($(du -k "$sdist" | cut -f1) KiB)"

"$PYTHON" - "$sdist" <<'EOF'
import sys
import tarfile

with tarfile.open(sys.argv[1]) as tar:
    names = [n.split("/", 1)[1] for n in tar.getnames() if "/" in n]
required = ["pyproject.toml", "README.md", "CMakeLists.txt", "src/CMakeLists.txt", "src/module.cc",
            "runtime/CMakeLists.txt", "runtime/bridge/bridge.cc", "cmake/orvalin.cmake",
            "python/orvalin_sdk/__init__.py", "python/orvalin_sdk/_orvalin_sdk.pyi",
            "python/orvalin_sdk/py.typed", "examples/quickstart.py", "PKG-INFO"]
problems = ["missing: " + n for n in required if n not in names]
excluded = ("tests/", "bench/", "fuzz/", "tools/", ".ci/", "build", "test.sh")
problems += ["should be left out: " + n for n in names
             if n.startswith(excluded) or "/tests/" in n]
with tarfile.open(sys.argv[1]) as tar:
    info = next(m for m in tar.getmembers() if m.name.endswith("/PKG-INFO"))
    metadata = tar.extractfile(info).read().decode()
for field in ("Summary: ", "Requires-Python: >=3.10", "Classifier: Operating System :: POSIX :: Linux",
              "Description-Content-Type: text/markdown", "# orvalin_sdk native core"):
    if field not in metadata:
        problems.append("PKG-INFO lacks " + field)
for p in problems:
    print("sdist_check: " + p)
sys.exit(1 if problems else 0)
EOF

venv=$(mktemp -d)
trap 'rm -rf "$venv"' EXIT
"$PYTHON" -m venv "$venv"
"$venv/bin/pip" install -q --disable-pip-version-check "$sdist"
# From outside the tree, so the import can only find the installed package.
(cd "$venv" && "$venv/bin/python" "$OLDPWD/examples/quickstart.py")
echo "sdist_check: passed"
