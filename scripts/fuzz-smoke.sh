#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time from its seed corpus.
# Usage: fuzz-smoke.sh BUILD_DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build dir}
seconds=${2:-20}

shopt -s nullglob
targets=("$build"/fuzz/*_fuzzer)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz-smoke: no fuzz targets in $build/fuzz" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t" _fuzzer)
  mkdir -p "$work/$name"
  seeds=fuzz/corpus/${name%_sse2} # a variant build shares the corpus of its target
  echo "-- $name (${seconds}s)"
  if "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$work/$name/" "$work/$name" "$seeds" >"$work/$name.log" 2>&1; then
    passed=$((passed + 1))
    grep -E '^#[0-9]+ *DONE' "$work/$name.log" || tail -n 1 "$work/$name.log"
  else
    failed=$((failed + 1))
    tail -n 60 "$work/$name.log"
    for a in "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-*; do
      echo "artifact $(basename "$a"):"; od -A d -t x1 "$a" | head -n 20
    done
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
