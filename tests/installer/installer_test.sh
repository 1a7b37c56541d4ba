#!/usr/bin/env bash
# The NSIS installer (packaging/installer.nsi), built from this build's
# programs and run silently (/S) under Wine, as a person's installer runs:
#
#   installer_test.sh BIN_DIR SOURCE_DIR
#
# BIN_DIR holds the test-hook Windows build: model_setup.exe, the stand-in
# runtime (installed as ollama\ollama.exe), the stand-in main program
# parlavo_standin.exe (installed as Parlavo.exe) and the stand-in hub, which
# serves the model file; PARLAVO_TEST_* point the tool at it (Wine passes the
# environment through). The prefix is the test's own, so its user profile is
# clean. Cases:
#   ready:     status 0; the files in an install folder with a space in its
#              name; the store's blob byte for byte the hub's file, and the
#              manifest; the marker in the user's LOCALAPPDATA naming the root;
#              the installed main program finds the model through it
#   cancelled: status 1 (the tool's cancel hook), the main program installed
#              in the default folder of the profile
#   hub down:  status 2, the main program installed, no model
#   the tool crashes, or model_setup.exe is no program: status 2, the main
#              program installed
#   interactive, hub down: the tool shows its window; once it has ended (its
#              private server has stopped) the window is closed, the message
#              box and the last page are confirmed with Return; status 2
# Everything runs on a private Xvfb display, so that a silent install that
# opened the tool's window would hang there and fail.
set -uo pipefail
bin=${1:?usage: installer_test.sh BIN_DIR SOURCE_DIR}
repo=${2:?usage: installer_test.sh BIN_DIR SOURCE_DIR}
# shellcheck source=tests/window/window_session.sh
. "$repo/tests/window/window_session.sh"
# shellcheck source=tests/store_names/store_names.sh
. "$repo/tests/store_names/store_names.sh"
work=$(mktemp -d)
hub_pid=
cleanup() {
  [ -n "$hub_pid" ] && { kill "$hub_pid" 2>/dev/null; wait "$hub_pid" 2>/dev/null; }
  end_session
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "    FAIL: $*"; failures=$((failures + 1)); }

for program in model_setup ollama_standin model_hub_standin parlavo_standin crashing_tool store_names; do
  [ -f "$bin/$program.exe" ] || { echo "installer test skipped: no $bin/$program.exe"; exit 0; }
done

for program in Xvfb xdotool; do
  command -v "$program" >/dev/null || { echo "installer test skipped: no $program"; exit 0; }
done
start_display

# Wine names the profile after USER: a user name with a space, Chinese, "&"
# and "'" puts them into LOCALAPPDATA and the default install folder, so every
# path the installer hands on must be quoted (and "&" would split a command
# that went through a shell).
export USER="张 三&o'k" LOGNAME="张 三&o'k"
# A home of the test's own, which must stay empty: the shortcuts and whatever
# else the installer writes belong in the prefix's profile.
export HOME=$work/home
mkdir -p "$HOME"
use_own_wine_prefix "$work/wineprefix"
read_store_names wine "$bin/store_names.exe" || { echo "FAIL: no store names from $bin/store_names.exe"; exit 1; }
# The installer and the tool see the profile's own folders.
unset LOCALAPPDATA OLLAMA_MODELS OLLAMA_HOST $(env | sed -n 's/^\(PARLAVO_TEST_[A-Z_]*\)=.*/\1/p')
as_arg() { winepath -w "$1" 2>/dev/null; }
local_unix=$WINEPREFIX/drive_c/users/$USER/AppData/Local
[ -d "$local_unix" ] || { echo "FAIL: no profile for $USER in the prefix"; exit 1; }
local_win=$(as_arg "$local_unix")

# make_installer OUT_FILE TOOL: the installer, from this build's programs with
# TOOL as model_setup.exe.
make_installer() {
  local payload=$work/payload
  rm -rf "$payload"
  mkdir -p "$payload"
  cp "$bin/parlavo_standin.exe" "$payload/Parlavo.exe"
  cp "$bin/ollama_standin.exe" "$payload/ollama.exe"
  cp "$2" "$payload/model_setup.exe"
  cp "$repo/product_config.json" "$payload/product_config.json"
  makensis -V2 -DPAYLOAD_DIR="$payload" -DOUT_FILE="$1" "$repo/packaging/installer.nsi" \
    >"$work/makensis.log" 2>&1 || { cat "$work/makensis.log"; echo "FAIL: makensis"; exit 1; }
}
make_installer "$work/Parlavo-Setup.exe" "$bin/model_setup.exe"
# A crash shows no dialog of Wine's, as an unattended install would not.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1

