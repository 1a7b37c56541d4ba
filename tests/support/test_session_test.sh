#!/usr/bin/env bash
# tests/support/test_session.sh, with commands that leave a process behind
# holding their output, as Wine's console hosts do:
#
#   test_session_test.sh SOURCE_DIR
#
# The wrapper must return as soon as the command ends, with its status and
# its whole output (carriage returns of Windows line ends taken out), and end
# what the command left in its session, but not a process of that session
# named as one of Wine's shared services.
set -uo pipefail
session=${1:?usage: test_session_test.sh SOURCE_DIR}/tests/support/test_session.sh
work=$(mktemp -d)
trap 'kill $(cat "$work"/*.pid 2>/dev/null) 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The leftover holds the wrapper's standard output; were it CTest's pipe, the
# command substitution here would wait for the leftover's 60 s.
start=$SECONDS
out=$(bash "$session" bash -c "printf 'one\r\ntwo\n'; sleep 60 & echo \$! >'$work/left.pid'; exit 3")
status=$?
[ $((SECONDS - start)) -lt 20 ] || fail "returned after $((SECONDS - start)) s, not when the command ended"
[ "$status" = 3 ] || fail "status $status, expected 3"
[ "$out" = $'one\ntwo' ] || fail "output: $(printf %q "$out")"
left=$(cat "$work/left.pid")
for _ in $(seq 50); do kill -0 "$left" 2>/dev/null || break; sleep 0.1; done
kill -0 "$left" 2>/dev/null && fail "the leftover $left still runs"

# Wine starts a console host in a session of its own (setsid), so it is no
# longer in the test's session; it is the test's leftover all the same.
bash "$session" bash -c "setsid sleep 60 & echo \$! >'$work/escaped.pid'" >/dev/null
escaped=$(cat "$work/escaped.pid")
for _ in $(seq 50); do kill -0 "$escaped" 2>/dev/null || break; sleep 0.1; done
kill -0 "$escaped" 2>/dev/null && fail "the leftover $escaped in a session of its own still runs"

# A shared service of Wine's, started by the first program that needs it,
# stays for the programs after it.
cp "$(command -v sleep)" "$work/services.exe"
bash "$session" bash -c "'$work/services.exe' 60 & echo \$! >'$work/service.pid'" >/dev/null
service=$(cat "$work/service.pid")
sleep 0.5
kill -0 "$service" 2>/dev/null || fail "the shared service was ended"

# A leftover ended while a shared service is its parent stays a zombie until
# that service reaps it, which may be never: it is gone all the same, and
# must not keep the wrapper killing it again and again.
start=$SECONDS
bash "$session" bash -c "( sleep 0.3 & exec '$work/services.exe' 60 ) & echo \$! >'$work/reaper.pid'; sleep 0.1" >/dev/null
[ $((SECONDS - start)) -lt 3 ] || fail "a zombie in the session held the wrapper $((SECONDS - start)) s"

# CTest ends a test past its time-out with SIGKILL (and a careless hand with
# SIGTERM): what the test printed until then is what tells where it hung, so
# it must already have reached CTest. Under SIGTERM the command and its
# leftovers end with the wrapper too.
for signal in TERM KILL; do
  rm -f "$work/hung.pid" "$work/hung-command.pid"
  bash "$session" bash -c "echo \$\$ >'$work/hung-command.pid'; echo before-the-hang; sleep 60 & echo \$! >'$work/hung.pid'; sleep 60" \
    >"$work/hung.out" 2>&1 &
  wrapper=$!
  for _ in $(seq 100); do [ -s "$work/hung.pid" ] && break; sleep 0.1; done
  sleep 0.5
  kill -"$signal" "$wrapper"
  wait "$wrapper" 2>/dev/null
  status=$?
  grep -qx before-the-hang "$work/hung.out" \
    || fail "output after SIG$signal: $(printf %q "$(cat "$work/hung.out")")"
  if [ "$signal" = KILL ]; then
    # Nobody was left to end them: CTest would end our process tree.
    kill "$(cat "$work/hung.pid")" "$(cat "$work/hung-command.pid")" 2>/dev/null
    continue
  fi
  [ "$status" = 143 ] || fail "status $status after SIGTERM, expected 143"
  hung=$(cat "$work/hung.pid")
  for _ in $(seq 50); do kill -0 "$hung" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$hung" 2>/dev/null && fail "the hung command's leftover $hung still runs"
done

if [ "$failures" -gt 0 ]; then
  echo "test_session tests: $failures failure(s)"
  exit 1
fi
echo "test_session tests passed"
