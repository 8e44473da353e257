#!/usr/bin/env bash
# Builds everything and runs every test, preset by preset (CMakePresets.json), warnings fatal:
# the default build (ci), ASan + UBSan (asan), the suites that run threads under ThreadSanitizer
# (tsan) and the real-time path under RealtimeSanitizer (rtsan); then installs the ci build into
# a scratch prefix and builds and loads an example module from that prefix alone; then short
# libFuzzer runs. Fails on the first failure and ends with the total count of tests run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)
log=$(mktemp)
scratch=$(mktemp -d)
trap 'rm -rf "$log" "$scratch"' EXIT
total=0

# Runs ctest with the given arguments and adds the number of tests it ran to total.
run_ctest() {
  ctest "$@" | tee "$log"
  local n
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  total=$((total + ${n:-0}))
}

# Configures, builds and tests one preset.
run_preset() {
  local preset=$1
  echo "== $preset build"
  cmake --preset "$preset" -DORU_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  run_ctest --preset "$preset" -j "$jobs"
}

run_preset ci

# The validator's whole battery on velloc, as a module author would run it on theirs; the JUnit
# report and the HTML page stay in the build folder for a CI system to read.
echo "== quorvel-validate velloc"
validate=builds/ci/src/tools/quorvel-validate
"$validate" --jobs "$jobs" --junit builds/ci/validate-velloc.xml --html builds/ci/validate-velloc.html velloc
total=$((total + 1))

# The pages a reader opens, in a real browser: velloc's and a failing test module's. The DOM must
# hold every check row and the plots, and a 1280x900 screenshot must show the page, with the
# failing row in view (scripts/browser-check.py). Chromium is installed for this step alone. The
# failing module's tall screenshot (its rows and the failing check's plots) is the one
# docs/validator-report.png is a copy of.
echo "== the validator's pages in headless Chromium"
status=0
"$validate" --jobs "$jobs" --seed 1 --html builds/ci/validate-broken-rt-alloc.html broken-rt-alloc >"$log" ||
  status=$?
if [ "$status" -ne 1 ]; then
  cat "$log"
  echo "check: quorvel-validate on broken-rt-alloc ended with $status, not 1 (a check failed)" >&2
  exit 1
fi
if scripts/setup-browser.sh; then
  checks=$("$validate" --list | wc -l)
  python3 scripts/browser-check.py builds/ci/validate-velloc.html --checks "$checks" \
    --screenshot builds/ci/validator-report-velloc.png
  python3 scripts/browser-check.py builds/ci/validate-broken-rt-alloc.html --checks "$checks" \
    --fail process.realtime --screenshot builds/ci/validator-report.png \
    --tall-screenshot builds/ci/validator-report-tall.png
  total=$((total + 2))
else
  echo "== browser step SKIPPED: chromium is missing and scripts/setup-browser.sh could not install it" >&2
fi

run_preset asan

# ThreadSanitizer and RealtimeSanitizer take clang-22: the host's, the modules' and the runner's
# threads under the one, the host's cycle (nonblocking there: anything that allocates, locks or
# blocks on the real-time thread, the module's process path included, aborts) under the other.
if command -v clang++-22 >/dev/null 2>&1; then
  run_preset tsan
  run_preset rtsan
else
  echo "== tsan and rtsan skipped: no clang++-22 (scripts/setup.sh installs clang-22 and libclang-rt-22-dev)" >&2
fi

# What a module author gets: the ci build installed into a scratch prefix, and the example
# module copied out of the tree and built from that prefix alone, with pkg-config (make) and
# with the CMake package, each from C11 and C++; the installed runner loads each.
echo "== install and an example module built from it"
prefix=$scratch/prefix
cmake --install builds/ci --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' builds/ci/CMakeCache.txt)
cp -r examples/module-hello "$scratch/hello"
(cd "$scratch/hello" && env PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" PKG_CONFIG_PATH= make)
cmake -S "$scratch/hello" -B "$scratch/hello-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$scratch/hello-build"
cmake --install "$scratch/hello-build" >/dev/null
if grep -rlF "$PWD" "$scratch/hello" "$scratch/hello-build"; then
  echo "check: the example module's build saw the source tree $PWD (files above)" >&2
  exit 1
fi
# Runs the installed runner on a module (a path, or a name from the install's module folder) and
# checks its exit status and the file it loaded.
run_example() {
  local module=$1 file=$2
  if ! env -u QUORVEL_MODULE_DIR "$prefix/bin/quorvel-run" --cycles 3 "$module" >"$log" 2>&1 ||
     ! grep -qF "module:      $module ($file)" "$log"; then
    cat "$log"
    echo "check: the installed quorvel-run did not run $module from $file" >&2
    exit 1
  fi
  echo "$module: clean run"
  total=$((total + 1))
}
real_prefix=$(realpath "$prefix")
for lang in c cxx; do
  run_example "$scratch/hello/libquorvel-module-hello-$lang.so" "$scratch/hello/libquorvel-module-hello-$lang.so"
  run_example "hello-$lang" "$real_prefix/$libdir/quorvel-0.3/libquorvel-module-hello-$lang.so"
done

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
