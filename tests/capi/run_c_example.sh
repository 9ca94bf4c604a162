#!/usr/bin/env bash
# examples/c/flash_boards against simulated boards: three that pass, then
# two where one refuses a write.
#   run_c_example.sh EXAMPLE DEVSIM
set -euo pipefail
example=$1
devsim=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A simulated board (stopped on exit); sets port to the path of its pty.
# Not run in a command substitution: its pid must reach the cleanup.
start_board() {
  local n=$1; shift
  "$devsim" --mode 1 "$@" >"$work/board$n.out" 2>"$work/board$n.err" &
  pids+=($!)
  for _ in $(seq 100); do
    [[ -s $work/board$n.out ]] && break
    sleep 0.05
  done
  port=$(head -n1 "$work/board$n.out")
}
python3 - "$work/fw.bin" <<'PY'
import random, sys
rng = random.Random(7)
data = bytearray(rng.randrange(0, 255) for _ in range(0x10000 + 8192))
data[0xFFE0:0xFFE8] = b"KR442T01"
open(sys.argv[1], "wb").write(data)
PY
export KRM4420_TIMEOUT_SCALE=0.1
ports=()
for n in 1 2 3; do start_board $n; ports+=("$port"); done
"$example" "$work/fw.bin" "${ports[@]}" >"$work/good.txt"
grep -qx '3 of 3 boards passed' "$work/good.txt" || { cat "$work/good.txt"; exit 1; }
grep -q ': program 100%' "$work/good.txt" || { echo "no progress line"; cat "$work/good.txt"; exit 1; }

start_board 4
bad=("$port")
start_board 5 --fault reply:3:4:2:0:05
bad+=("$port")
status=0
"$example" "$work/fw.bin" "${bad[@]}" >"$work/bad.txt" || status=$?
[[ $status == 1 ]] || { echo "exit $status, not 1"; cat "$work/bad.txt"; exit 1; }
grep -q "^${bad[1]}: failed at program (refused)" "$work/bad.txt" || { cat "$work/bad.txt"; exit 1; }
grep -qx '1 of 2 boards passed' "$work/bad.txt" || { cat "$work/bad.txt"; exit 1; }
echo "the C example: 3 of 3 passed; with a refusing board 1 of 2, exit 1"
