#!/usr/bin/env bash
# The NSIS installer (packaging/installer.nsi), built from this build's
# programs and run under Wine, silently (/S) as an unattended install runs it
# and interactively, driven with xdotool; then its uninstaller:
#
#   installer_test.sh BIN_DIR SOURCE_DIR
#
# BIN_DIR holds the test-hook Windows build: model_setup.exe, the stand-in
# runtime (installed as ollama\ollama.exe), the stand-in main program
# parlavo_standin.exe (installed as Parlavo.exe) and the stand-in hub, which
# serves the model file; PARLAVO_TEST_* point the tool at it (Wine passes the
# environment through). The prefix is the test's own, so its user profile is
# clean. The installer is built from a payload folder named relatively, from
# the caller's folder. Cases, by the installer's exit status:
#   0 ready:   the files and the notices in an install folder with a space in
#              its name; the store's blob byte for byte the hub's file, and
#              the manifest; the marker in the user's LOCALAPPDATA naming the
#              root; the installed main program finds the model through it;
#              the shortcuts; the uninstaller and its entry in the user's list
#              of programs
#   3          the tool's cancel hook: installed in the default folder
#   1          Esc on the folder page: nothing installed, the tool never ran
#   2          a file where the install folder should be: nothing installed
#   4          the hub down; the tool crashes; model_setup.exe is no program;
#              interactively with the hub down (the tool shows its window;
#              once it has ended, its window is closed, the message box and
#              the last page are confirmed with Return)
#   0 upgrade: the marker names an earlier store (Chinese, a space) that holds
#              the model, after a byte-order mark; the hub is down: the
#              installer hands it on as --previous-root and the model is moved
#              over; then once more without /D=: into the same folder
# The uninstaller, started as the entry in the list says:
#   silently:  the program, its shortcuts and the entry are gone; a store
#              the user moved elsewhere, its download files and the marker
#              that names it stay, and a reinstall with the hub down finds the
#              model ready through them
#   after 是:  the model's blobs and manifest are gone, and its download
#              files; another model's blob and manifest in the store, and a
#              template blob both manifests name, a folder linked from the
#              runtime's work folder, a file
#              of the user's in the download folder and one in a folder
#              "ollama" of the user's in the install folder stay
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

