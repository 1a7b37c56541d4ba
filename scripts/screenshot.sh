#!/usr/bin/env bash
# Screenshots of the setup window on GTK and on Win32 (under Wine), taken on
# a private Xvfb display while the window view harness plays a download:
#   window-gtk.png, window-win32.png              during the download
#   window-gtk-ended.png, window-win32-ended.png  after the end (with --ended)
#   window-gtk-question.png, window-win32-question.png
#                                                 the question before a cancel
#   window-win32-minimised.png                    minimised, on the taskbar of
#                                                 a Wine desktop (with --question)
#
#   scripts/screenshot.sh [--ended] [--tool] [--question] [OUT_DIR]  (OUT_DIR: docs/)
#
# --question shoots the window harness only: the question that the close box
# brings up during the download (answered 否), and the minimised window.
#
# The window view harness plays a download with made-up paths. With --tool
# (the README's pictures) the real tool is shot instead, against the stand-in
# hub (sending slowly) and the stand-in runtime, for the user 张三: the model
# root is C:\Users\张三\AppData\Local\Parlavo\models under Wine and
# /home/张三/.local/share/Parlavo/models on Linux (as root; else this run's
# scratch folder). Programs come from build/bin and build-windows/bin, or from
# the directories in NATIVE_BIN and WINDOWS_BIN; a platform whose programs
# are missing is skipped. WINEPREFIX is used when set (scripts/wine-prefix.sh maps
# the Chinese fonts); otherwise a fresh prefix is made for this run.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
ended=0
use_tool=0
question=0
while [ $# -gt 0 ]; do
  case $1 in
    --ended) ended=1; shift ;;
    --tool) use_tool=1; shift ;;
    --question) question=1; shift ;;
    *) break ;;
  esac
done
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

