# shellcheck shell=bash disable=SC2034 # the variables are for the test that sources it
# Sourced by the tests that look at windows from outside (window_tests.sh,
# tool_window_tests.sh, the installer test): an X display and a Wine prefix of
# the test's own, what the tool's window looks like, and waits for windows.
# end_session ends what the others started; call it when the test ends.
#
#   start_display            a new Xvfb display, whatever number is free:
#                            exports DISPLAY, sets display_pid
#   use_wine_prefix DIR      the tests' Wine settings, in WINEPREFIX when it is
#                            set, else in a fresh prefix of our own at DIR
#   use_own_wine_prefix DIR  the same, always in a fresh prefix at DIR
#   tool_window_title        the tool's window title, with the version of the
#                            tree's product_config.json
#   wait_for_window PATTERN SECONDS [OPTION...]
#                            prints the id of the first window whose name
#                            matches, waiting at most SECONDS for one
#                            (OPTION: of xdotool search, e.g. --onlyvisible)
#   window_shown PATTERN [OPTION...]
#                            whether such a window is there now
#   find_windows OPTION...   xdotool search OPTION..., the ids it prints
#   check_exit PID STATUS    waits at most 30 s for that program of this shell
#                            to end; false unless it ended with STATUS, and
#                            then exit_problem says what happened instead
#   bar_is_full WINDOW       whether the progress bar is all fill; sets bar_row
#   button_x, button_y       the button's centre in window pixels at 96 DPI:
#                            20 px from the right and bottom edges, 88 px wide

session_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The windows' titles and texts are Chinese: in the C locale (a machine or root
# without LANG) GTK's title never reaches xdotool. C.UTF-8 is in every glibc.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *UTF-8* | *utf8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
session_displays=()
session_own_prefix=
button_x=616
button_y=394

start_display() {
  local file attempt number=()
  file=$(mktemp)
  for attempt in $(seq 10); do
    : >"$file"
    Xvfb "${number[@]}" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$file" >/dev/null 2>&1 &
    display_pid=$!
    session_displays+=("$display_pid")
    for _ in $(seq 100); do [ -s "$file" ] && break; kill -0 "$display_pid" 2>/dev/null || break; sleep 0.1; done
    # Xvfb picks the first number without a lock file, which in a chroot does
    # not see the displays of the host; their sockets, shared with the host,
    # then make it end at once: another number, at random.
    sleep 0.2
    kill -0 "$display_pid" 2>/dev/null && [ -s "$file" ] && break
    number=(":$((100 + attempt * 50 + RANDOM % 50))")
  done
  export DISPLAY=:$(head -n1 "$file")
  rm -f "$file"
}

use_own_wine_prefix() {
  session_own_prefix=$1
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  bash "$session_repo/scripts/wine-prefix.sh" "$1"
}

use_wine_prefix() {
  if [ -n "${WINEPREFIX:-}" ]; then
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  else
    use_own_wine_prefix "$1"
  fi
}

tool_window_title() {
  local version
  version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1], encoding="utf-8"))["version"])' \
    "$session_repo/product_config.json") || return 1
  printf 'Parlavo v%s · 翻译模型准备' "$version"
}

# xdotool ends with an X error (BadWindow) when a window it is looking at goes
# away during the search, as Wine's short-lived windows do while a program
# starts or ends, and then it has found nothing: a search that ends so is made
# again. Also its --sync, which would give up at the first such error.
find_windows() {
  local out
  for _ in $(seq 50); do
    out=$(xdotool search "$@" 2>&1)
    grep -q '^X Error' <<<"$out" || break
  done
  grep -E '^[0-9]+$' <<<"$out"
}

wait_for_window() {
  local pattern=$1 seconds=$2 id end
  shift 2
  end=$((SECONDS + seconds))
  while :; do
    id=$(find_windows "$@" --name "$pattern" | head -n1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

window_shown() {
  local pattern=$1
  shift
  find_windows "$@" --name "$pattern" >/dev/null
}

check_exit() {
  local status
  for _ in $(seq 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$1" 2>/dev/null; then
    exit_problem="still running"
    return 1
  fi
  wait "$1"; status=$?
  exit_problem="exit status $status, expected $2"
  [ "$status" = "$2" ]
}

# One row through the middle of the bar: a single colour, and blue (the fill),
# not the trough or a stopped indicator block.
bar_is_full() {
  local colours red blue
  bar_row=$(import -window "$1" -crop 600x1+40+118 +repage -format '%k %[fx:int(255*p{0,0}.r)] %[fx:int(255*p{0,0}.b)]' info: 2>/dev/null)
  read -r colours red blue <<<"$bar_row"
  [ "$colours" = 1 ] && [ "$blue" -gt $((red + 40)) ]
}

end_session() {
  # Only a prefix of our own: a shared one may run other tests' programs.
  if [ -n "$session_own_prefix" ]; then wineserver -k 2>/dev/null || true; fi
  local pid
  for pid in "${session_displays[@]}"; do kill "$pid" 2>/dev/null || true; done
}