profile_unix=${local_unix%/AppData/Local}
# The shortcuts are the test's own: the profile's shell folders stay inside the
# prefix (Wine links Desktop and others to the real home folder), and no
# shortcut becomes a menu entry or a .desktop file of the real desktop.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
for folder in "$profile_unix"/*; do
  if [ -L "$folder" ]; then rm "$folder" && mkdir "$folder"; fi
done
desktop_link=$profile_unix/Desktop/Parlavo.lnk
menu_link="$profile_unix/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Parlavo.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Parlavo'
version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1], encoding="utf-8"))["version"])' \
  "$repo/product_config.json")
# qwen3:8b's size in KiB, which the entry's size includes.
model_kib=$(((5027783488 + 1023) / 1024))

# The payload: this build's programs, stand-ins among them, and the notices
# as the release script writes them for this model_setup.exe.
mkdir -p "$work/payload" "$work/caller"
cp "$bin/parlavo_standin.exe" "$work/payload/Parlavo.exe"
cp "$bin/ollama_standin.exe" "$work/payload/ollama.exe"
cp "$repo/product_config.json" "$work/payload/product_config.json"
bash "$repo/scripts/third-party-notices.sh" windows "$bin/model_setup.exe" >"$work/payload/THIRD-PARTY-NOTICES.txt" ||
  { echo "FAIL: no notices"; exit 1; }
grep -q nlohmann "$work/payload/THIRD-PARTY-NOTICES.txt" || { echo "FAIL: the notices name no nlohmann/json"; exit 1; }

# make_installer TOOL [OUT_FILE]: the installer, with TOOL as model_setup.exe,
# built from the caller's folder with the payload and OUT_FILE named
# relatively; without OUT_FILE it is the default, Parlavo-Setup.exe beside the
# payload. Sets $installer.
make_installer() {
  cp "$1" "$work/payload/model_setup.exe"
  local sources_before
  sources_before=$(find "$repo/packaging" -type f | sort)
  (cd "$work/caller" && makensis -V2 -DPAYLOAD_DIR=../payload ${2:+-DOUT_FILE="$2"} "$repo/packaging/installer.nsi") \
    >"$work/makensis.log" 2>&1 || { cat "$work/makensis.log"; echo "FAIL: makensis"; exit 1; }
  if [ -n "${2:-}" ]; then installer=$work/caller/$2; else installer=$work/Parlavo-Setup.exe; fi
  [ -f "$installer" ] || { echo "FAIL: no $installer"; exit 1; }
  [ "$(find "$repo/packaging" -type f | sort)" = "$sources_before" ] || fail "makensis wrote into the source tree"
}
make_installer "$bin/model_setup.exe"
setup=$installer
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
downloads=$local_unix/Parlavo/$store_download_dir
marker=$local_unix/$store_state_dir_name/$store_marker_name
default_instdir=$local_win\\Programs\\Parlavo
instdir='C:\Parlavo 测试\程序'
# Nothing of an earlier case: no program, store, marker, shortcut or entry.
fresh_profile() {
  rm -rf "$local_unix/Parlavo" "$local_unix/${store_state_dir_name:?}" "$local_unix/Programs/Parlavo" \
    "$(winepath -u "$instdir" 2>/dev/null)" "$desktop_link" "$menu_link"
  wine reg delete "$uninstall_key" /f >/dev/null 2>&1
}

# install CASE [INSTDIR_WIN]: runs the installer silently, into its default
# folder in the profile when no folder is given; sets $status.
install() {
  echo "== $1"
  if [ -z "${2:-}" ]; then
    timeout 120 wine "$setup" /S >"$work/$1.out" 2>&1
  else
    # /D= takes the rest of the command line as it stands, spaces included and
    # without quotes, which wine would add to an argument with a space: cmd
    # passes the line on as written.
    timeout 120 wine cmd /c "$(as_arg "$setup") /S /D=$2" >"$work/$1.out" 2>&1
  fi
  status=$?
}
expect_status() {
  [ "$status" = "$1" ] || { fail "installer status $status, expected $1"; cat "$work/$2.out" 2>/dev/null; }
}

# uninstall_entry: the values of the entry in the user's list of programs,
# one NAME=VALUE line each (a DWORD in decimal), none when there is no entry.
uninstall_entry() {
  rm -f "$work/entry.reg"
  wine reg export "$uninstall_key" "$(as_arg "$work/entry.reg")" /y >/dev/null 2>&1 || return 0
  python3 - "$work/entry.reg" <<'PY'
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-16")
for line in text.splitlines():
    m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
    if not m:
        continue
    name, value = m.group(1), m.group(2)
    if value.startswith('"'):
        value = re.sub(r'\\(.)', r'\1', value[1:-1])
    elif value.startswith("dword:"):
        value = str(int(value[6:], 16))
    print(f"{name}={value}")
PY
}
entry_value() { sed -n "s/^$1=//p" "$work/entry"; }

# check_installed INSTDIR_WIN: the program, the tool, the runtime and the
# notices in the folder; the shortcuts; the uninstaller and its entry.
check_installed() {
  local dir file
  dir=$(winepath -u "$1" 2>/dev/null)
  for file in Parlavo.exe model_setup.exe product_config.json THIRD-PARTY-NOTICES.txt ollama/ollama.exe Uninstall.exe; do
    [ -f "$dir/$file" ] || fail "not installed: $file"
  done
  cmp -s "$dir/model_setup.exe" "$bin/model_setup.exe" || fail "model_setup.exe differs from the build's"
  cmp -s "$dir/THIRD-PARTY-NOTICES.txt" "$work/payload/THIRD-PARTY-NOTICES.txt" || fail "the notices differ from the payload's"
  [ -f "$desktop_link" ] || fail "no desktop shortcut"
  [ -f "$menu_link" ] || fail "no start menu shortcut"
  uninstall_entry >"$work/entry"
  [ "$(entry_value DisplayName)" = Parlavo ] || fail "entry: $(cat "$work/entry")"
  [ "$(entry_value DisplayVersion)" = "$version" ] || fail "entry's version: $(entry_value DisplayVersion)"
  [ "$(entry_value Publisher)" = Parlavo ] || fail "entry's publisher: $(entry_value Publisher)"
  [ "$(entry_value InstallLocation)" = "$1" ] || fail "entry's location: $(entry_value InstallLocation)"
  [ "$(entry_value UninstallString)" = "\"$1\\Uninstall.exe\"" ] || fail "entry's uninstaller: $(entry_value UninstallString)"
  [ "$(entry_value QuietUninstallString)" = "\"$1\\Uninstall.exe\" /S" ] ||
    fail "entry's quiet uninstaller: $(entry_value QuietUninstallString)"
  [ "$(entry_value EstimatedSize)" -gt "$model_kib" ] 2>/dev/null || fail "entry's size: $(entry_value EstimatedSize) KiB"
}
# check_nothing_installed INSTDIR_WIN: neither the program nor anything else of it.
check_nothing_installed() {
  [ ! -e "$(winepath -u "$1" 2>/dev/null)/Parlavo.exe" ] || fail "the program is installed"
  [ ! -e "$desktop_link" ] || fail "a desktop shortcut"
  [ ! -e "$menu_link" ] || fail "a start menu shortcut"
  [ -z "$(uninstall_entry)" ] || fail "an entry in the list of programs"
  [ ! -e "$marker" ] || fail "the tool ran: a marker"
}
# main_program INSTDIR_WIN: what the installed main program finds.
main_program() {
  timeout 60 wine "$1\\Parlavo.exe" 2>&1 | tr -d '\r'
}
model_ready_in() {
  cmp -s "$work/model.gguf" "$1/$(store_blob "$model_sha")" || fail "the store's blob is not the hub's file"
  [ -f "$1/$store_manifest_path" ] || fail "no manifest in the store"
}

port_open() { python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null; }
# interactive CASE [ARGUMENTS]: starts the installer with its window; sets
# $installer_pid.
interactive() {
  echo "== $1"
  wine cmd /c "$(as_arg "$setup")${2:+ $2}" >"$work/$1.out" 2>&1 &
  installer_pid=$!
}
# ended_with STATUS: waits for the interactive installer; its status must be STATUS.
ended_with() {
  if kill -0 "$installer_pid" 2>/dev/null; then
    fail "the interactive installer did not end"
    kill "$installer_pid" 2>/dev/null
  fi
  wait "$installer_pid"
  status=$?
  [ "$status" = "$1" ] || fail "interactive installer status $status, expected $1"
}
# registered_uninstaller: the program that the entry's UninstallString names
# in quotes.
registered_uninstaller() { entry_value UninstallString | sed -n 's/^"\(.*\)"$/\1/p'; }
# The uninstaller copies itself to a temporary folder and runs from there: it
# has ended when no program of the prefix runs any more (the hub has ended
# by then).
uninstaller_ended() { timeout 120 wineserver -w; }

# ---- 0: ready ---------------------------------------------------------------
fresh_profile
install ready "$instdir"
expect_status 0 ready
check_installed "$instdir"
model_ready_in "$models"
[ -z "$(find "$local_unix/Parlavo" -name "*$store_partial_suffix" 2>/dev/null)" ] || fail "a partial file is left"
[ -f "$marker" ] || fail "no marker in the user's LOCALAPPDATA"
[ "$(cat "$marker" 2>/dev/null)" = "$local_win\\Parlavo\\models" ] || fail "marker: $(cat "$marker" 2>/dev/null)"
found=$(main_program "$instdir")
[ "$found" = "model_root=$local_win\\Parlavo\\models"$'\n'"model=ready" ] || fail "the main program found: $found"

# ---- 3: the model's preparation cancelled --------------------------------------
fresh_profile
: >"$work/cancel"
PARLAVO_TEST_CANCEL_FILE=$(as_arg "$work/cancel") install cancelled
expect_status 3 cancelled
check_installed "$default_instdir"
[ ! -e "$models/${store_manifest_path%%/*}" ] || fail "a cancelled preparation registered the model"

# ---- 1: cancelled on the folder page --------------------------------------------
fresh_profile
interactive first-page
if [ -z "$(wait_for_window '^Parlavo 安装程序' 60)" ]; then
  fail "no installer window"
else
  sleep 1
  xdotool key Escape
  for _ in $(seq 300); do kill -0 "$installer_pid" 2>/dev/null || break; sleep 0.1; done
fi
ended_with 1
check_nothing_installed "$default_instdir"

# ---- 2: the install folder cannot be made ----------------------------------------
# A file where the default folder would be. (A /D= folder that cannot be made
# is no test of it: a silent install then takes the default folder.)
fresh_profile
mkdir -p "$local_unix/Programs"
echo "not a folder" >"$local_unix/Programs/Parlavo"
install no-folder
expect_status 2 no-folder
check_nothing_installed "$default_instdir"
rm -f "$local_unix/Programs/Parlavo"

# ---- 4: hub down ------------------------------------------------------------------
kill "$hub_pid" 2>/dev/null; wait "$hub_pid" 2>/dev/null; hub_pid=
fresh_profile
install hub-down "$instdir"
expect_status 4 hub-down
check_installed "$instdir"
found=$(main_program "$instdir")
[ "$(sed -n 2p <<<"$found")" = "model=missing" ] || fail "the main program found: $found"

# ---- 4: the tool crashes or cannot be started ---------------------------------------
# A tool that dies of an access violation, and a model_setup.exe that is no
# program at all (as if damaged): the main program installed for both.
echo "not a program" >"$work/not-a-program.exe"
for tool in crashing_tool not-a-program; do
  fresh_profile
  if [ "$tool" = crashing_tool ]; then file=$bin/crashing_tool.exe; else file=$work/not-a-program.exe; fi
  make_installer "$file" "Parlavo-Setup-$tool.exe"
  echo "== $tool"
  timeout 120 wine "$installer" /S >"$work/$tool.out" 2>&1
  status=$?
  [ "$status" = 4 ] || { fail "$tool: installer status $status, expected 4"; cat "$work/$tool.out"; }
  [ -f "$local_unix/Programs/Parlavo/Parlavo.exe" ] || fail "$tool: the main program is not installed"
done

# ---- 4: interactive, hub down -------------------------------------------------------
fresh_profile
rm -f "$work/serve.ready"
OLLAMA_STANDIN_READY_FILE=$(as_arg "$work/serve.ready") interactive interactive "/D=$instdir"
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
ended_with 4
check_installed "$instdir"

# ---- 0: an upgrade from an earlier store ------------------------------------------
# The hub is down: the model can only come from the earlier store.
fresh_profile
earlier_win='C:\旧 版本\models'
earlier=$(winepath -u "$earlier_win" 2>/dev/null)
rm -rf "${earlier%/models}"
mkdir -p "$(dirname "$earlier/$(store_blob "$model_sha")")" "$(dirname "$marker")"
cp "$work/model.gguf" "$earlier/$(store_blob "$model_sha")"
# Saved as Notepad and PowerShell 5.1 save UTF-8, with a byte-order mark,
# which the runtime ignores.
printf '\xEF\xBB\xBF%s\r\n' "$earlier_win" >"$marker"
install upgrade "$instdir"
expect_status 0 upgrade
model_ready_in "$models"
[ "$(cat "$marker" 2>/dev/null)" = "$local_win\\Parlavo\\models" ] || fail "marker after the upgrade: $(cat "$marker" 2>/dev/null)"
found=$(main_program "$instdir")
[ "$(sed -n 2p <<<"$found")" = "model=ready" ] || fail "the main program found: $found"
rm -rf "${earlier%/models}"

# ---- 0: an upgrade without a folder named ----------------------------------------
# It goes where the installed program is, not into the default folder beside
# it (a second copy, the first one without an entry).
install upgrade-in-place
expect_status 0 upgrade-in-place
check_installed "$instdir"
[ ! -e "$local_unix/Programs/Parlavo" ] || fail "the upgrade installed into the default folder"

# ---- the uninstaller, silently: the store stays --------------------------------------
echo "== uninstall, silently"
# The user has moved the store elsewhere: the marker names it.
moved_win='C:\模型 库\models'
moved=$(winepath -u "$moved_win" 2>/dev/null)
rm -rf "${moved%/models}"
mkdir -p "${moved%/models}/${store_download_dir##*/}"
mv "$models" "$moved"
printf '%s' "$moved_win" >"$marker"
echo "an unfinished download" >"${moved%/models}/${store_download_dir##*/}/$store_model_file_name$store_partial_suffix"
uninstall_entry >"$work/entry"
timeout 120 wine "$(registered_uninstaller)" /S >"$work/uninstall-silent.out" 2>&1
uninstaller_ended
[ ! -e "$(winepath -u "$instdir" 2>/dev/null)" ] || fail "the install folder is left: $(ls -R "$(winepath -u "$instdir")")"
[ ! -e "$desktop_link" ] || fail "the desktop shortcut is left"
[ ! -e "$menu_link" ] || fail "the start menu shortcut is left"
[ -z "$(uninstall_entry)" ] || fail "the entry is left in the list of programs"
# The marker stays with the store it names, for a reinstall to find.
[ "$(cat "$marker" 2>/dev/null)" = "$moved_win" ] || fail "the marker of the kept store is gone"
model_ready_in "$moved"
[ -f "${moved%/models}/${store_download_dir##*/}/$store_model_file_name$store_partial_suffix" ] ||
  fail "the download files are gone"
