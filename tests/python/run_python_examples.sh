#!/usr/bin/env bash
# examples/python against simulated boards: flash_boards.py on three boards,
# and test_board.py's fixture flashing the board under test before its tests.
#   run_python_examples.sh PYTHON EXAMPLES_DIR   (KRM4420_DEVSIM, KRM4420_LIBRARY, PYTHONPATH set)
set -euo pipefail
python=$1
examples=$2
source "$(dirname "$0")/../support/simulated_boards.sh"
write_firmware "$python" "$work/fw.bin"
export KRM4420_TIMEOUT_SCALE=0.1
ports=()
for n in 1 2 3; do start_board "$KRM4420_DEVSIM" $n; ports+=("$port"); done
"$python" "$examples/flash_boards.py" "$work/fw.bin" "${ports[@]}" >"$work/flash.txt" ||
  { cat "$work/flash.txt"; exit 1; }
grep -qx '3 of 3 boards passed' "$work/flash.txt" || { cat "$work/flash.txt"; exit 1; }
grep -q ': program 100%' "$work/flash.txt" || { echo "no progress line"; cat "$work/flash.txt"; exit 1; }

start_board "$KRM4420_DEVSIM" 4
KRM4420_PORT=$port KRM4420_IMAGE=$work/fw.bin \
  "$python" -m pytest -q -p no:cacheprovider "$examples/test_board.py" >"$work/pytest.txt" ||
  { cat "$work/pytest.txt"; exit 1; }
grep -q '2 passed' "$work/pytest.txt" || { cat "$work/pytest.txt"; exit 1; }
echo "the Python examples: 3 of 3 boards flashed; test_board.py: 2 passed"