# The model file and the hub that serves it.
model_size=$((3 * 1024 * 1024 + 12345))
head -c "$model_size" /dev/urandom >"$work/model.gguf"
model_sha=$(sha256sum "$work/model.gguf" | cut -d' ' -f1)
: >"$work/hub.out"
wine "$bin/model_hub_standin.exe" --file "$(as_arg "$work/model.gguf")" --port-file "$(as_arg "$work/hub.port")" \
  --print-sha256 >"$work/hub.out" 2>&1 &
hub_pid=$!
for _ in $(seq 300); do [ "$(tr -d '\r' <"$work/hub.out" | grep -c .)" -ge 2 ] && break; sleep 0.1; done
hub_url=$(tr -d '\r' <"$work/hub.out" | sed -n 1p)
[ "$(tr -d '\r' <"$work/hub.out" | sed -n 2p)" = "$model_sha" ] || { echo "FAIL: hub: $(cat "$work/hub.out")"; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
export PARLAVO_TEST_MODEL_URL=$hub_url PARLAVO_TEST_MODEL_SHA256=$model_sha PARLAVO_TEST_MODEL_SIZE=$model_size \
  PARLAVO_TEST_OLLAMA_PORT=$(free_port) PARLAVO_TEST_SECOND_MS=10

models=$local_unix/Parlavo/models
marker=$local_unix/$store_state_dir_name/$store_marker_name
fresh_profile() { rm -rf "$local_unix/Parlavo" "$local_unix/${store_state_dir_name:?}"; }

# install CASE [INSTDIR_WIN]: runs the installer silently, into its default
# folder in the profile when no folder is given; sets $status.
install() {
  echo "== $1"
  if [ -z "${2:-}" ]; then
    timeout 120 wine "$work/Parlavo-Setup.exe" /S >"$work/$1.out" 2>&1
  else
    # /D= takes the rest of the command line as it stands, spaces included and
    # without quotes, which wine would add to an argument with a space: cmd
    # passes the line on as written.
    timeout 120 wine cmd /c "$(as_arg "$work/Parlavo-Setup.exe") /S /D=$2" >"$work/$1.out" 2>&1
  fi
  status=$?
}
check_installed() {
  local dir file
  dir=$(winepath -u "$1" 2>/dev/null)
  for file in Parlavo.exe model_setup.exe product_config.json ollama/ollama.exe; do
    [ -f "$dir/$file" ] || fail "not installed: $file"
  done
  cmp -s "$dir/model_setup.exe" "$bin/model_setup.exe" || fail "model_setup.exe differs from the build's"
}
# main_program INSTDIR_WIN: what the installed main program finds.
main_program() {
  timeout 60 wine "$1\\Parlavo.exe" 2>&1 | tr -d '\r'
}

# ---- ready ------------------------------------------------------------------
fresh_profile
instdir='C:\Parlavo 测试\程序'
install ready "$instdir"
[ "$status" = 0 ] || { fail "installer status $status, expected 0"; cat "$work/ready.out"; }
check_installed "$instdir"
cmp -s "$work/model.gguf" "$models/$(store_blob "$model_sha")" || fail "the store's blob is not the hub's file"
[ -f "$models/$store_manifest_path" ] || fail "no manifest in the store"
[ -z "$(find "$local_unix/Parlavo" -name "*$store_partial_suffix" 2>/dev/null)" ] || fail "a partial file is left"
[ -f "$marker" ] || fail "no marker in the user's LOCALAPPDATA"
[ "$(cat "$marker" 2>/dev/null)" = "$local_win\\Parlavo\\models" ] || fail "marker: $(cat "$marker" 2>/dev/null)"
found=$(main_program "$instdir")
[ "$found" = "model_root=$local_win\\Parlavo\\models"$'\n'"model=ready" ] || fail "the main program found: $found"

# ---- cancelled --------------------------------------------------------------
fresh_profile
: >"$work/cancel"
PARLAVO_TEST_CANCEL_FILE=$(as_arg "$work/cancel") install cancelled
[ "$status" = 1 ] || { fail "installer status $status, expected 1"; cat "$work/cancelled.out"; }
check_installed "$local_win\\Programs\\Parlavo"
[ ! -e "$models/${store_manifest_path%%/*}" ] || fail "a cancelled preparation registered the model"

# ---- hub down ---------------------------------------------------------------
kill "$hub_pid" 2>/dev/null; wait "$hub_pid" 2>/dev/null; hub_pid=
fresh_profile
install hub-down "$instdir"
[ "$status" = 2 ] || { fail "installer status $status, expected 2"; cat "$work/hub-down.out"; }
check_installed "$instdir"
found=$(main_program "$instdir")
[ "$(sed -n 2p <<<"$found")" = "model=missing" ] || fail "the main program found: $found"

# ---- the tool crashes or cannot be started ------------------------------------
# A tool that dies of an access violation, and a model_setup.exe that is no
# program at all (as if damaged): status 2 for both, the main program installed.
echo "not a program" >"$work/not-a-program.exe"
for tool in crashing_tool not-a-program; do
  fresh_profile
  rm -rf "$local_unix/Programs/Parlavo"
  if [ "$tool" = crashing_tool ]; then file=$bin/crashing_tool.exe; else file=$work/not-a-program.exe; fi
  make_installer "$work/Parlavo-Setup-$tool.exe" "$file"
  echo "== $tool"
  timeout 120 wine "$work/Parlavo-Setup-$tool.exe" /S >"$work/$tool.out" 2>&1
  status=$?
  [ "$status" = 2 ] || { fail "$tool: installer status $status, expected 2"; cat "$work/$tool.out"; }
  [ -f "$local_unix/Programs/Parlavo/Parlavo.exe" ] || fail "$tool: the main program is not installed"
done

# ---- interactive, hub down --------------------------------------------------
echo "== interactive"
fresh_profile
rm -f "$work/serve.ready"
OLLAMA_STANDIN_READY_FILE=$(as_arg "$work/serve.ready") \
  wine cmd /c "$(as_arg "$work/Parlavo-Setup.exe") /D=$instdir" >"$work/interactive.out" 2>&1 &
installer_pid=$!
port_open() { python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null; }
if [ -z "$(wait_for_window '^Parlavo 安装程序' 60)" ]; then
  fail "no installer window"
else
  sleep 1
  xdotool key Return  # 安装 on the folder page
  tool_window=$(wait_for_window '^Parlavo v' 60)
  if [ -z "$tool_window" ]; then
    fail "the tool showed no window"
  else
    # The end: the tool stops the private server it started.
    for _ in $(seq 600); do [ -s "$work/serve.ready" ] && break; sleep 0.1; done
    for _ in $(seq 600); do port_open "$PARLAVO_TEST_OLLAMA_PORT" || break; sleep 0.1; done
    sleep 0.5
    python3 "$repo/tests/window/send_close_request.py" "$tool_window"
    for _ in $(seq 100); do window_shown '^Parlavo v' || break; sleep 0.1; done
    # The message box, then the last page's 关闭.
    for _ in $(seq 30); do
      kill -0 "$installer_pid" 2>/dev/null || break
      sleep 1
      xdotool key Return
    done
  fi
fi
if kill -0 "$installer_pid" 2>/dev/null; then
  fail "the interactive installer did not end"
  kill "$installer_pid" 2>/dev/null
fi
wait "$installer_pid"
status=$?
[ "$status" = 2 ] || fail "interactive installer status $status, expected 2"
check_installed "$instdir"

[ -f "$WINEPREFIX/drive_c/users/$USER/Desktop/Parlavo.lnk" ] || fail "no Parlavo.lnk on the profile's desktop"
left_in_home=$(find "$HOME" -mindepth 1 -printf '%P\n' | head -n 5)
[ -z "$left_in_home" ] || fail "written into the home folder: $(echo $left_in_home)"

if [ "$failures" -gt 0 ]; then
  echo "installer tests: $failures failure(s)"
  exit 1
fi
echo "installer tests passed"
