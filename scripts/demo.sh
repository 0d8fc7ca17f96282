#!/usr/bin/env bash
# Installs what the build needs, builds quietly (the build log is shown only when the build fails),
# and runs the example host on the committed samples. The converted files stay in
# build/demo-output for the user to open.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
mkdir -p build
log=build/demo-build.log
echo "Building in build/ (log in $log) ..."
if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIX_TESTS=OFF &&
       cmake --build build; } >"$log" 2>&1; then
  cat "$log"
  echo "The build failed; its log is above and in $log."
  exit 1
fi
if [ -x build/bin/rixconv ] && [ -n "$(ls samples 2>/dev/null)" ]; then
  bash scripts/run-samples.sh build/bin/rixconv build/demo-output
else
  echo "Built; the example host and its samples are not there yet."
fi
