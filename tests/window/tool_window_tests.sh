#!/usr/bin/env bash
# Window tests of the real model_setup program with its window, against the
# stand-in model hub and the stand-in Ollama runtime, on a private Xvfb
# display: the title and the fixed size, 取消 during a slow download and then
# 关闭 (status 1, the unfinished download kept), the close box before the end
# (acts as Cancel, the window stays), 关闭 after a ready preparation
# (status 0), and on Linux the display going away mid-run (status 2).
#
#   tool_window_tests.sh native BIN_DIR   # BIN_DIR/model_setup, stand-ins
#   tool_window_tests.sh wine BIN_DIR     # BIN_DIR/*.exe under Wine
#
# The end of the preparation is seen as a person sees it: the button shows
# 关闭. What 关闭 looks like is taken from window_view_harness, which draws
# the same view.
set -uo pipefail

platform=${1:?usage: tool_window_tests.sh native|wine BIN_DIR}
bin=${2:?usage: tool_window_tests.sh native|wine BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=tests/window/window_session.sh
. "$here/window_session.sh"
# shellcheck source=tests/store_names/store_names.sh
. "$repo/tests/store_names/store_names.sh"
model_size=$((8 * 1024 * 1024))

work=$(mktemp -d)
app_pid=
hub_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null
  end_session
  # The prefix's server, ended by end_session, may still save its registry
  # into the prefix after the first removal; the folder goes only once it has.
  for _ in $(seq 50); do
    rm -rf "$work" 2>/dev/null
    [ -e "$work" ] || break
    sleep 0.1
  done
}
trap cleanup EXIT

case $platform in
  native)
    run=()
    exe=""
    as_arg() { printf '%s' "$1"; }
    ;;
  wine)
    run=(wine)
    exe=.exe
    use_wine_prefix "$work/wineprefix"
    as_arg() { winepath -w "$1" 2>/dev/null; }
    ;;
  *) echo "unknown platform: $platform" >&2; exit 2 ;;
esac
for program in model_setup ollama_standin model_hub_standin window_view_harness store_names; do
  if [ ! -f "$bin/$program$exe" ]; then
    echo "tool window tests skipped: no $bin/$program$exe"
    exit 0
  fi
done

start_display
title=$(tool_window_title)
read_store_names "${run[@]}" "$bin/store_names$exe" || { echo "FAIL: no store names from $bin/store_names$exe"; exit 1; }

failures=0
total=0
fail() { echo "    FAIL: $*"; case_ok=0; }

window_id() { wait_for_window '^Parlavo v' 60; }
button_pixels() { import -window "$1" -crop 100x44+566+372 +repage rgb:- 2>/dev/null | md5sum; }
click() {
  xdotool mousemove --window "$1" "$button_x" "$button_y" click 1
  # Away from the button again, so that it is drawn without hover.
  xdotool mousemove 1000 760
}
# Waits (at most 60 s) until the button looks like the reference 关闭.
wait_for_close_button() {
  for _ in $(seq 600); do
    [ "$(button_pixels "$1")" = "$close_button" ] && return 0
    sleep 0.1
  done
  return 1
}
# The question before a cancel: waits for it (at most 10 s) and answers it.
# Under Wine, on a display without a window manager, a new dialog takes input
# only after a few seconds, and keys only now and then: its buttons are
# clicked, at its bottom right, 否 last, until it goes. GTK takes keys: Enter
# for the default 否, the button before it for 是.
answer_question() {
  local question WIDTH HEIGHT X Y SCREEN WINDOW from_right=40
  question=$(wait_for_window '^取消模型准备$' 10 --onlyvisible)
  [ -n "$question" ] || { fail "no question before the cancel"; return 1; }
  if [ "$platform" = wine ]; then
    [ "$1" = yes ] && from_right=123
    for _ in $(seq 10); do
      # Read again each time: the dialog lays itself out after it shows.
      eval "$(xdotool getwindowgeometry --shell "$question" 2>/dev/null)"
      xdotool mousemove $((X + WIDTH - from_right)) $((Y + HEIGHT - 22))
      sleep 0.3
      xdotool click 1
      sleep 0.7
      window_shown '^取消模型准备$' --onlyvisible || break
    done
    xdotool mousemove 1000 760
  else
    xdotool windowfocus --sync "$question"
    sleep 0.2
    if [ "$1" = yes ]; then xdotool key shift+Tab space; else xdotool key Return; fi
    sleep 0.5
  fi
  ! window_shown '^取消模型准备$' --onlyvisible || { fail "the question stayed"; return 1; }
}
wait_exit() {
  check_exit "$app_pid" "$1" || fail "$exit_problem"
  app_pid=
}

# The reference: the harness's button once its preparation has ended.
"${run[@]}" "$bin/window_view_harness$exe" --steps 1 --step-ms 50 >"$work/harness.out" 2>&1 &
app_pid=$!
window=$(window_id)
for _ in $(seq 300); do tr -d '\r' <"$work/harness.out" | grep -qx 'event finished 0' && break; sleep 0.1; done
xdotool mousemove 1000 760
sleep 0.5
close_button=$(button_pixels "$window")
click "$window"
wait "$app_pid"
app_pid=

