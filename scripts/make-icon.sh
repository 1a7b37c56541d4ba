#!/usr/bin/env bash
# Draws the application icon, setup/model_setup.ico: a blue rounded square
# with a white "译" (Noto Sans CJK SC Bold, fonts-noto-cjk), at the sizes the
# Windows shell asks for (16, 20, 24, 32, 40, 48, 64, 256). The icon is
# committed; run this after changing the design and commit the result. The
# PNG members carry no time stamp, so two runs give the same bytes.
#
#   bash scripts/make-icon.sh [OUT_FILE]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$repo/setup/model_setup.ico}
font=$(fc-match -f '%{file}' 'Noto Sans CJK SC:style=Bold')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One master at 256 px, scaled down for each size.
convert -size 256x256 xc:none \
  -fill '#1f6fd1' -draw 'roundrectangle 8,8 247,247 44,44' \
  -fill '#ffffff' -font "$font" -pointsize 168 -gravity center -annotate +0+6 '译' \
  -define png:exclude-chunks=date,time +set date:create +set date:modify "$work/master.png"
members=()
for size in 16 20 24 32 40 48 64 256; do
  convert "$work/master.png" -resize "${size}x${size}" -strip -depth 8 \
    -define png:exclude-chunks=date,time +set date:create +set date:modify "$work/icon-$size.png"
  members+=("$work/icon-$size.png")
done
convert "${members[@]}" -define png:exclude-chunks=date,time +set date:create +set date:modify "$out"
echo "wrote $out"
