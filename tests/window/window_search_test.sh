#!/usr/bin/env bash
# The window tests' search for a window (window_session.sh) while other
# windows come and go, as Wine's do while a program starts: a window that
# appears is found, and one that never does is waited for only as long as
# asked.
#
#   window_search_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/window/window_session.sh
. "$here/window_session.sh"

churn_pid=
cleanup() {
  [ -n "$churn_pid" ] && kill "$churn_pid" 2>/dev/null && wait "$churn_pid" 2>/dev/null
  end_session
}
trap cleanup EXIT
start_display

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

python3 "$here/x_window_churn.py" --keep "target window" 1 &
churn_pid=$!

started=$SECONDS
id=$(wait_for_window '^target window$' 30)
[ -n "$id" ] || fail "the window that appeared after 1 s was not found (after $((SECONDS - started)) s)"
[ -z "$id" ] || [ "$(xdotool getwindowname "$id")" = "target window" ] || fail "found another window: $id"
window_shown '^target window$' || fail "window_shown does not see the window"

started=$SECONDS
id=$(wait_for_window '^no such window$' 3)
elapsed=$((SECONDS - started))
[ -z "$id" ] || fail "found a window that is not there: $id"
[ "$elapsed" -ge 2 ] || fail "gave up after $elapsed s, not after 3"
[ "$elapsed" -le 20 ] || fail "waited $elapsed s for 3"
! window_shown '^no such window$' || fail "window_shown sees a window that is not there"

[ "$failures" = 0 ] && echo "window search tests: passed"
exit $((failures > 0))
