#!/usr/bin/env bash
# One start of the agent to its waiting state and back out, as one measurable command:
#
#   hyperfine -N --warmup 20 'unshare -n bench/startup.sh build/kest-corvane'
#
# Runs inside a private network namespace (hence `unshare -n`), brings loopback up, starts the
# agent with --headless, sends SIGTERM as soon as the agent treats it as a stop request, and
# exits with the agent's exit code. The figure therefore covers: this script, `ip`, exec and
# dynamic loading of the agent, the whole start-up to the wait for the stop, the shutdown and
# the process exit.
#
# HOME is a folder kept between runs (CORVANE_BENCH_HOME, default /tmp/corvane-bench-home), so
# every run after the first is an ordinary start: state folder and machine identifier exist.
# With CORVANE_BENCH_TIMES=1 it also prints its own split of the agent's part (see the end).
set -euo pipefail

agent=${1:?usage: startup.sh path/to/kest-corvane}
export HOME=${CORVANE_BENCH_HOME:-/tmp/corvane-bench-home}
[[ -d $HOME ]] || mkdir -p "$HOME"
ip link set lo up

t0=$EPOCHREALTIME
"$agent" --headless 2>/dev/null &
pid=$!

# Until the agent blocks SIGINT and SIGTERM for its stop context, SIGTERM would simply kill it.
# Poll, without starting processes, for the agent itself (not the shell before exec) with both
# signals blocked in its main thread. Bounded: about a second of polling at most.
want=$(( (1 << (2 - 1)) | (1 << (15 - 1)) ))
ready=0
for ((i = 0; i < 100000; i++)); do
  comm=""
  read -r comm < "/proc/$pid/comm" 2>/dev/null || break
  if [[ $comm == kest-corvane ]]; then
    while IFS=$'\t' read -r key value; do
      if [[ $key == SigBlk: ]]; then
        (( (16#$value & want) == want )) && ready=1
        break
      fi
    done < "/proc/$pid/status"
    (( ready )) && break
  fi
done
(( ready )) || { echo "startup.sh: the agent never became stoppable" >&2; kill -KILL "$pid" 2>/dev/null; exit 1; }

t1=$EPOCHREALTIME
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
t2=$EPOCHREALTIME

# With CORVANE_BENCH_TIMES=1, one line of microseconds: launch to stoppable, stop to exit, total.
if [[ ${CORVANE_BENCH_TIMES:-} == 1 ]]; then
  us() { local s=${1/./}; echo $((10#$s)); }
  echo "$(( $(us "$t1") - $(us "$t0") )) $(( $(us "$t2") - $(us "$t1") )) $(( $(us "$t2") - $(us "$t0") ))" >&2
fi
exit "$status"
