#!/usr/bin/env bash
# Screenshots of the setup window on GTK and on Win32 (under Wine), taken on
# a private Xvfb display while the window view harness plays a download:
#   window-gtk.png, window-win32.png              during the download
#   window-gtk-ended.png, window-win32-ended.png  after the end (with --ended)
#
#   scripts/screenshot.sh [--ended] [OUT_DIR]     (OUT_DIR defaults to docs/)
#
# The harness is taken from build/bin and build-windows/bin, or from the
# directories in NATIVE_BIN and WINDOWS_BIN; a platform whose harness is
# missing is skipped. WINEPREFIX is used when set (scripts/wine-prefix.sh maps
# the Chinese fonts); otherwise a fresh prefix is made for this run.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
ended=0
if [ "${1:-}" = --ended ]; then ended=1; shift; fi
out=${1:-$repo/docs}
mkdir -p "$out"
out=$(cd "$out" && pwd)
native_bin=${NATIVE_BIN:-$repo/build/bin}
windows_bin=${WINDOWS_BIN:-$repo/build-windows/bin}

work=$(mktemp -d)
xvfb_pid=
app_pid=
own_prefix=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  # Only a prefix of our own: a shared one may run other programs.
  [ -n "$own_prefix" ] && { wineserver -k 2>/dev/null || true; }
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display")

# Crops the root window to the window's own rectangle.
snap() {
  local window=$1 file=$2 info x y w h
  info=$(xwininfo -id "$window")
  x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  w=$(sed -n 's/.*Width: *//p' <<<"$info")
  h=$(sed -n 's/.*Height: *//p' <<<"$info")
  import -window root -crop "${w}x${h}+${x}+${y}" +repage "$file"
  echo "wrote $file"
}

printed() { tr -d '\r' <"$work/out"; }

# shoot NAME COMMAND...: one run of the harness, shot mid-download and at the end.
shoot() {
  local name=$1
  shift
  "$@" --steps 60 --step-ms 120 --extra-lines 4 >"$work/out" 2>"$work/err" &
  app_pid=$!
  local window
  window=$(timeout 60 xdotool search --sync --name '^Parlavo v' | head -n1)
  # About a third of the way through the download.
  sleep 3
  snap "$window" "$out/window-$name.png"
  for _ in $(seq 300); do printed | grep -qx 'event finished 0' && break; sleep 0.1; done
  sleep 0.5
  [ "$ended" = 1 ] && snap "$window" "$out/window-$name-ended.png"
  xdotool mousemove --window "$window" 616 394 click 1
  wait "$app_pid" || true
  app_pid=
}

if [ -x "$native_bin/window_view_harness" ]; then
  shoot gtk "$native_bin/window_view_harness"
else
  echo "skipped GTK: no $native_bin/window_view_harness"
fi
if [ -f "$windows_bin/window_view_harness.exe" ]; then
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ -z "${WINEPREFIX:-}" ]; then
    own_prefix=$work/wineprefix
    export WINEPREFIX=$own_prefix
    bash "$repo/scripts/wine-prefix.sh" "$WINEPREFIX"
  fi
  shoot win32 wine "$windows_bin/window_view_harness.exe"
else
  echo "skipped Win32: no $windows_bin/window_view_harness.exe"
fi
