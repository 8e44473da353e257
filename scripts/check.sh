#!/usr/bin/env bash
# Builds everything and runs every test: the default build, the ASan + UBSan build, the
# real-time path under RealtimeSanitizer, then short libFuzzer runs. Fails on the first failure
# and ends with the total count of tests run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
total=0

# Runs ctest with the given arguments and adds the number of tests it ran to total.
run_ctest() {
  ctest "$@" | tee "$log"
  local n
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  total=$((total + ${n:-0}))
}

for preset in default asan; do
  echo "== $preset build"
  cmake --preset "$preset" -DORU_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  run_ctest --preset "$preset" -j "$jobs"
done

# RealtimeSanitizer: the host's cycle function is nonblocking there, so anything that allocates,
# locks or blocks on the real-time thread (the module's process path included) aborts the run.
# Only what that run needs is built: the host, the modules it loads and one test program.
if command -v clang++-22 >/dev/null 2>&1; then
  echo "== rtsan build"
  cmake -S . -B builds/rtsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-22 -DCMAKE_CXX_COMPILER=clang++-22 \
    -DCMAKE_C_FLAGS="-fsanitize=realtime" -DCMAKE_CXX_FLAGS="-fsanitize=realtime" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=realtime" \
    -DORU_BUILD_TESTS=ON -DORU_BUILD_BENCH=OFF -DORU_WERROR=ON >/dev/null
  cmake --build builds/rtsan -j "$jobs" --target quorvel-0.3 quorvel-module-velloc quorvel-module-test velloc_rt_test
  echo "== rtsan tests"
  run_ctest --test-dir builds/rtsan -R '^velloc_rt' --output-on-failure --no-tests=error
else
  echo "== rtsan step skipped: no clang++-22 (scripts/setup.sh installs clang-22 and libclang-rt-22-dev)" >&2
fi

if command -v clang++ >/dev/null 2>&1; then
  echo "== fuzz smoke runs"
  cmake --preset fuzz -DORU_WERROR=ON >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  scripts/fuzz-smoke.sh builds/fuzz "${FUZZ_SECONDS:-20}" | tee "$log"
  n=$(sed -n 's/^fuzz: \([0-9]*\) passed.*/\1/p' "$log" | tail -n 1)
  total=$((total + ${n:-0}))
else
  echo "== fuzz smoke runs skipped: no clang++" >&2
fi

echo "check: $total passed, 0 failed"

