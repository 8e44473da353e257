#!/usr/bin/env bash
# The main job: builds the tools and shows the raw audio description that the module's defaults
# give, completed with any audio properties passed as arguments.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target oru-audio-info >/dev/null
exec builds/default/src/tools/oru-audio-info "$@"