# start_tool CASE RATE: a fresh world under a Chinese user name, a hub that
# sends at RATE bytes a second (0: as fast as it can), and the tool.
start_tool() {
  local dir=$work/$1 rate=$2
  home=$dir/用户/张三
  models=$home/Parlavo/models
  downloads=${models%/*}/$store_download_dir
  # A temporary directory of the world's own: a model root below the
  # system's would be refused, and the tool would pick a drive root instead.
  mkdir -p "$home" "$dir/localappdata" "$dir/tmp"
  local hub_args=(--size "$model_size" --seed 5 --port-file "$(as_arg "$dir/hub.port")" --print-sha256)
  [ "$rate" != 0 ] && hub_args+=(--rate "$rate")
  : >"$dir/hub.out"
  "${run[@]}" "$bin/model_hub_standin$exe" "${hub_args[@]}" >"$dir/hub.out" 2>&1 &
  hub_pid=$!
  for _ in $(seq 300); do [ "$(tr -d '\r' <"$dir/hub.out" | grep -c .)" -ge 2 ] && break; sleep 0.1; done
  local url sha port
  url=$(tr -d '\r' <"$dir/hub.out" | sed -n 1p)
  sha=$(tr -d '\r' <"$dir/hub.out" | sed -n 2p)
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  HOME=$home TMPDIR=$dir/tmp LOCALAPPDATA=$(as_arg "$dir/localappdata") PARLAVO_TEST_OLLAMA_PORT=$port \
    PARLAVO_TEST_TASKBAR_LOG="$(as_arg "$dir/taskbar.log")" \
    PARLAVO_TEST_MODEL_URL=$url PARLAVO_TEST_MODEL_SHA256=$sha PARLAVO_TEST_MODEL_SIZE=$model_size \
    "${run[@]}" "$bin/model_setup$exe" "$(as_arg "$bin/ollama_standin$exe")" \
    --model-root "$(as_arg "$models")" --log-file "$(as_arg "$dir/run.log")" >"$dir/tool.out" 2>&1 &
  app_pid=$!
}
stop_hub() { [ -n "$hub_pid" ] && { kill "$hub_pid" 2>/dev/null; wait "$hub_pid" 2>/dev/null; hub_pid=; }; }
held_part_file() { [ -n "$(find "$downloads" -name "*$store_partial_suffix" -size +0c 2>/dev/null)" ]; }
wait_for_part_file() {
  for _ in $(seq 600); do
    held_part_file && return 0
    sleep 0.1
  done
  return 1
}

begin() { echo "== $1"; total=$((total + 1)); case_ok=1; }
end() {
  [ -n "$app_pid" ] && { kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; app_pid=; }
  stop_hub
  if [ "$case_ok" = 1 ]; then echo "    ok"; else failures=$((failures + 1)); fi
}

begin "the title, the fixed size, a full bar at a ready end, the taskbar button, and 关闭 exits 0"
start_tool ready 0
window=$(window_id)
if [ -z "$window" ]; then fail "no window"; else
  hints=$(xprop -id "$window" WM_NORMAL_HINTS)
  { grep -q 'minimum size: 680 by 430' <<<"$hints" && grep -q 'maximum size: 680 by 430' <<<"$hints"; } ||
    fail "resizable: $hints"
  [ "$case_ok" = 1 ] && { wait_for_close_button "$window" || fail "the button never showed 关闭"; }
  [ "$case_ok" = 1 ] && { bar_is_full "$window" || fail "the bar is not full at the end: $bar_row"; }
  name=$(xdotool getwindowname "$window")
  [ "$name" = "$title" ] || fail "title at the end is '$name', expected '$title'"
  if [ "$platform" = wine ]; then
    # What the window asked of its taskbar button: progress while it ran,
    # nothing left once ready.
    calls=$(tr -d '\r' <"$work/ready/taskbar.log" 2>/dev/null)
    grep -qx 'SetProgressState TBPF_NORMAL' <<<"$calls" || fail "no normal progress on the taskbar: $calls"
    grep -q '^SetProgressValue [0-9]* 100$' <<<"$calls" || fail "no progress value on the taskbar: $calls"
    [ "$(grep '^SetProgressState' <<<"$calls" | tail -n1)" = "SetProgressState TBPF_NOPROGRESS" ] ||
      fail "the taskbar progress is not cleared at the end: $(tail -n 3 <<<"$calls")"
  fi
  [ "$case_ok" = 1 ] && { click "$window"; wait_exit 0; }
  # The model went into this world's store, nowhere else.
  [ -n "$(ls -A "$models/${store_blob_path%/*}" 2>/dev/null)" ] || fail "no model in $models"
fi
end

begin "取消 asks; 是 in the middle of a piece of a slow download ends it within 2 s; 关闭 exits 1 and keeps the part"
start_tool cancel 300000
window=$(window_id)
if [ -z "$window" ]; then fail "no window"; else
  wait_for_part_file || fail "the download never started: $(head -c 300 "$work/cancel/tool.out")"
  [ "$case_ok" = 1 ] && {
    # At 300 KB/s a 4 MiB piece takes 14 s: the click lands inside one.
    click "$window"
    answer_question yes
    started=$(date +%s%N)
    # The run's log file has the outcome as soon as the work ends; the
    # window shows it at the next tick. (The button is not compared with the
    # reference: after the question it may carry a focus ring.)
    log_file=$work/cancel/run.log
    for _ in $(seq 600); do grep -q '模型准备已取消；' "$log_file" 2>/dev/null && break; sleep 0.01; done
    grep -q '模型准备已取消；' "$log_file" 2>/dev/null || {
      fail "the preparation never ended after 是"
    }
    elapsed=$((($(date +%s%N) - started) / 1000000))
    echo "    取消 answered after ${elapsed} ms"
    [ "$elapsed" -le 2000 ] || fail "取消 took ${elapsed} ms"
    # The tick that turns the button into 关闭.
    sleep 0.5
  }
  [ "$case_ok" = 1 ] && { click "$window"; wait_exit 1; }
  held_part_file || fail "the downloaded part is gone"
fi
end

begin "Enter, Esc and the close box during the download: nothing, or a question whose 否 lets the download finish"
start_tool closebox 600000
window=$(window_id)
if [ -z "$window" ]; then fail "no window"; else
  wait_for_part_file || fail "the download never started"
  [ "$case_ok" = 1 ] && {
    # While it downloads the title leads with the percent.
    for _ in $(seq 100); do
      name=$(xdotool getwindowname "$window")
      [[ "$name" =~ ^[0-9]+%\ ·\ "$title"$ ]] && break
      sleep 0.1
    done
    [[ "$name" =~ ^[0-9]+%\ ·\ "$title"$ ]] || fail "the title during the download is '$name'"
    xdotool windowfocus --sync "$window"; sleep 1; xdotool key Return
    sleep 1
    window_shown '^取消模型准备$' --onlyvisible && fail "Enter asked"
    xdotool windowfocus --sync "$window"; sleep 1; xdotool key Escape
    answer_question no
  }
  [ "$case_ok" = 1 ] && {
    python3 "$here/send_close_request.py" "$window"
    answer_question no
  }
  [ "$case_ok" = 1 ] && {
    # The keys drew a focus ring on the button, so it is not compared with
    # the reference 关闭: the end is seen in the run's log, and a moment later
    # the close request closes without a question. (The blob in the store is
    # not the end: the registration and the server's start come after it,
    # and on a loaded machine they took longer than the moment.)
    for _ in $(seq 900); do grep -q '翻译模型已准备完成' "$work/closebox/run.log" 2>/dev/null && break; sleep 0.1; done
    sleep 3
    python3 "$here/send_close_request.py" "$window"
    wait_exit 0
  }
fi
end

if [ "$platform" = wine ]; then
  begin "a run that fails: the taskbar button turns red"
  export PARLAVO_TEST_SECOND_MS=20
  start_tool failed 300000
  window=$(window_id)
  if [ -z "$window" ]; then fail "no window"; else
    wait_for_part_file || fail "the download never started"
    # The link goes: the retries fail at once.
    stop_hub
    for _ in $(seq 600); do grep -q '结束模型准备\|模型准备失败，\|主程序已经安装完成' "$work/failed/run.log" 2>/dev/null && break; sleep 0.1; done
    for _ in $(seq 100); do grep -q 'TBPF_ERROR' "$work/failed/taskbar.log" 2>/dev/null && break; sleep 0.1; done
    calls=$(tr -d '\r' <"$work/failed/taskbar.log" 2>/dev/null)
    [ "$(grep '^SetProgressState' <<<"$calls" | tail -n1)" = "SetProgressState TBPF_ERROR" ] ||
      fail "the taskbar button is not red at the end: $(tail -n 3 <<<"$calls")"
    # Whether it flashes when behind another window is not asked here: Wine
    # on a display without a window manager keeps the tool's window in front.
    python3 "$here/send_close_request.py" "$window"
    wait_exit 2
  fi
  unset PARLAVO_TEST_SECOND_MS
  end
fi

# Under Wine a lost display is Wine's own business; on Linux GTK would end the
# tool with status 1, which reads to the installer like a cancel.
if [ "$platform" = native ]; then
  begin "the display goes away during the download: status 2, not the 1 of a cancel"
  shared_display=$DISPLAY
  start_display
  start_tool lost 300000
  window=$(window_id)
  if [ -z "$window" ]; then fail "no window"; else
    wait_for_part_file || fail "the download never started"
    kill "$display_pid"
    wait "$display_pid" 2>/dev/null
    wait_exit 2
    grep -q "与图形界面的连接已断开" "$work/lost/tool.out" || fail "no message: $(head -c 300 "$work/lost/tool.out")"
  fi
  export DISPLAY=$shared_display
  end
fi

echo "tool window tests ($platform): $((total - failures)) of $total passed"
[ "$failures" = 0 ]
