# Simulated boards for the example runs, sourced by their scripts (bash,
# set -euo pipefail): a scratch directory $work removed on exit, boards
# stopped on exit, and a firmware image.

work=$(mktemp -d)
board_pids=()
stop_boards() {
  for pid in "${board_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop_boards EXIT

# start_board DEVSIM N [ARGS...]: a simulated board in update mode; sets port
# to the path of its pty. Not to be run in a command substitution: its pid
# must reach stop_boards.
start_board() {
  local devsim=$1 n=$2
  shift 2
  "$devsim" --mode 1 "$@" >"$work/board$n.out" 2>"$work/board$n.err" &
  board_pids+=($!)
  for _ in $(seq 100); do
    [[ -s $work/board$n.out ]] && break
    sleep 0.05
  done
  port=$(head -n1 "$work/board$n.out")
}

# write_firmware PYTHON PATH: 8 KiB of application area behind the loader
# area, ID KR442T01.
write_firmware() {
  "$1" - "$2" <<'PY'
import random, sys
rng = random.Random(7)
data = bytearray(rng.randrange(0, 255) for _ in range(0x10000 + 8192))
data[0xFFE0:0xFFE8] = b"KR442T01"
open(sys.argv[1], "wb").write(data)
PY
}
