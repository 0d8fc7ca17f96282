#!/usr/bin/env bash
# Runs the example host on every committed sample: bash scripts/run-samples.sh path/to/rixconv
# First it describes each sample, then it converts the JPEG samples to PNG and the PNG samples to
# JPEG in a temporary folder (never in samples/) and describes what it wrote. Exits non-zero when
# the host fails on any of it.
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

out=$(mktemp -d "${TMPDIR:-/tmp}/rixconv-samples.XXXXXX")
trap 'rm -rf "$out"' EXIT
converted=()
echo
echo "Converting the JPEG samples to PNG and the PNG samples to JPEG in $out:"
for f in "${files[@]}"; do
  name=$(basename "$f")
  case "$name" in
    *.jpg | *.jpeg) target="$out/${name%.*}.png" ;;
    *.png) target="$out/${name%.*}.jpg" ;;
    *) continue ;;
  esac
  "$host" -o "$target" "$f"
  converted+=("$target")
done
if [ ${#converted[@]} -gt 0 ]; then
  echo
  echo "What was written:"
  "$host" "${converted[@]}"
fi
