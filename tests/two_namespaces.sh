# Two network namespaces joined by a veth pair, for the LAN tests that need two hosts; sourced by
# them. The pair is made inside the first namespace with its other end in the second, so it never
# exists in this host's own namespace, and both are removed on exit with everything the test
# started. Sets probe (the LAN node driver of BUILD_DIR), ns_a and ns_b (veth0 in a, veth1 in b,
# loopback up in both, no address yet), work (a scratch folder) and pids (what the test started,
# killed on exit); defines fail (prints every "$work"/*.out) and wait_for. Exits 77 (skipped)
# where network namespaces are not permitted.
# Usage: two_namespaces BUILD_DIR NAME
two_namespaces() {
  probe=$(cd "$1" && pwd)/src/lan/lan_probe
  [ -x "$probe" ] || { echo "FAIL: no $probe"; exit 1; }
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: network namespaces need root"
    exit 77
  fi
  ns_a=corvane-$2-a-$$
  ns_b=corvane-$2-b-$$
  work=$(mktemp -d)
  pids=()
  trap two_namespaces_cleanup EXIT
  trap 'exit 1' INT TERM
  if ! ip netns add "$ns_a" 2>/dev/null || ! ip netns add "$ns_b" 2>/dev/null; then
    echo "SKIP: cannot create network namespaces here"
    exit 77
  fi
  ip -n "$ns_a" link add veth0 type veth peer name veth1 netns "$ns_b"
  ip -n "$ns_a" link set lo up
  ip -n "$ns_b" link set lo up
}

two_namespaces_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out; do echo "--- $(basename "$f")"; cat "$f"; done
  exit 1
}

# wait_for FILE PATTERN SECONDS: until FILE holds a line matching PATTERN.
wait_for() {
  local tries=$(( $3 * 20 ))
  for _ in $(seq "$tries"); do grep -qE -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  fail "timed out waiting for /$2/ in $(basename "$1")"
}
