#!/usr/bin/env bash
# Builds everything and runs every test, preset by preset (CMakePresets.json), warnings fatal:
# the default build (ci), the validator's battery on velloc and its pages in headless Chromium,
# ASan + UBSan (asan), the suites that run threads under ThreadSanitizer (tsan) and the real-time
# path under RealtimeSanitizer (rtsan); then installs the ci build into a scratch prefix, moves it,
# and from the moved copy runs the installed runner and validator and builds, validates and
# records the example modules; then short libFuzzer runs. Fails on the first failure and ends
# with the total count of tests run.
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

# What a module author gets: the ci build installed into a scratch prefix, which is then moved,
# so that everything below runs from where the install landed and nothing of the first prefix
# may be left in it. From the moved copy: the installed runner and validator start with no
# environment set; the example modules, copied out of the tree, are built from the install alone
# (hello with pkg-config and with the CMake package, from C11 and C++; tone with the CMake
# package's helpers), each passes the installed validator (JUnit written), and the tone is
# recorded and checked as a sine.
echo "== install, moved, and the example modules built from it"
cmake --install builds/ci --prefix "$scratch/first-prefix" >/dev/null
mv "$scratch/first-prefix" "$scratch/prefix"
prefix=$scratch/prefix
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' builds/ci/CMakeCache.txt)
for program in "$prefix"/bin/*; do
  if ! readelf -d "$program" | grep -q 'RUNPATH.*\[\$ORIGIN/'; then
    echo "check: $program has no \$ORIGIN-relative RUNPATH" >&2
    exit 1
  fi
done
if grep -rlF "$scratch/first-prefix" "$prefix"; then
  echo "check: the install names the prefix it was installed to (files above)" >&2
  exit 1
fi
real_prefix=$(realpath "$prefix")
# The installed validator on velloc, from the moved prefix, with no environment set.
env -u QUORVEL_MODULE_DIR -u LD_LIBRARY_PATH "$prefix/bin/quorvel-validate" --jobs "$jobs" \
  --junit "$scratch/validate-velloc.xml" velloc >"$log" 2>&1 || { cat "$log"; exit 1; }
n_checks=$("$prefix/bin/quorvel-validate" --list | wc -l)
grep -q "<testsuite name=\"quorvel-validate velloc\" tests=\"$n_checks\" failures=\"0\"" "$scratch/validate-velloc.xml" ||
  { echo "check: the installed validator wrote no passing JUnit report for velloc" >&2; exit 1; }
echo "installed quorvel-validate velloc: $(tail -n 1 "$log")"
total=$((total + 1))

cp -r examples/module-hello "$scratch/hello"
cp -r examples/module-tone "$scratch/tone"
(cd "$scratch/hello" && env PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" PKG_CONFIG_PATH= make)
for example in hello tone; do
  cmake -S "$scratch/$example" -B "$scratch/$example-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >/dev/null
  cmake --build "$scratch/$example-build"
done
# The modules' own install prefix decides where they land; the SDK's is where its runner finds
# them by name.
cmake --install "$scratch/hello-build" --prefix "$scratch/elsewhere" >/dev/null
test -f "$scratch/elsewhere/$libdir/quorvel-0.3/libquorvel-module-hello-c.so" ||
  { echo "check: cmake --install --prefix did not put the module under that prefix" >&2; exit 1; }
cmake --install "$scratch/hello-build" --prefix "$prefix" >/dev/null
cmake --install "$scratch/tone-build" --prefix "$prefix" >/dev/null
if grep -rlF "$PWD" "$scratch/hello" "$scratch/hello-build" "$scratch/tone" "$scratch/tone-build"; then
  echo "check: an example module's build saw the source tree $PWD (files above)" >&2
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
# Runs the installed validator on a module, JUnit written; every check must pass, none warn.
validate_example() {
  local name=$1
  shift
  if ! env -u QUORVEL_MODULE_DIR "$prefix/bin/quorvel-validate" --jobs "$jobs" \
       --junit "$scratch/validate-$name.xml" "$@" >"$log" 2>&1 ||
     ! grep -q 'failures="0"' "$scratch/validate-$name.xml" || ! grep -q ' 0 warn, 0 skip, 0 fail' "$log"; then
    cat "$log"
    echo "check: the installed quorvel-validate failed $name" >&2
    exit 1
  fi
  echo "$name: $(tail -n 1 "$log")"
  total=$((total + 1))
}
for lang in c cxx; do
  run_example "$scratch/hello/libquorvel-module-hello-$lang.so" "$scratch/hello/libquorvel-module-hello-$lang.so"
  run_example "hello-$lang" "$real_prefix/$libdir/quorvel-0.3/libquorvel-module-hello-$lang.so"
  validate_example "hello-$lang-make" "$scratch/hello/libquorvel-module-hello-$lang.so"
  validate_example "hello-$lang" "hello-$lang"
done
run_example tone "$real_prefix/$libdir/quorvel-0.3/libquorvel-module-tone.so"
validate_example tone tone
validate_example tone-f64-1ch tone audio.format=F64 audio.channels=1 tone.freq=3000
# The tone example's own CTest tests: the install's validator through quorvel_add_validate_test.
ctest --test-dir "$scratch/tone-build" -j "$jobs" --output-on-failure | tee "$log"
test -f "$scratch/tone-build/validate-quorvel-module-tone.xml"
total=$((total + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log")))
# The tone recorded in each of its formats, at a quantum that is no divisor of its period: the
# checker finds the frequency within 0.01 Hz and no seam at any block boundary.
for format in S16 S32 F32 F64; do
  "$prefix/bin/quorvel-run" --freewheel --cycles 300 --quantum 333 --record "$scratch/tone-$format.wav" \
    tone audio.format=$format audio.channels=3 tone.freq=997.5 tone.volume=0.8 >"$log" 2>&1 ||
    { cat "$log"; exit 1; }
  python3 "$scratch/tone/check-tone.py" "$scratch/tone-$format.wav" 997.5 0.8
  total=$((total + 1))
done
# The float recordings carry a fmt chunk that sound tools read without a warning.
if command -v soxi >/dev/null 2>&1; then
  for format in F32 F64; do
    if soxi "$scratch/tone-$format.wav" 2>&1 >/dev/null | grep .; then
      echo "check: soxi warns about the $format recording" >&2
      exit 1
    fi
  done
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
