#!/usr/bin/env bash
# Builds the release presets (native-release, windows-release: no test hooks)
# and writes the release archives:
#
#   scripts/release.sh [OUT_DIR]   (OUT_DIR: dist/)
#
#   parlavo-model-setup-<version>-windows-x64.zip
#   parlavo-model-setup-<version>-linux-x86_64.tar.gz
#   SHA256SUMS
#
# and prints their sizes, and the tool's in each. Each archive holds one
# folder of its own name with the stripped tool, product_config.json and
# THIRD-PARTY-NOTICES.txt (scripts/third-party-notices.sh). Two runs from the same
# commit give the same bytes wherever the tree lies: the builds carry no path
# and no time stamp (MODEL_SETUP_REPRODUCIBLE), and the archives list their
# members sorted, with the commit's time, owner 0 and fixed modes.
# The archives' time is SOURCE_DATE_EPOCH, else the commit's; JOBS is the
# build's width.
set -euo pipefail
# A relative OUT_DIR is the caller's, not the tree's.
out=${1:-}
[ -z "$out" ] || [[ $out = /* ]] || out=$PWD/$out
cd "$(dirname "$0")/.."
root=$PWD
out=${out:-$root/dist}
jobs=${JOBS:-$(nproc)}
export LC_ALL=C TZ=UTC
# What is shipped is what the presets say: no compiler or linker flags from
# the environment (CMake would read them at configure time).
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
# The archives' time stamps. The builds do not see it: GNU ld would write it
# into the PE header, which is to stay empty.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
unset SOURCE_DATE_EPOCH

# "2.0.62 Beta" gives 2.0.62-beta.
version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' product_config.json |
  tr '[:upper:]' '[:lower:]' | tr -s ' ' '-')
name=parlavo-model-setup-$version

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
out=$(cd "$out" && pwd)

# quietly COMMAND...: no output when it works; all of it when it fails (Ninja
# prints a compiler's errors on standard output), and the script stops.
quietly() {
  "$@" >"$work/step.log" 2>&1 || {
    cat "$work/step.log" >&2
    echo "release.sh: failed: $*" >&2
    exit 1
  }
}

# build PRESET BUILD_DIR STAGE: the tool's install component, stripped.
build() {
  local preset=$1 dir=$2 stage=$3
  # --fresh: a fresh cache, so that nothing set by hand in an earlier
  # configure of this directory (a sanitizer, flags) reaches the release. The
  # objects stay and are rebuilt only if their commands change.
  quietly cmake --preset "$preset" -G Ninja --fresh -DMODEL_SETUP_BUILD_TESTS=OFF
  quietly cmake --build "$dir" --target model_setup -j "$jobs"
  # strip rewrites a PE header with the time of day, or with SOURCE_DATE_EPOCH
  # when set: 0 keeps the field empty, as the link left it.
  quietly env SOURCE_DATE_EPOCH=0 cmake --install "$dir" --component tool --prefix "$work/install-$preset" --strip
  mkdir -p "$stage"
  cp "$work/install-$preset/bin/"* "$stage/"
}

# shipped_clean FILE: refuses a program that holds a test hook's name (a hook
# outside its MODEL_SETUP_TEST_HOOKS guard) or the path of this tree, in UTF-8
# or UTF-16 (the Windows API's strings).
shipped_clean() {
  python3 - "$1" "$root" <<'PY'
import sys
path, tree = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
for word in ("PARLAVO_TEST_", tree):
    for encoding in ("utf-8", "utf-16-le"):
        if word.encode(encoding) in data:
            sys.exit(f"release.sh: {path} holds {word!r} ({encoding}): not fit for a release")
PY
}

# Fixed modes, whatever the umask: the tool 0755, the rest 0644.
normalise() {
  local stage=$1
  find "$stage" -type d -exec chmod 0755 {} +
  find "$stage" -type f -exec chmod 0644 {} +
  chmod 0755 "$stage"/model_setup*
}

windows=$work/windows/$name-windows-x64
build windows-release "$root/build-windows-release" "$windows"
shipped_clean "$windows/model_setup.exe"
bash "$root/scripts/third-party-notices.sh" windows "$windows/model_setup.exe" >"$windows/THIRD-PARTY-NOTICES.txt"
normalise "$windows"

linux=$work/linux/$name-linux-x86_64
build native-release "$root/build-release" "$linux"
shipped_clean "$linux/model_setup"
bash "$root/scripts/third-party-notices.sh" linux "$linux/model_setup" >"$linux/THIRD-PARTY-NOTICES.txt"
normalise "$linux"

rm -f "$out/$name-windows-x64.zip" "$out/$name-linux-x86_64.tar.gz" "$out/SHA256SUMS"
# zip from Python: members sorted, every time stamp the commit's (no earlier
# than 1980, which zip cannot hold), Unix modes, no extra fields.
python3 - "$work/windows" "$out/$name-windows-x64.zip" "$epoch" <<'PY'
import os, sys, time, zipfile
base, target, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
stamp = time.gmtime(max(epoch, 315532800))[:6]
paths = []
for directory, dirs, files in os.walk(base):
    for entry in dirs:
        paths.append(os.path.join(directory, entry) + "/")
    for entry in files:
        paths.append(os.path.join(directory, entry))
with zipfile.ZipFile(target, "w") as archive:
    for path in sorted(paths):
        name = os.path.relpath(path, base) + ("/" if path.endswith("/") else "")
        info = zipfile.ZipInfo(name, date_time=stamp)
        info.create_system = 3
        mode = os.stat(path).st_mode
        info.external_attr = (mode & 0xFFFF) << 16
        if name.endswith("/"):
            info.external_attr |= 0x10
            archive.writestr(info, b"")
        else:
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as source:
                archive.writestr(info, source.read(), compresslevel=9)
PY
tar -C "$work/linux" --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
  --format=gnu -cf - "$name-linux-x86_64" | gzip -9n >"$out/$name-linux-x86_64.tar.gz"
(cd "$out" && sha256sum "$name-linux-x86_64.tar.gz" "$name-windows-x64.zip" >SHA256SUMS)

# The sizes, in bytes: the archives, and the tool in each once unpacked.
for file in "$name-windows-x64.zip" "$name-linux-x86_64.tar.gz" SHA256SUMS; do
  printf '%10d  %s\n' "$(stat -c %s "$out/$file")" "$out/$file"
done
printf '%10d  %s\n' "$(stat -c %s "$windows/model_setup.exe")" "model_setup.exe, unpacked from the zip"
printf '%10d  %s\n' "$(stat -c %s "$linux/model_setup")" "model_setup, unpacked from the tar.gz"
