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
# shared services, which the later programs of the prefix use. The file is
# printed as it grows, without the carriage returns of Windows line ends
# (which gtest_discover_tests would take for part of a test's name), and the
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

# Marks the command's environment, which Wine hands on to the programs it
# starts: a console host runs in a session of its own (setsid), and only this
# finds it.
mark="TEST_SESSION_MARK=$$.$(date +%s%N)"

# The command's session and whatever carries its mark, as "PID STAT COMM".
leftovers() {
  local env pids=()
  while read -r env; do
    env=${env#/proc/}
    pids+=("${env%/environ}")
  done < <(grep -lzx -- "$mark" /proc/[0-9]*/environ 2>/dev/null)
  {
    ps -o pid=,stat=,comm= -s "$session" 2>/dev/null
    [ ${#pids[@]} = 0 ] || ps -o pid=,stat=,comm= -p "${pids[*]}" 2>/dev/null
  } | sort -u
}

end_leftovers() {
  [ -n "$session" ] || return 0
  local pid state comm killed
  for _ in $(seq 50); do
    killed=0
    while read -r pid state comm; do
      [[ $comm =~ $shared ]] && continue
      # A zombie holds nothing; one whose parent is a shared service may
      # never be reaped, and killing it again would succeed every time.
      [[ $state == Z* ]] && continue
      kill -KILL "$pid" 2>/dev/null && killed=1
    done < <(leftovers)
    [ "$killed" = 0 ] && return 0
    sleep 0.1
  done
}
trap end_leftovers EXIT
trap 'exit 143' TERM INT HUP

# Opened and unlinked at once, so that nothing is left in the temporary
# folder even when CTest kills us before any trap can run.
exec 3<"$out" 4>"$out"
rm -f "$out"
# A background command of a script is no group leader, so setsid makes its
# session without a fork: the session's id is the command's process id.
setsid env "$mark" "$@" </dev/null >&4 2>&1 3<&- 4>&- &
session=$!
# The file is passed on as it grows, not once the command has ended: CTest
# kills a test past its time-out with SIGKILL, and what it printed until then
# is what tells where it hung. The reader is a child of ours, so it ends with
# us (having read to the end of the file), or with our process tree when CTest
# kills it; whatever the command left behind has the file, not CTest's pipe.
tail -s 0.1 -c +1 -f --pid=$$ - <&3 3<&- 4>&- | sed -u 's/\r$//' &
exec 3<&- 4>&-
wait "$session" 2>/dev/null
status=$?
end_leftovers
exit "$status"
