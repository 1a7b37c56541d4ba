#!/usr/bin/env bash
# The unattended mode's status as a person at a terminal sees it, with the
# real tool against the stand-ins: on a terminal (a pty, Linux build) one line
# redrawn in place with the log lines above it; into a pipe or a file (both
# builds) one line per status.
#
#   terminal_progress_tests.sh native BIN_DIR   # BIN_DIR/model_setup, stand-ins
#   terminal_progress_tests.sh wine BIN_DIR     # BIN_DIR/*.exe under Wine
set -uo pipefail

platform=${1:?usage: terminal_progress_tests.sh native|wine BIN_DIR}
bin=${2:?usage: terminal_progress_tests.sh native|wine BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)
# Four pieces at about 8 MB/s: a few download statuses half a second apart.
model_size=$((16 * 1024 * 1024))
rate=8000000

work=$(mktemp -d)
hub_pid=
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

case $platform in
  native) run=(); exe=""; as_arg() { printf '%s' "$1"; } ;;
  wine)
    run=(wine); exe=.exe
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    as_arg() { winepath -w "$1" 2>/dev/null; }
    ;;
  *) echo "unknown platform: $platform" >&2; exit 2 ;;
esac

failures=0
total=0
fail() { echo "    FAIL: $*"; case_ok=0; }
begin() { echo "== $1"; total=$((total + 1)); case_ok=1; }
end() { if [ "$case_ok" = 1 ]; then echo "    ok"; else failures=$((failures + 1)); fi; }

# world NAME: a fresh home, a hub serving the model slowly, and the command
# line of the tool in "${tool[@]}".
world() {
  local dir=$work/$1
  mkdir -p "$dir/home" "$dir/localappdata" "$dir/tmp"
  "${run[@]}" "$bin/model_hub_standin$exe" --size "$model_size" --seed 9 --rate "$rate" \
    --port-file "$(as_arg "$dir/hub.port")" --print-sha256 >"$dir/hub.out" 2>&1 &
  hub_pid=$!
  for _ in $(seq 300); do [ "$(tr -d '\r' <"$dir/hub.out" | grep -c .)" -ge 2 ] && break; sleep 0.1; done
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  export HOME=$dir/home TMPDIR=$dir/tmp LOCALAPPDATA=$(as_arg "$dir/localappdata") PARLAVO_TEST_OLLAMA_PORT=$port
  export PARLAVO_TEST_MODEL_URL=$(tr -d '\r' <"$dir/hub.out" | sed -n 1p)
  export PARLAVO_TEST_MODEL_SHA256=$(tr -d '\r' <"$dir/hub.out" | sed -n 2p) PARLAVO_TEST_MODEL_SIZE=$model_size
  tool=("${run[@]}" "$bin/model_setup$exe" "$(as_arg "$bin/ollama_standin$exe")"
        --model-root "$(as_arg "$dir/home/Parlavo/models")" --no-window)
}
stop_hub() { [ -n "$hub_pid" ] && { kill "$hub_pid" 2>/dev/null; wait "$hub_pid" 2>/dev/null; hub_pid=; }; }

begin "into a pipe and a file: one line per status, no carriage return, the log on standard output"
world pipe
"${tool[@]}" 2>"$work/pipe/err" | cat >"$work/pipe/out"
status=${PIPESTATUS[0]}
stop_hub
[ "$status" = 0 ] || fail "exit status $status: $(head -c 400 "$work/pipe/err")"
grep -q $'\r' "$work/pipe/err" && fail "a carriage return in the status stream"
downloads=$(grep -c '^正在从魔搭下载翻译模型\.\.\. ' "$work/pipe/err")
[ "$downloads" -ge 2 ] || fail "$downloads download status lines: $(cat "$work/pipe/err")"
grep -qx '正在检查本地环境\.\.\.' "$work/pipe/err" || fail "no first status line"
grep -q '^正在从魔搭下载' "$work/pipe/out" && fail "a status on standard output"
grep -q . "$work/pipe/out" || fail "no log lines"
end

# Lines of a run with the world's folder and every number made alike, so that
# the runs of two worlds compare.
alike() { tr -d '\r' <"$1" | sed -E -e "s#$work/[a-z]+#WORLD#g" -e 's/[0-9][0-9.]*/N/g' | grep -v '^$'; }
# same_lines LOG SCREEN: the screen's non-empty lines are the log's lines,
# in order, each once.
same_lines() { diff <(alike "$1") <(alike "$2") >/dev/null; }

if [ "$platform" = native ]; then
  begin "on a terminal: the status is one line redrawn in place, the log lines above it"
  world tty
  python3 "$here/run_in_pty.py" 100 "$work/tty/screen" "$work/tty/raw" "${tool[@]}"
  status=$?
  stop_hub
  [ "$status" = 0 ] || fail "exit status $status: $(head -c 400 "$work/tty/raw")"
  screen=$work/tty/screen
  # The raw stream redrew the download status several times in place.
  redraws=$(grep -ao $'\x1b\\[K正在从魔搭下载翻译模型' "$work/tty/raw" | wc -l)
  [ "$redraws" -ge 2 ] || fail "$redraws in-place download statuses"
  # On the screen no status is left behind: no download status at all, and
  # the outcome once, as the last log line said it.
  grep -q '正在从魔搭下载翻译模型' "$screen" && fail "a stale download status on the screen: $(cat "$screen")"
  [ "$(grep -c '^正在检查本地环境' "$screen")" = 0 ] || fail "the first status stayed on the screen"
  [ "$(grep -v '^$' "$screen" | tail -n1)" = "翻译模型已准备完成。" ] || fail "the last line is not the outcome: $(cat "$screen")"
  [ "$(grep -c '翻译模型已准备完成' "$screen")" = 1 ] || fail "the outcome is shown more than once: $(cat "$screen")"
  grep -q $'\u241b' "$screen" && fail "an escape sequence other than the line erase"
  # Every log line is on the screen once, and nothing else.
  same_lines "$work/pipe/out" "$screen" || fail "the screen is not the log: $(cat "$screen")"
  end
