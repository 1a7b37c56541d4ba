#!/usr/bin/env bash
# scripts/release.sh when something is wrong, with a stand-in cmake on PATH so
# that the test takes no time:
#   - a build step fails: the script stops with a failure status and shows
#     what the step printed (Ninja puts a compiler's errors on standard
#     output), never ending silently;
#   - the installed program holds a test hook's name (UTF-8 or UTF-16) or the
#     path of the source tree: the script refuses it and writes no SHA256SUMS;
#   - a relative OUT_DIR is taken from the caller's working directory.
#
#   release_script_test.sh SOURCE_DIR
set -uo pipefail
source=${1:?usage: release_script_test.sh SOURCE_DIR}
source=$(cd "$source" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/bin"
# FAKE_BUILD=fail: the build step fails. FAKE_PROGRAM: a file that the install
# step puts where the tool would be.
cat >"$work/bin/cmake" <<'SH'
#!/usr/bin/env bash
case $1 in
  --build)
    if [ "${FAKE_BUILD:-}" = fail ]; then
      echo "FAILED: setup/CMakeFiles/model_setup.dir/version.rc.res"
      echo "windres: preprocessing failed."
      echo "ninja: build stopped: subcommand failed."
      exit 1
    fi ;;
  --install)
    while [ $# -gt 0 ] && [ "$1" != --prefix ]; do shift; done
    mkdir -p "$2/bin"
    cp "$FAKE_PROGRAM" "$2/bin/model_setup.exe"
    cp "$FAKE_PROGRAM" "$2/bin/model_setup" ;;
esac
exit 0
SH
chmod +x "$work/bin/cmake"

# release CASE: runs the script; sets $status, output in $work/CASE.out.
release() {
  rm -rf "$work/dist"
  PATH=$work/bin:$PATH JOBS=1 SOURCE_DATE_EPOCH=1 bash "$source/scripts/release.sh" "$work/dist" >"$work/$1.out" 2>&1
  status=$?
}

echo "== build fails"
: >"$work/empty"
FAKE_BUILD=fail FAKE_PROGRAM=$work/empty release build-fails
[ "$status" != 0 ] || fail "release.sh ended with status 0 after a failed build"
grep -q 'windres: preprocessing failed.' "$work/build-fails.out" ||
  { cat "$work/build-fails.out"; fail "release.sh did not show the build's error"; }
[ ! -e "$work/dist/SHA256SUMS" ] || fail "release.sh wrote SHA256SUMS after a failed build"

echo "== a relative OUT_DIR from another working directory"
# It names a folder below the caller's working directory, as any command's
# relative path does, not below the source tree. (The script makes it before
# it builds.)
mkdir -p "$work/caller"
(cd "$work/caller" && FAKE_BUILD=fail FAKE_PROGRAM=$work/empty PATH=$work/bin:$PATH JOBS=1 SOURCE_DATE_EPOCH=1 \
  bash "$source/scripts/release.sh" release-out-$$ >/dev/null 2>&1)
[ -d "$work/caller/release-out-$$" ] || fail "a relative OUT_DIR was not taken from the working directory"
[ ! -e "$source/release-out-$$" ] || { rm -rf "${source:?}/release-out-$$"; fail "a relative OUT_DIR went below the source tree"; }

# CASE|WHAT THE PROGRAM HOLDS|ENCODING
while IFS='|' read -r name word encoding; do
  echo "== program holds $name"
  python3 -c 'import sys; open(sys.argv[1], "wb").write(b"MZ\0" + sys.argv[2].encode(sys.argv[3]) + b"\0")' \
    "$work/program" "$word" "$encoding"
  FAKE_PROGRAM=$work/program release "$name"
  [ "$status" != 0 ] || fail "$name: release.sh took the program"
  grep -q 'not fit for a release' "$work/$name.out" || { cat "$work/$name.out"; fail "$name: no reason given"; }
  [ ! -e "$work/dist/SHA256SUMS" ] || fail "$name: release.sh wrote SHA256SUMS"
done <<CASES
hook-utf8|PARLAVO_TEST_MODEL_URL|utf-8
hook-utf16|PARLAVO_TEST_CANCEL_FILE|utf-16-le
tree-path|$source/setup/resources.cpp|utf-8
CASES

[ "$failures" -eq 0 ] || exit 1
echo "release script tests passed"
