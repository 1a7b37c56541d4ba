#!/usr/bin/env bash
# Window tests: the real setup window, on its own X server (Xvfb), looked at
# and driven from outside as a person would: its title and fixed size, clicks
# on the button, the window manager's close request, the exit status, and
# what the log pane shows.
#
#   window_tests.sh native BIN_DIR   # GTK build: BIN_DIR/window_view_harness
#   window_tests.sh wine BIN_DIR     # Windows build under Wine:
#                                    # BIN_DIR/window_view_harness.exe
#
# Under Wine, WINEPREFIX is used when set (make it with scripts/wine-prefix.sh
# for the Chinese fonts); otherwise a fresh prefix is made for this run.
# Exit status 0 when every case passes.
set -uo pipefail

platform=${1:?usage: window_tests.sh native|wine BIN_DIR}
bin=${2:?usage: window_tests.sh native|wine BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/window/window_session.sh
. "$here/window_session.sh"
title=$(tool_window_title)

work=$(mktemp -d)
app_pid=
other_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$other_pid" ] && kill "$other_pid" 2>/dev/null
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
  native) harness=("$bin/window_view_harness") ;;
  wine)
    harness=(wine "$bin/window_view_harness.exe")
    use_wine_prefix "$work/wineprefix"
    ;;
  *) echo "unknown platform: $platform" >&2; exit 2 ;;
esac

start_display

# What the Win32 window asked of its taskbar button (test builds only).
taskbar_log=$work/taskbar.log
if [ "$platform" = wine ]; then
  # Wine's drive Z: is the Unix root.
  PARLAVO_TEST_TASKBAR_LOG="Z:${taskbar_log//\//\\}"
  export PARLAVO_TEST_TASKBAR_LOG
fi

failures=0
fail() { echo "    FAIL: $*"; failures=$((failures + 1)); case_ok=0; }

window_id() { wait_for_window '^Parlavo v' 30; }

# What the harness printed, without the CR that a Windows program writes.
printed() { tr -d '\r' <"$work/out"; }

# Waits (at most 30 s, for a slow Wine start) until the harness has printed a
# line that grep finds with these arguments.
wait_for_printed() {
  for _ in $(seq 300); do
    printed | grep -q "$@" && return 0
    kill -0 "$app_pid" 2>/dev/null || { printed | grep -q "$@"; return; }
    sleep 0.1
  done
  return 1
}
# Exactly this line; a line that matches this pattern.
wait_for_line() { wait_for_printed -xF -- "$1"; }
wait_for_line_like() { wait_for_printed -- "$1"; }

# The question before a cancel, once it is open. Only a mapped window counts:
# Wine keeps the X window of a closed dialog, unmapped.
question_id() { wait_for_window '^取消模型准备$' "$1" --onlyvisible; }
question_shown() { window_shown '^取消模型准备$' --onlyvisible; }

# Focuses a window and presses keys there. Wine takes most of a second to
# follow the X focus to another of its windows; keys sent sooner still reach
# the one before.
press() {
  local window=$1
  shift
  xdotool windowfocus --sync "$window" 2>/dev/null
  if [ "$platform" = wine ]; then sleep 1; else sleep 0.2; fi
  xdotool key "$@"
}

# The pixels of the status line and the bar, as a checksum.
bar_pixels() { import -window "$1" -crop 640x40+20+95 +repage rgb:- 2>/dev/null | md5sum; }

