#!/usr/bin/env bash
# Makes a fresh Wine prefix for the Windows tests at $1, with the Chinese UI
# fonts mapped to Noto Sans CJK SC so that text renders instead of boxes.
# Nothing of it reaches the home directory of whoever runs it: the profile's
# shell folders (Desktop, Documents, ...) are folders of the prefix, not
# links to $HOME, and winemenubuilder, which turns shortcuts into menu entries
# and .desktop files there, never runs.
set -euo pipefail
prefix=$1
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# A server still running on the old prefix (a test run stopped before its
# end) would serve the new one from the deleted folder: its server socket is
# found by the folder's inode, which the new folder may well get again.
[ -d "$prefix" ] && { wineserver -k 2>/dev/null || true; }
rm -rf "$prefix"
mkdir -p "$prefix"
wineboot -i >/dev/null 2>&1 || true
wineserver -w || true
for link in "$prefix"/drive_c/users/*/*; do
  if [ -L "$link" ]; then
    rm "$link"
    mkdir "$link"
  fi
done
reg=$(mktemp --suffix=.reg)
cat >"$reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\DllOverrides]
"winemenubuilder.exe"=""

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Microsoft YaHei UI"="Noto Sans CJK SC"
"Microsoft YaHei"="Noto Sans CJK SC"
"Tahoma"="Noto Sans CJK SC"
"MS Shell Dlg"="Noto Sans CJK SC"
"MS Shell Dlg 2"="Noto Sans CJK SC"
"Segoe UI"="Noto Sans CJK SC"
"System"="Noto Sans CJK SC"
REG
wine regedit "$reg" >/dev/null 2>&1 || true
rm -f "$reg"
wineserver -w || true
