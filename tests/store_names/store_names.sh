# shellcheck shell=bash disable=SC2034 # the variables are for the test that sources it
# Sourced by the shell tests: the names of the model store and its neighbours
# as the runtime library builds them, from the store_names program (its
# header says what each one is).
#
#   read_store_names COMMAND...  runs the program (its path, or wine and the
#                                .exe) and sets store_KEY for every key
#   store_blob DIGEST            the blob of that digest, relative to a root

store_blob_path="" store_manifest_path="" store_download_dir="" store_model_file_name=""
store_partial_suffix="" store_state_dir_name="" store_marker_name=""

read_store_names() {
  local json assignments
  json=$("$@") || return 1
  assignments=$(python3 -c 'import json, shlex, sys
for key, value in json.loads(sys.argv[1]).items():
    print(f"store_{key}={shlex.quote(value)}")' "${json//$'\r'/}") || return 1
  eval "$assignments"
}

store_blob() { printf '%s' "${store_blob_path/"{digest}"/$1}"; }
