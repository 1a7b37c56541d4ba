#!/usr/bin/env bash
# scripts/release.sh when a step fails: it must stop with a failure status and
# show what the failing step printed (a compiler's error goes to standard
# output under Ninja), never end silently.
#
#   release_script_test.sh SOURCE_DIR
#
# The builds are a stand-in cmake on PATH that fails its build step, so the
# test takes no time.
set -uo pipefail
source=${1:?usage: release_script_test.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<'SH'
#!/usr/bin/env bash
if [ "$1" = --build ]; then
  echo "FAILED: setup/CMakeFiles/model_setup.dir/version.rc.res"
  echo "windres: preprocessing failed."
  echo "ninja: build stopped: subcommand failed."
  exit 1
fi
exit 0
SH
chmod +x "$work/bin/cmake"

PATH=$work/bin:$PATH JOBS=1 SOURCE_DATE_EPOCH=1 bash "$source/scripts/release.sh" "$work/dist" >"$work/out" 2>&1
status=$?
[ "$status" != 0 ] || fail "release.sh ended with status 0 after a failed build"
grep -q 'windres: preprocessing failed.' "$work/out" || { cat "$work/out"; fail "release.sh did not show the build's error"; }
[ ! -e "$work/dist/SHA256SUMS" ] || fail "release.sh wrote SHA256SUMS after a failed build"

[ "$failures" -eq 0 ] || exit 1
echo "release script tests passed"