# step words: title size fixed centred click quickclick enter close altf4
# key:KEYS keyhere:KEYS focusworks asks focusq noquestion answer:yes answer:no stays moving still full
# pane away questiongone flashed notflashed
# see:LINE count:LINE=N exit:N
# (a "~" in LINE stands for a space; key: takes xdotool's key names, "+" for
# chords)
run_step() {
  local step=$1 window=$2
  case $step in
    title)
      local name; name=$(xdotool getwindowname "$window")
      [ "$name" = "$title" ] || fail "title is '$name'" ;;
    size)
      local geometry; geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
      [ "$geometry" = 680x430 ] || fail "geometry is '$geometry'" ;;
    fixed)
      local hints; hints=$(xprop -id "$window" WM_NORMAL_HINTS)
      grep -q 'minimum size: 680 by 430' <<<"$hints" && grep -q 'maximum size: 680 by 430' <<<"$hints" ||
        fail "size hints allow resizing: $hints" ;;
    centred)
      # In the middle of the 1024x768 screen, give or take a title bar.
      local x y
      eval "$(xdotool getwindowgeometry --shell "$window")"
      x=$((X + WIDTH / 2 - 512)) y=$((Y + HEIGHT / 2 - 384))
      [ "${x#-}" -le 20 ] && [ "${y#-}" -le 40 ] || fail "the window is off centre by $x,$y: $X,$Y" ;;
    click) xdotool mousemove --window "$window" "$button_x" "$button_y" click 1 ;;
    enter) press "$window" Return ;;
    key:*) press "$window" "${step#key:}" ;;
    focusworks)
      # Where Windows sends the keys: with no control focused, Enter and Esc
      # become system keys of the window and close nothing. Wine sends them
      # on as plain keys, so the focus itself is looked at. (GTK's window
      # takes the keys whatever has the focus.)
      wait_for_line_like '^probe focus=' || { fail "no focus probe"; return; }
      if [ "$platform" = wine ]; then
        local focus; focus=$(printed | sed -n 's/^probe focus=//p' | tail -n1)
        [ "$focus" = button ] || fail "after the end the focus is on '$focus', not the button"
      fi ;;
    keyhere:*)
      # Keys to the window as it is, not focused anew, as a user who has not
      # clicked since. (Wine, without a window manager, leaves the X focus
      # with the pointer once the question has closed: the pointer goes over
      # the window's heading.)
      xdotool mousemove --window "$window" 300 20
      sleep 0.5
      xdotool key "${step#keyhere:}" ;;
    close) python3 "$here/send_close_request.py" "$window" || fail "close request not sent" ;;
    altf4)
      # Wine's own window manager turns Alt+F4 into WM_CLOSE; on Linux it is
      # the desktop's window manager that turns it into a close request.
      if [ "$platform" = wine ]; then press "$window" alt+F4; else
        python3 "$here/send_close_request.py" "$window" || fail "close request not sent"
      fi ;;
    asks)
      question=$(question_id 10)
      [ -n "$question" ] || { fail "no question appeared"; return; }
      sleep 0.3 ;;
    noquestion)
      sleep 0.6
      question_shown && fail "a question appeared" ;;
    answer:no | answer:yes)
      [ -n "${question:-}" ] || { fail "no question to answer"; return; }
      if [ "$platform" = wine ]; then
        # Wine, on a display without a window manager, lets a new dialog take
        # input only a few seconds after it shows, and passes it keys only now
        # and then: its buttons are clicked instead, at its bottom right, 否
        # last, until it goes. A click after it went lands in the log pane.
        local WIDTH HEIGHT X Y SCREEN WINDOW from_right=40
        [ "$step" = answer:yes ] && from_right=123
        for _ in $(seq 10); do
          # Read again each time: the dialog lays itself out after it shows.
          eval "$(xdotool getwindowgeometry --shell "$question" 2>/dev/null)"
          xdotool mousemove $((X + WIDTH - from_right)) $((Y + HEIGHT - 22))
          sleep 0.3
          xdotool click 1
          sleep 0.7
          question_shown || break
        done
        xdotool mousemove 1000 760
      elif [ "$step" = answer:no ]; then
        # 否 is the default: Enter takes it. 是 is the button before it.
        press "$question" Return
      else
        press "$question" shift+Tab space
      fi
      sleep 0.5
      question_shown && fail "the question stayed open after $step"
      wait_for_line "event asked ${step#answer:}" || fail "the answer was not '${step#answer:}'"
      question= ;;
    stays)
      sleep 0.5
      kill -0 "$app_pid" 2>/dev/null || fail "the process ended"
      window_shown '^Parlavo v' || fail "the window is gone" ;;
    moving)
      local first second third
      first=$(bar_pixels "$window"); sleep 0.15
      second=$(bar_pixels "$window"); sleep 0.15
      third=$(bar_pixels "$window")
      [ "$first" != "$second" ] || [ "$second" != "$third" ] || fail "the bar does not move" ;;
    still)
      local before after
      before=$(bar_pixels "$window"); sleep 0.3
      after=$(bar_pixels "$window")
      [ "$before" = "$after" ] || fail "the bar still moves" ;;
    full) bar_is_full "$window" || fail "the bar is not full: $bar_row" ;;
    pane)
      # The log pane keeps a height of its own (about two lines at least).
      wait_for_line_like '^probe layout pane_height=' || { fail "no layout probe"; return; }
      local height; height=$(printed | sed -n 's/^probe layout pane_height=//p' | head -n1)
      [ "$height" -ge 30 ] || fail "the log pane is $height px high" ;;
    quickclick)
      # A click must act at once, however much the log holds.
      local start elapsed
      start=$(date +%s%N)
      xdotool mousemove --window "$window" "$button_x" "$button_y" click 1
      wait_for_line "event button" || { fail "the click never acted"; return; }
      elapsed=$((($(date +%s%N) - start) / 1000000))
      echo "    the click acted after ${elapsed} ms"
      [ "$elapsed" -le 500 ] || fail "the click took ${elapsed} ms" ;;
    focusq)
      # The question in front, as after the user clicked into it.
      [ -n "${question:-}" ] || { fail "no question to focus"; return; }
      xdotool windowfocus --sync "$question" 2>/dev/null
      if [ "$platform" = wine ]; then sleep 1; else sleep 0.2; fi ;;
    away)
      if [ "$platform" = wine ]; then
        # Another window in front: Wine follows no X focus moved away from
        # its windows, so another program's window comes to the front.
        "${harness[@]}" --stay --title 另一个窗口 >/dev/null 2>&1 &
        other_pid=$!
        wait_for_window '^另一个窗口$' 30 >/dev/null || fail "the other window never opened"
        sleep 1
      else
        # The X focus on the root window, and the pointer off the window
        # (with the focus on the root, the window under the pointer gets the
        # keys and counts as in front).
        xdotool mousemove 1020 764
        xdotool windowfocus "$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')" 2>/dev/null
        sleep 0.2
      fi ;;
    questiongone)
      # The end closes the question; Wine takes a moment to unmap it.
      for _ in $(seq 50); do question_shown || break; sleep 0.1; done
      question_shown && fail "the question stayed open after the end"
      wait_for_line "event asked no" || fail "the question was not answered 否" ;;
    flashed | notflashed)
      sleep 0.5
      local asked=0
      if [ "$platform" = wine ]; then
        grep -q '^FlashWindowEx' "$taskbar_log" 2>/dev/null && asked=1
      else
        # The urgency bit (256) of the hints' flags; xprop does not name it.
        local flags
        flags=$(xprop -id "$window" -f WM_HINTS 32x ' $0' WM_HINTS | sed -n 's/.* \(0x[0-9a-f]*\).*/\1/p')
        [ -n "$flags" ] && [ $((flags & 256)) != 0 ] && asked=1
      fi
      [ "$step" = flashed ] && [ "$asked" = 0 ] && fail "the end asked for no attention"
      [ "$step" = notflashed ] && [ "$asked" = 1 ] && fail "the end asked for attention while the window was in front" ;;
    see:*) wait_for_line "${step#see:}" || fail "never printed '${step#see:}'" ;;
    count:*)
      local spec=${step#count:}
      local line=${spec%=*} want=${spec##*=} got
      got=$(printed | grep -cxF -- "$line")
      [ "$got" = "$want" ] || fail "'$line' printed $got times, expected $want" ;;
    exit:*)
      check_exit "$app_pid" "${step#exit:}" || fail "$exit_problem"
      app_pid= ;;
    *) fail "unknown step $step" ;;
  esac
}

