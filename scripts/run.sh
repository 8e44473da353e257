#!/usr/bin/env bash
# The main job: builds the host, the runner and the velloc module, then loads velloc into the
# stand-in host with its defaults (or the module arguments given here) and runs it for 2 s.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target quorvel-run quorvel-module-velloc >/dev/null
exec builds/default/src/tools/quorvel-run velloc "$@"
