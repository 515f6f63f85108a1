# What the fuzz stage of scripts/test and fuzz/campaign share; sourced from the top of the tree.
#
# fuzz/corpus/NAME/       the committed corpus of target NAME: seeds and what campaigns found,
#                         minimised with -merge=1. A target without one starts from nothing.
# fuzz/regressions/NAME/  every input that ever crashed, hung or leaked in NAME, kept for good.
# fuzz/NAME.dict          the dictionary of target NAME; without it the one of its source folder
#                         (fuzz/lan.dict for the targets in src/lan), if there is one.

# The fuzz targets built in BUILD_DIR, one path a line, by folder and name.
fuzz_targets() {
  find "$1/src" -mindepth 2 -maxdepth 2 -type f -name '*_fuzz' -perm -u+x | sort
}

# The -dict flag for a target, or nothing.
fuzz_dict_flag() {
  local name folder dict
  name=$(basename "$1")
  folder=$(basename "$(dirname "$1")")
  for dict in "fuzz/$name.dict" "fuzz/$folder.dict"; do
    if [ -f "$dict" ]; then
      echo "-dict=$dict"
      return
    fi
  done
}

# The committed folders of a target's inputs that exist: its corpus, then its regressions.
fuzz_committed() {
  local name dir
  name=$(basename "$1")
  for dir in "fuzz/corpus/$name" "fuzz/regressions/$name"; do
    if [ -d "$dir" ]; then echo "$dir"; fi
  done
}

# CI's check of every target in BUILD_DIR, JOBS at a time: each target's lines are printed
# together once all have run. Fails when any target fails.
fuzz_check_all() {
  local build=$1 seconds=$2 jobs=$3 target running=0 failed=0
  for target in $(fuzz_targets "$build"); do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
    fuzz_check "$target" "$seconds" "$build" >"$build/$(basename "$target").check" 2>&1 &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  for target in $(fuzz_targets "$build"); do
    echo "-- $(basename "$target")"
    cat "$build/$(basename "$target").check"
  done
  return "$failed"
}

# CI's check of one target: every committed input once, then SECONDS of fuzzing from them. New
# finds and crash inputs stay in BUILD_DIR. Prints the end of the log and fails on any finding.
fuzz_check() {
  local target=$1 seconds=$2 build=$3 name work artifacts log
  name=$(basename "$target")
  work=$build/corpus/$name
  artifacts=$build/artifacts/$name
  log=$build/$name.log
  rm -rf "$work" "$artifacts"
  mkdir -p "$work" "$artifacts"
  local committed
  mapfile -t committed < <(fuzz_committed "$target")
  if [ "${#committed[@]}" -gt 0 ]; then
    if ! "$target" -runs=0 -artifact_prefix="$artifacts/" "${committed[@]}" >"$log" 2>&1; then
      tail -n 40 "$log"
      echo "FAIL: $name: a committed input fails (${committed[*]})"
      return 1
    fi
    echo "   replayed $(find "${committed[@]}" -type f | wc -l) committed inputs"
  fi
  # shellcheck disable=SC2046  # the dictionary flag is one word or none
  if ! "$target" -max_total_time="$seconds" -print_final_stats=0 $(fuzz_dict_flag "$target") \
      -artifact_prefix="$artifacts/" "$work" "${committed[@]}" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "FAIL: $name: the input is in $artifacts/; once fixed, keep it in fuzz/regressions/$name/"
    return 1
  fi
}
