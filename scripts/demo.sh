#!/usr/bin/env bash
# Installs what the build needs, builds, and runs the example host on the committed samples.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIX_TESTS=OFF >/dev/null
cmake --build build
if [ -x build/bin/rixconv ] && [ -n "$(ls samples 2>/dev/null)" ]; then
  bash scripts/run-samples.sh build/bin/rixconv
else
  echo "Built; the example host and its samples are not there yet."
fi