# shoot_tool NAME BIN EXE_SUFFIX ROOT_ARG ROOT_DIR [RUNNER...]: the real tool,
# with the model root ROOT_ARG as the tool is given it and ROOT_DIR the same
# directory as this script sees it; the caller sets the tool's HOME and
# LOCALAPPDATA in TOOL_ENV. Paths of the stand-ins go through as_arg.
shoot_tool() {
  local name=$1 dir_bin=$2 suffix=$3 root_arg=$4 root_dir=$5
  shift 5
  # Large enough that the status line shows sizes and a speed of a plausible
  # kind, small enough for half a minute's download.
  local run=("$@") world=$work/world-$name size=$((640 * 1024 * 1024)) rate=24000000
  local downloads=${root_dir%/*}/downloads
  mkdir -p "$world"
  : >"$world/hub.out"
  "${run[@]}" "$dir_bin/model_hub_standin$suffix" --size "$size" --seed 3 --rate "$rate" \
    --port-file "$(as_arg "$world/hub.port")" --print-sha256 >"$world/hub.out" 2>&1 &
  local hub_pid=$!
  for _ in $(seq 300); do [ "$(tr -d '\r' <"$world/hub.out" | grep -c .)" -ge 2 ] && break; sleep 0.1; done
  local url sha port
  url=$(tr -d '\r' <"$world/hub.out" | sed -n 1p)
  sha=$(tr -d '\r' <"$world/hub.out" | sed -n 2p)
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  env "${TOOL_ENV[@]}" PARLAVO_TEST_OLLAMA_PORT="$port" \
    PARLAVO_TEST_MODEL_URL="$url" PARLAVO_TEST_MODEL_SHA256="$sha" PARLAVO_TEST_MODEL_SIZE="$size" \
    "${run[@]}" "$dir_bin/model_setup$suffix" "$(as_arg "$dir_bin/ollama_standin$suffix")" \
    --model-root "$root_arg" >"$world/tool.out" 2>&1 &
  app_pid=$!
  local window part
  window=$(timeout 60 xdotool search --sync --name '^Parlavo v' | head -n1)
  # A little more than a third of the file on disk, then a tick to show it.
  for _ in $(seq 600); do
    part=$(find "$downloads" -name '*.part' -size +$((size / 3 / 1024))k 2>/dev/null || true)
    [ -n "$part" ] && break
    sleep 0.1
  done
  sleep 0.5
  snap "$window" "$out/window-$name.png"
  for _ in $(seq 1200); do
    [ -d "$root_dir/manifests" ] && [ -z "$(find "$downloads" -name '*.part' 2>/dev/null || true)" ] && break
    sleep 0.1
  done
  # The test generation and the next tick.
  sleep 3
  [ "$ended" = 1 ] && snap "$window" "$out/window-$name-ended.png"
  xdotool mousemove --window "$window" 616 394 click 1
  wait "$app_pid" || true
  app_pid=
  kill "$hub_pid" 2>/dev/null || true
  wait "$hub_pid" 2>/dev/null || true
}

# shoot_question NAME COMMAND...: the harness mid-download, the close box,
# the question, shot; 否, and the harness is closed.
shoot_question() {
  local name=$1
  shift
  "$@" --stay --step-ms 200 --extra-lines 4 --title-percent >"$work/out" 2>"$work/err" &
  app_pid=$!
  local window
  window=$(timeout 60 xdotool search --sync --name '^Parlavo v' | head -n1)
  sleep 3
  python3 "$repo/tests/window/send_close_request.py" "$window"
  timeout 20 xdotool search --sync --onlyvisible --name '^取消模型准备$' >/dev/null
  sleep 3
  # The main window's rectangle, the question inside it.
  snap "$window" "$out/window-$name-question.png"
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}

# The harness on a Wine desktop with its taskbar, minimised by a click on its
# minimise box: the taskbar button still tells how far the download is.
shoot_minimised() {
  local desktop=$work/desktop.reg
  printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
    '[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops\shot]' '"EnableShell"=dword:00000001' >"$desktop"
  wine regedit "$desktop" >/dev/null 2>&1
  wine explorer /desktop=shot,1024x768 "$windows_bin/window_view_harness.exe" --stay --step-ms 150 --title-percent \
    --extra-lines 4 >"$work/out" 2>"$work/err" &
  app_pid=$!
  sleep 10
  # The window is centred in the work area above the taskbar; its minimise
  # box is the first of the three at the right of its title bar.
  xdotool mousemove 807 157
  sleep 0.3
  xdotool click 1
  sleep 2
  import -window root -crop 1024x200+0+568 +repage "$out/window-win32-minimised.png"
  echo "wrote $out/window-win32-minimised.png"
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
  wineserver -k 2>/dev/null || true
}

has_tool() {
  local program
  for program in model_setup ollama_standin model_hub_standin; do [ -f "$1/$program$2" ] || return 1; done
}

if [ "$question" = 1 ]; then
  [ -x "$native_bin/window_view_harness" ] && shoot_question gtk "$native_bin/window_view_harness"
  if [ -f "$windows_bin/window_view_harness.exe" ]; then
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    if [ -z "${WINEPREFIX:-}" ]; then
      own_prefix=$work/wineprefix
      export WINEPREFIX=$own_prefix
      bash "$repo/scripts/wine-prefix.sh" "$WINEPREFIX"
    fi
    shoot_question win32 wine "$windows_bin/window_view_harness.exe"
    [ -n "$own_prefix" ] && shoot_minimised
  fi
  exit 0
fi
if [ "$use_tool" = 1 ] && has_tool "$native_bin" ""; then
  as_arg() { printf '%s' "$1"; }
  # The user 张三's own folders: /home/张三 is a folder of this run, laid over
  # /home in a mount namespace of the tool's own (as root); otherwise the
  # run's scratch folders show.
  people=$work/home
  mkdir -p "$people/张三" "$work/tmp"
  if [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
    user_home=/home/张三
    runner=(unshare -m --propagation private sh -c 'mount --bind "$0" /home && exec "$@"' "$people")
  else
    user_home=$people/张三
    runner=()
  fi
  TOOL_ENV=(HOME="$user_home" TMPDIR="$work/tmp")
  shoot_tool gtk "$native_bin" "" "$user_home/.local/share/Parlavo/models" \
    "$people/张三/.local/share/Parlavo/models" "${runner[@]}"
elif [ -x "$native_bin/window_view_harness" ]; then
  shoot gtk "$native_bin/window_view_harness"
else
  echo "skipped GTK: no $native_bin/window_view_harness"
fi
if { [ "$use_tool" = 1 ] && has_tool "$windows_bin" .exe; } || [ -f "$windows_bin/window_view_harness.exe" ]; then
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ -z "${WINEPREFIX:-}" ]; then
    own_prefix=$work/wineprefix
    export WINEPREFIX=$own_prefix
    bash "$repo/scripts/wine-prefix.sh" "$WINEPREFIX"
  fi
  if [ "$use_tool" = 1 ] && has_tool "$windows_bin" .exe; then
    as_arg() { winepath -w "$1" 2>/dev/null; }
    # The user 张三's own folders in the prefix, made afresh: a store left by
    # an earlier run would show an installed model instead of a download.
    local_app='C:\Users\张三\AppData\Local'
    user_dir=$(winepath -u 'C:\Users\张三' 2>/dev/null)
    rm -rf "$user_dir"
    TOOL_ENV=(LOCALAPPDATA="$local_app")
    shoot_tool win32 "$windows_bin" .exe "$local_app\Parlavo\models" "$user_dir/AppData/Local/Parlavo/models" wine
    rm -rf "$user_dir"
  else
    shoot win32 wine "$windows_bin/window_view_harness.exe"
  fi
else
  echo "skipped Win32: no $windows_bin/window_view_harness.exe"
fi
