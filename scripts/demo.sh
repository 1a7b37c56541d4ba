#!/usr/bin/env bash
# Builds the tool with its test hooks and runs the whole preparation without
# a window: the stand-in model hub serves a small generated model, the
# stand-in Ollama runtime serves the store. Prints the tool's log and ends
# with the tool's exit status (0: the model is ready).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-demo

bash scripts/install-deps.sh
cmake -S "$root" -B "$build" -G Ninja -DMODEL_SETUP_TEST_HOOKS=ON >/dev/null
cmake --build "$build" --target model_setup ollama_standin model_hub_standin -j "$(nproc)" >/dev/null

work=$(mktemp -d)
hub_pid=""
cleanup() {
  if [ -n "$hub_pid" ]; then kill "$hub_pid" 2>/dev/null || true; wait "$hub_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The demo's world lives in the scratch directory, under a Chinese user name.
user_dir=$work/用户/张三
mkdir -p "$user_dir" "$work/tmp" "$work/localappdata"
export HOME=$user_dir TMPDIR=$work/tmp LOCALAPPDATA=$work/localappdata
unset OLLAMA_MODELS OLLAMA_HOST

size=$((8 * 1024 * 1024))
"$build/bin/model_hub_standin" --size "$size" --seed 7 --port-file "$work/hub.port" --print-sha256 \
  >"$work/hub.out" &
hub_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/hub.port" ] && [ "$(wc -l <"$work/hub.out")" -ge 2 ] && break
  sleep 0.05
done
url=$(sed -n 1p "$work/hub.out")
sha=$(sed -n 2p "$work/hub.out")

# A free port for the private server: one the system gave a second hub a
# moment ago.
"$build/bin/model_hub_standin" --size 1 --port-file "$work/free.port" >/dev/null &
probe_pid=$!
for _ in $(seq 1 200); do [ -s "$work/free.port" ] && break; sleep 0.05; done
kill "$probe_pid" 2>/dev/null || true
wait "$probe_pid" 2>/dev/null || true
port=$(cat "$work/free.port")

export PARLAVO_TEST_OLLAMA_PORT=$port PARLAVO_TEST_MODEL_URL=$url PARLAVO_TEST_MODEL_SHA256=$sha \
  PARLAVO_TEST_MODEL_SIZE=$size

echo "== 第一次运行：从模型站下载"
status=0
"$build/bin/model_setup" "$build/bin/ollama_standin" --model-root "$user_dir/Parlavo/models" --no-window || status=$?
echo "== 退出状态 $status"
[ "$status" -eq 0 ] || exit "$status"

echo "== 第二次运行：模型已就绪"
status=0
"$build/bin/model_setup" "$build/bin/ollama_standin" --model-root "$user_dir/Parlavo/models" --no-window || status=$?
echo "== 退出状态 $status"
exit "$status"
