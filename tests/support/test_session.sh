#!/usr/bin/env bash
# Runs one test of the Windows build for CTest (the test programs' emulator,
# with "wine" as COMMAND, and the wrapper of the test scripts):
#
#   test_session.sh COMMAND [ARG...]
#
# Wine may leave processes behind a test (a console host it started for a
# child, say) that keep the standard handles they inherited. Given CTest's
# pipe, they would keep CTest waiting for the test's time-out. So the command
# writes into a file of ours instead and runs in a session of its own; once it
# has ended, whatever is left of that session is ended too, except Wine's
# shared services, which the later programs of the prefix use. Then the output
# is printed, without the carriage returns of Windows line ends (which
# gtest_discover_tests would take for part of a test's name), and the
# command's status returned.
set -uo pipefail
# Wine turns Windows file names into Unix ones in the locale's character set,
# and the tests' paths are Chinese: the C locale (a CI runner or a root
# without LANG) cannot hold them. C.UTF-8 is in every glibc.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *UTF-8* | *utf8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
out=$(mktemp)
session=
# Started by whichever program first needs them, and shared by all after it.
shared='^(wineserver(64)?|services\.exe|winedevice\.exe|plugplay\.exe|svchost\.exe|rpcss\.exe|explorer\.exe)$'

end_leftovers() {
  [ -n "$session" ] || return 0
  local pid comm killed
  for _ in $(seq 50); do
    killed=0
    while read -r pid comm; do
      [[ $comm =~ $shared ]] && continue
      kill -KILL "$pid" 2>/dev/null && killed=1
    done < <(ps -o pid=,comm= -s "$session" 2>/dev/null)
    [ "$killed" = 0 ] && return 0
    sleep 0.1
  done
}
trap 'end_leftovers; rm -f "$out"' EXIT
trap 'exit 143' TERM INT HUP

# A background command of a script is no group leader, so setsid makes its
# session without a fork: the session's id is the command's process id.
setsid "$@" </dev/null >"$out" 2>&1 &
session=$!
wait "$session"
status=$?
end_leftovers
sed 's/\r$//' "$out"
exit "$status"