fi

if [ "$platform" = native ]; then
  begin "standard error on the terminal, standard output piped through cat to it: no log line on the status's line"
  world tee
  python3 "$here/run_in_pty.py" 100 "$work/tee/screen" "$work/tee/raw" bash -c '"$@" | cat' _ "${tool[@]}"
  status=$?
  stop_hub
  [ "$status" = 0 ] || fail "exit status $status: $(head -c 400 "$work/tee/raw")"
  redraws=$(grep -ao $'\x1b\\[K正在从魔搭下载翻译模型' "$work/tee/raw" | wc -l)
  [ "$redraws" -ge 2 ] || fail "$redraws in-place download statuses"
  # What is left on the screen is the log, each line on its own: a log line
  # that had landed on the status would show with a piece of it.
  same_lines "$work/pipe/out" "$work/tee/screen" || fail "the screen is not the log: $(cat "$work/tee/screen")"
  end

  begin "standard error on the terminal, standard output into a file: the last status received is the final line"
  world file
  python3 "$here/run_in_pty.py" 100 "$work/file/screen" "$work/file/raw" bash -c '"$@" >"$0"' "$work/file/out" \
    "${tool[@]}"
  status=$?
  stop_hub
  [ "$status" = 0 ] || fail "exit status $status: $(head -c 400 "$work/file/raw")"
  # The last log lines come just before the outcome: a status that waited
  # behind them must still be the one left standing.
  [ "$(grep -v '^$' "$work/file/screen" | tail -n1)" = "翻译模型已准备完成" ] ||
    fail "the final line is not the last status: $(tail -n 3 "$work/file/screen")"
  [ "$(grep -c . "$work/file/screen")" = 1 ] || fail "more than the one status line: $(cat "$work/file/screen")"
  same_lines "$work/pipe/out" "$work/file/out" || fail "the file is not the log: $(cat "$work/file/out")"
  end

  begin "standard output on the terminal, standard error piped through cat to it: whole lines only"
  world reverse
  python3 "$here/run_in_pty.py" 100 "$work/reverse/screen" "$work/reverse/raw" \
    bash -c '"$@" 2>&1 >/dev/tty | cat' _ "${tool[@]}"
  status=$?
  stop_hub
  [ "$status" = 0 ] || fail "exit status $status: $(head -c 400 "$work/reverse/raw")"
  grep -q $'\x1b' "$work/reverse/raw" && fail "a status drawn in place on a pipe"
  # Each line on the screen is a whole log line or a whole status line.
  { alike "$work/pipe/out"; alike "$work/pipe/err"; } | sort -u >"$work/reverse/known"
  mixed=$(alike "$work/reverse/screen" | grep -vxF -f "$work/reverse/known" | head -n 3)
  [ -z "$mixed" ] || fail "lines that are neither: $mixed"
  [ "$(grep -c . "$work/reverse/screen")" -ge "$(grep -c . "$work/pipe/out")" ] || fail "log lines missing"
  end

  begin "at 40 columns the numbers of the download status stay, the words give way"
  world narrow
  python3 "$here/run_in_pty.py" 40 "$work/narrow/screen" "$work/narrow/raw" "${tool[@]}"
  status=$?
  stop_hub
  [ "$status" = 0 ] || fail "exit status $status"
  # The drawn statuses: what follows each erase of the line.
  # (An erase before a log line is followed by that line, which is no status.)
  tr '\r' '\n' <"$work/narrow/raw" | sed -n 's/^\x1b\[K//p' | grep -vxF -f <(tr -d '\r' <"$work/pipe/out") |
    grep -v '^模型存放位置：' >"$work/narrow/drawn"
  numbers=$(grep -c '[0-9]*% · [0-9.]*/[0-9.]* [GM]iB' "$work/narrow/drawn")
  [ "$numbers" -ge 2 ] || fail "$numbers statuses with their percent and sizes: $(head -n 20 "$work/narrow/drawn")"
  too_wide=$(python3 -c '
import sys, unicodedata
# As a Chinese console draws them: the ambiguous "·" and "…" take two columns.
w = lambda s: sum(2 if unicodedata.east_asian_width(c) in "WFA" else 1 for c in s)
print(sum(1 for line in open(sys.argv[1], encoding="utf-8") if w(line.rstrip("\n")) > 39))' "$work/narrow/drawn")
  [ "$too_wide" = 0 ] || fail "$too_wide statuses wider than 39 columns"
  end
fi

echo "terminal progress tests ($platform): $((total - failures)) of $total passed"
[ "$failures" = 0 ]