# A reinstall finds the model in the kept store (the hub is still down).
install reinstall "$instdir"
expect_status 0 reinstall
check_installed "$instdir"
model_ready_in "$models"
rm -rf "${moved%/models}"

# ---- the uninstaller, interactively: the store goes after 是 -------------------------
echo "== uninstall, 是"
mkdir -p "$downloads"
echo "an unfinished download" >"$downloads/$store_model_file_name$store_partial_suffix"
echo "the user's own" >"$downloads/笔记.txt"
# The store may be one that Ollama itself uses, holding the user's other
# models; the install folder may hold a folder "ollama" of the user's. 是
# deletes our model and our program, and none of theirs.
# Ollama's own pull of the model adds a template layer, which the other
# model names too.
other_manifest=$models/${store_manifest_path%/*/*}/llama3/latest
other_digest=$(printf 'a%.0s' $(seq 64))
other_blob=$models/$(store_blob "$other_digest")
shared_digest=$(printf 'b%.0s' $(seq 64))
shared_blob=$models/$(store_blob "$shared_digest")
mkdir -p "$(dirname "$other_manifest")"
echo "another model" >"$other_blob"
echo "a template" >"$shared_blob"
python3 - "$models/$store_manifest_path" "$other_manifest" "$other_digest" "$shared_digest" <<'PY'
import json, sys
ours, other, other_digest, shared_digest = sys.argv[1:]
template = {"mediaType": "application/vnd.ollama.image.template", "digest": "sha256:" + shared_digest, "size": 11}
manifest = json.load(open(ours))
manifest["layers"].append(template)
open(ours, "w").write(json.dumps(manifest, separators=(",", ":")))
model = {"mediaType": "application/vnd.ollama.image.model", "digest": "sha256:" + other_digest, "size": 14}
open(other, "w").write(json.dumps({"schemaVersion": 2, "layers": [model, template]}, separators=(",", ":")))
PY
instdir_unix=$(winepath -u "$instdir" 2>/dev/null)
echo "the user's own" >"$instdir_unix/ollama/用户的模型.txt"
# The runtime's work folder holds files only: a folder in it, here a link to
# one elsewhere, is none of ours.
mkdir -p "$work/elsewhere"
echo "the user's own" >"$work/elsewhere/文件.txt"
mkdir -p "$models/.parlavo"
ln -s "$work/elsewhere" "$models/.parlavo/link"
uninstall_entry >"$work/entry"
timeout 120 wine "$(registered_uninstaller)" >"$work/uninstall-yes.out" 2>&1
if [ -z "$(wait_for_window '^Parlavo 卸载程序' 60)" ]; then
  fail "no uninstaller window"
else
  sleep 1
  xdotool key Return  # 卸载 on the confirmation page
  # The question comes as a second window of the same title.
  for _ in $(seq 300); do [ "$(find_windows --name '^Parlavo 卸载程序' | wc -l)" -ge 2 ] && break; sleep 0.1; done
  [ "$(find_windows --name '^Parlavo 卸载程序' | wc -l)" -ge 2 ] || fail "no question about the model"
  sleep 1
  xdotool key y  # 是
  for _ in $(seq 30); do
    window_shown '^Parlavo 卸载程序' || break
    sleep 1
    xdotool key Return  # 关闭 on the last page
  done
fi
uninstaller_ended
[ ! -e "$models/$(store_blob "$model_sha")" ] || fail "the model's blob is left"
[ ! -e "$models/$store_manifest_path" ] || fail "the model's manifest is left"
[ -z "$(find "$models/${store_blob_path%%/*}" -type f ! -name "${other_blob##*/}" ! -name "${shared_blob##*/}" 2>/dev/null)" ] ||
  fail "blobs of the model are left: $(ls -A "$models/${store_blob_path%%/*}")"
[ -f "$other_manifest" ] || fail "another model's manifest is gone"
[ -f "$other_blob" ] || fail "another model's blob is gone"
[ -f "$shared_blob" ] || fail "a blob that another model shares is gone"
[ -f "$work/elsewhere/文件.txt" ] || fail "a file in a folder linked from the store's work folder is gone"
[ -z "$(find "$downloads" -name "$store_model_file_name*" 2>/dev/null)" ] || fail "the model's download files are left"
[ -f "$downloads/笔记.txt" ] || fail "the user's file in the download folder is gone"
[ "$(cd "$instdir_unix" 2>/dev/null && find . -type f)" = "./ollama/用户的模型.txt" ] ||
  fail "the install folder holds: $(cd "$instdir_unix" 2>/dev/null && find . -type f)"
[ -z "$(uninstall_entry)" ] || fail "the entry is left in the list of programs"
[ ! -e "$marker" ] || fail "the marker is left"

left_in_home=$(find "$HOME" -mindepth 1 -printf '%P\n' | head -n 5)
[ -z "$left_in_home" ] || fail "written into the home folder: $(echo $left_in_home)"

if [ "$failures" -gt 0 ]; then
  echo "installer tests: $failures failure(s)"
  exit 1
fi
echo "installer tests passed"
