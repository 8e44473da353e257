#!/usr/bin/env bash
# Builds everything and runs every test: the default build, the ASan + UBSan build, then short
# libFuzzer runs. Fails on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

for preset in default asan; do
  echo "== $preset build"
  cmake --preset "$preset" -DORU_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$jobs"
done

if command -v clang++ >/dev/null 2>&1; then
  echo "== fuzz smoke runs"
  cmake --preset fuzz -DORU_WERROR=ON >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  scripts/fuzz-smoke.sh builds/fuzz "${FUZZ_SECONDS:-20}"
else
  echo "== fuzz smoke runs skipped: no clang++" >&2
fi
