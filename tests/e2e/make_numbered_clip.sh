#!/usr/bin/env bash
# Makes an H.264 MP4 whose every frame carries its own number, for frame_probe: a dark picture,
# the number as text, and a row of 16 cells across the middle (48 px wide in a clip 1280 wide):
# cell k (k = 0..7) is white when bit k of the frame number is set, cell 8 + k when it is clear.
# Usage: make_numbered_clip.sh FILE [WIDTH HEIGHT SECONDS FPS]
set -euo pipefail
file="$1" w="${2:-1280}" h="${3:-800}" seconds="${4:-4}" fps="${5:-30}"
cell=$((w * 3 / 80))
x0=$(((w - 16 * cell) / 2))
y0=$((h / 2 - cell / 2))
filters="drawbox=x=$((x0 - 8)):y=$((y0 - 8)):w=$((16 * cell + 16)):h=$((cell + 16)):color=black:t=fill"
for k in 0 1 2 3 4 5 6 7; do
  filters+=",drawbox=x=$((x0 + k * cell)):y=$y0:w=$cell:h=$cell:color=white:t=fill:enable='eq(mod(floor(n/$((1 << k))),2),1)'"
  filters+=",drawbox=x=$((x0 + (8 + k) * cell)):y=$y0:w=$cell:h=$cell:color=white:t=fill:enable='eq(mod(floor(n/$((1 << k))),2),0)'"
done
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
if [[ -f "$font" ]]; then
  filters+=",drawtext=fontfile=$font:text='%{frame_num}':x=(w-tw)/2:y=h/2-$((cell * 3)):fontsize=$((cell * 2)):fontcolor=0xc8c8c8"
fi
ffmpeg -nostdin -v error -y -f lavfi -i "color=c=0x203040:s=${w}x${h}:r=${fps}:d=${seconds}" \
  -vf "$filters" -c:v libx264 -pix_fmt yuv420p -preset veryfast -g "$fps" -movflags +faststart "$file"
