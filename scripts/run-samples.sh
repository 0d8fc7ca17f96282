#!/usr/bin/env bash
# Runs the example host on every committed sample: bash scripts/run-samples.sh path/to/rixconv
set -euo pipefail
host=${1:?usage: run-samples.sh path/to/rixconv}
top=$(cd "$(dirname "$0")/.." && pwd)
files=()
for f in "$top"/samples/*; do
  case "$f" in *.md) continue ;; esac
  [ -f "$f" ] && files+=("$f")
done
if [ ${#files[@]} -eq 0 ]; then
  echo "no samples"
  exit 0
fi
"$host" "${files[@]}"
