#!/usr/bin/env bash
# examples/c/flash_boards against simulated boards: three that pass, then
# two where one refuses a write.
#   run_c_example.sh EXAMPLE DEVSIM
set -euo pipefail
example=$1
devsim=$2
source "$(dirname "$0")/../support/simulated_boards.sh"
write_firmware python3 "$work/fw.bin"
export KRM4420_TIMEOUT_SCALE=0.1
ports=()
for n in 1 2 3; do start_board "$devsim" $n; ports+=("$port"); done
"$example" "$work/fw.bin" "${ports[@]}" >"$work/good.txt"
grep -qx '3 of 3 boards passed' "$work/good.txt" || { cat "$work/good.txt"; exit 1; }
grep -q ': program 100%' "$work/good.txt" || { echo "no progress line"; cat "$work/good.txt"; exit 1; }

start_board "$devsim" 4
bad=("$port")
start_board "$devsim" 5 --fault reply:3:4:2:0:05
bad+=("$port")
status=0
"$example" "$work/fw.bin" "${bad[@]}" >"$work/bad.txt" || status=$?
[[ $status == 1 ]] || { echo "exit $status, not 1"; cat "$work/bad.txt"; exit 1; }
grep -q "^${bad[1]}: failed at program (refused)" "$work/bad.txt" || { cat "$work/bad.txt"; exit 1; }
grep -qx '1 of 2 boards passed' "$work/bad.txt" || { cat "$work/bad.txt"; exit 1; }
echo "the C example: 3 of 3 passed; with a refusing board 1 of 2, exit 1"
