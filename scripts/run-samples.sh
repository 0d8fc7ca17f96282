#!/usr/bin/env bash
# Runs the example host on every committed sample: bash scripts/run-samples.sh path/to/rixconv [OUT]
# First it describes each sample, then it converts the JPEG samples to PNG and to a JPEG-compressed
# TIFF, the PNG samples to JPEG and to an LZW TIFF, and every page of each TIFF sample to numbered PNG
# files and into one multi-page TIFF, into the folder OUT (created when needed, never samples/), and
# describes what it wrote; the converted files stay there. Without OUT they go to a temporary folder that is removed at the end.
# Exits non-zero when the host fails on any of it.
set -euo pipefail
host=${1:?usage: run-samples.sh path/to/rixconv [OUTPUT_FOLDER]}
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

if [ -n "${2:-}" ]; then
  mkdir -p "$2"
  out=$(cd "$2" && pwd)
  case "$out/" in "$top/samples/"*) echo "run-samples.sh: the output folder must not be samples/" >&2; exit 2 ;; esac
else
  out=$(mktemp -d "${TMPDIR:-/tmp}/rixconv-samples.XXXXXX")
  trap 'rm -rf "$out"' EXIT
fi
converted=()
echo
echo "Converting the samples in $out:"
for f in "${files[@]}"; do
  name=$(basename "$f")
  base="$out/${name%.*}"
  case "$name" in
    *.jpg | *.jpeg)
      "$host" -o "$base.png" "$f"
      "$host" -c jpeg -o "$base-jpeg.tif" "$f"
      converted+=("$base.png" "$base-jpeg.tif") ;;
    *.png)
      "$host" -o "$base.jpg" "$f"
      "$host" -c lzw -o "$base-lzw.tif" "$f"
      converted+=("$base.jpg" "$base-lzw.tif") ;;
    *.tif | *.tiff)
      # Every page: numbered PNG files, and one multi-page TIFF in the writer's default compressions.
      "$host" --all-pages -o "$base.png" "$f"
      "$host" --all-pages -o "$base-copy.tif" "$f"
      for p in "$base".png "$base"-[0-9]*.png; do [ -f "$p" ] && converted+=("$p"); done
      converted+=("$base-copy.tif") ;;
  esac
done
if [ ${#converted[@]} -gt 0 ]; then
  echo
  echo "What was written:"
  "$host" "${converted[@]}"
  if [ -n "${2:-}" ]; then
    echo
    echo "The converted files are in $out"
  fi
fi
