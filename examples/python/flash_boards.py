#!/usr/bin/env python3
"""Updates several KRM4420 boards at once, a thread each, with the krm4420 package.

    flash_boards.py IMAGE PORT...

Prints a line per step and per tenth of a step, one result line per board, and
exits 0 when every board passed, 1 when one failed, 2 on bad usage. Ctrl-C
cancels every board between two blocks.
KRM4420_TIMEOUT_SCALE (a number, default 1) shortens the time-outs for a
simulated device.
"""

from __future__ import annotations

import os
import sys
import threading

import krm4420


def flash(port: str, image: krm4420.Image, scale: float, results: dict[str, str], lock: threading.Lock) -> None:
    last: list[tuple[str, int]] = [("", -1)]

    def progress(step: str, done: int, total: int) -> None:
        tenth = done * 10 // total if total else 0
        if (step, tenth) == last[0]:
            return
        last[0] = (step, tenth)
        with lock:
            print(f"{port}: {step} {tenth * 10}%" if total else f"{port}: {step}", flush=True)

    try:
        with krm4420.Board(port, timeout_scale=scale) as board:
            board.update(image, progress=progress)
        results[port] = "passed"
    except krm4420.Error as e:
        results[port] = f"failed at {e.step} ({e.cause}): {e}"


def main(argv: list[str]) -> int:
    if len(argv) < 3:
        print(f"usage: {argv[0]} IMAGE PORT...", file=sys.stderr)
        return 2
    try:
        image = krm4420.Image.load(argv[1])
    except krm4420.Error as e:
        print(f"{argv[1]}: {e}", file=sys.stderr)
        return 2
    scale = float(os.environ.get("KRM4420_TIMEOUT_SCALE", "1"))
    print(f"krm4420 {krm4420.__version__}, image {image.id}, {image.size} bytes, sha256 {image.sha256}")
    ports = argv[2:]
    results: dict[str, str] = {}
    lock = threading.Lock()
    threads = [threading.Thread(target=flash, args=(p, image, scale, results, lock)) for p in ports]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for port in ports:
        print(f"{port}: {results.get(port, 'failed: no result')}")
    passed = sum(1 for p in ports if results.get(p) == "passed")
    print(f"{passed} of {len(ports)} boards passed")
    return 0 if passed == len(ports) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
