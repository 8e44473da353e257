#!/usr/bin/env bash
# Installs Debian's Chromium for check.sh's browser step (the validator's HTML page opened in a
# real browser), and only for it: nothing else in the project needs a browser. Quick when it is
# present; exits non-zero when it cannot be installed, and the step is then skipped.
set -euo pipefail

if command -v chromium >/dev/null 2>&1; then
  exit 0
fi
echo "setup-browser: installing chromium" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "setup-browser: not root and no sudo" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends chromium
command -v chromium >/dev/null 2>&1