# A failure naming a long Chinese path, with no space to break at, of more
# lines than the window has: it must wrap (and be cut) inside the fixed
# window, and the log keeps its room.
long_path='C:\Users\张三\AppData\Local\Parlavo\下载的模型文件\第一次安装的翻译模型\'
long_path=$long_path$long_path$long_path
long_status="模型准备失败：无法写入文件“${long_path}${long_path}${long_path}${long_path}${long_path}${long_path}Qwen3-8B-Q4_K_M.gguf.part”（磁盘空间不足）。"

# A log line naming a Linux path that is not valid UTF-8 (a byte 0xff).
odd_line=$'模型目录：/home/zhang/\xff\xfe/models'

# name | harness arguments | steps
cases=(
  "a long failure status wraps inside the fixed window and leaves the log its room|--status $long_status --steps 2 --step-ms 300|pane size fixed see:event~finished~0 size click exit:0"
  "a log line that is not valid UTF-8 is shown, not dropped|--log $odd_line --steps 2 --step-ms 1500|see:probe~lines~shown=3~logged=3 see:event~finished~0 click exit:0"
  "a status of 50 lines stays inside the fixed window and leaves the log its room|--status-lines 50 --steps 2 --step-ms 300|pane size fixed see:event~finished~0 size click exit:0"
  "a click acts at once after a burst of 20,000 log lines|--stay --burst 20000 --step-ms 200|see:event~burst quickclick asks answer:yes see:event~finished~1 size click exit:1"
  "a click acts at once after a log line of a million characters|--stay --long-line 1000000 --step-ms 200|see:event~burst quickclick asks answer:yes see:event~finished~1 size click exit:1"
  "title, fixed size, centred, the log's label; the close box asks, 是 cancels and the window stays|--stay --step-ms 200|title size fixed centred see:probe~label=模型准备日志 close see:event~close asks answer:yes stays see:event~finished~1 stays close exit:1"
  "取消 asks, 是 cancels, then 关闭 gives 1|--stay --step-ms 200|click see:event~button asks answer:yes stays see:event~finished~1 stays click exit:1"
  "Enter during the download does nothing; Esc asks and 否 leaves it running|--stay --step-ms 200|key:Return see:event~enter noquestion stays key:Escape asks answer:no stays key:Return noquestion stays"
  "Alt+F4 and the close box ask and 否 leaves it running|--stay --step-ms 200|altf4 asks answer:no stays close asks answer:no stays click asks answer:yes see:event~finished~1 close exit:1"
  "the first focus is on the button and Tab moves to the log and back|--stay --step-ms 200|key:Tab key:space noquestion key:Tab key:space asks answer:yes see:event~finished~1 close exit:1"
  "the first key press goes to the button|--stay --step-ms 200|key:space asks answer:yes see:event~finished~1 close exit:1"
  "after the end Enter closes|--steps 2 --step-ms 100|see:event~finished~0 stays key:Return exit:0"
  "after the end Esc closes|--steps 2 --step-ms 100|see:event~finished~0 stays key:Escape exit:0"
  "after the end Alt+F4 closes|--steps 2 --step-ms 100|see:event~finished~0 stays altf4 exit:0"
  # 是 disables the button that had the focus: the keys must still reach the window.
  "取消 asks, 是 cancels, and after the end Enter closes|--stay --step-ms 10000|click see:event~button asks answer:yes see:event~finished~1 focusworks stays keyhere:Return exit:1"
  "取消 asks, 是 cancels, and after the end Esc closes|--stay --step-ms 10000|click see:event~button asks answer:yes see:event~finished~1 focusworks stays keyhere:Escape exit:1"
  # The end while the question is up closes it; the window asks for attention
  # only when it is not in front, and the question in front counts as in front.
  "the end while the question is in front closes it and asks for no attention|--steps 2 --step-ms 2000|click asks focusq see:event~finished~0 questiongone notflashed click exit:0"
  "the end while another window is in front asks for attention|--steps 2 --step-ms 500|away see:event~finished~0 flashed close exit:0"
  # The harness ends a cancelled run only at its next step: what follows 是
  # must fit in one step, also on a loaded machine.
  "after 取消 the button is disabled and the close box only repeats the request|--stay --step-ms 10000|click see:event~button asks answer:yes stays close see:event~close click stays noquestion see:event~finished~1 count:event~button=1 click exit:1"
  "the bar moves while nothing can be measured and stands still at the end|--steps 2 --step-ms 2000|moving see:event~finished~0 still click exit:0"
  "a ready end shows a full bar, and 关闭 exits 0|--steps 3 --step-ms 100|see:event~finished~0 stays full click exit:0"
  "否 and later 取消 again asks anew, and 是 cancels|--stay --step-ms 200|click asks answer:no stays click asks answer:yes see:event~finished~1 stays click exit:1"
  "a failed end while the question is up closes it, and the close box then closes with 2|--outcome 2 --steps 2 --step-ms 2000|click asks see:event~finished~2 questiongone stays close exit:2"
  "the close box after a failed outcome closes with 2|--outcome 2 --steps 2 --step-ms 100|see:event~finished~2 stays close exit:2"
  "the log shows every line and follows the end after the user scrolled up|--probe --extra-lines 30 --steps 2 --step-ms 300|see:probe~scrolled_up~end_visible=0 see:probe~after_append~found=1~text_ok=1~end_visible=1~read_only=1~wraps=1~resizable=0 see:event~finished~0 click exit:0"
)

