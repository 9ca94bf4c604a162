#!/usr/bin/env bash
# examples/python against simulated boards: flash_boards.py on three boards,
# and test_board.py's fixture flashing the board under test before its tests.
#   run_python_examples.sh PYTHON EXAMPLES_DIR   (KRM4420_DEVSIM, KRM4420_LIBRARY, PYTHONPATH set)
set -euo pipefail
python=$1
examples=$2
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
  "$KRM4420_DEVSIM" --mode 1 "$@" >"$work/board$n.out" 2>"$work/board$n.err" &
  pids+=($!)
  for _ in $(seq 100); do
    [[ -s $work/board$n.out ]] && break
    sleep 0.05
  done
  port=$(head -n1 "$work/board$n.out")
}
"$python" - "$work/fw.bin" <<'PY'
import random, sys
rng = random.Random(7)
data = bytearray(rng.randrange(0, 255) for _ in range(0x10000 + 8192))
data[0xFFE0:0xFFE8] = b"KR442T01"
open(sys.argv[1], "wb").write(data)
PY
export KRM4420_TIMEOUT_SCALE=0.1
ports=()
for n in 1 2 3; do start_board $n; ports+=("$port"); done
"$python" "$examples/flash_boards.py" "$work/fw.bin" "${ports[@]}" >"$work/flash.txt" ||
  { cat "$work/flash.txt"; exit 1; }
grep -qx '3 of 3 boards passed' "$work/flash.txt" || { cat "$work/flash.txt"; exit 1; }
grep -q ': program 100%' "$work/flash.txt" || { echo "no progress line"; cat "$work/flash.txt"; exit 1; }

start_board 4
KRM4420_PORT=$port KRM4420_IMAGE=$work/fw.bin \
  "$python" -m pytest -q -p no:cacheprovider "$examples/test_board.py" >"$work/pytest.txt" ||
  { cat "$work/pytest.txt"; exit 1; }
grep -q '2 passed' "$work/pytest.txt" || { cat "$work/pytest.txt"; exit 1; }
echo "the Python examples: 3 of 3 boards flashed; test_board.py: 2 passed"