ran=0
for row in "${cases[@]}"; do
  IFS='|' read -r name args steps <<<"$row"
  # WINDOW_TESTS_ONLY=TEXT runs the cases whose name holds TEXT.
  [[ "$name" == *"${WINDOW_TESTS_ONLY:-}"* ]] || continue
  ran=$((ran + 1))
  echo "== $name"
  case_ok=1
  : >"$work/out"
  rm -f "$taskbar_log"
  # shellcheck disable=SC2086 # the arguments are words on purpose
  "${harness[@]}" $args >"$work/out" 2>"$work/err" &
  app_pid=$!
  window=$(window_id)
  if [ -z "$window" ]; then
    fail "no window appeared: $(head -c 500 "$work/err")"
  else
    # Wine maps the window before it handles its first messages: on a loaded
    # machine a first click or key sent at once was lost ("no question
    # appeared" for a first 取消 or Space).
    if [ "$platform" = wine ]; then sleep 1; fi
    for step in $steps; do
      run_step "${step//\~/ }" "$window"
      [ "$case_ok" = 1 ] || break
    done
  fi
  if [ -n "$app_pid" ]; then
    kill "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
    app_pid=
  fi
  if [ -n "$other_pid" ]; then
    kill "$other_pid" 2>/dev/null
    wait "$other_pid" 2>/dev/null
    other_pid=
  fi
  [ "$case_ok" = 1 ] && echo "    ok"
done

echo "window tests ($platform): $((ran - failures)) of $ran passed"
[ "$failures" = 0 ]
