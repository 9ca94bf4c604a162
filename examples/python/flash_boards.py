#!/usr/bin/env python3
"""Updates several KRM4420 boards at once, a thread each, with the krm4420 package.

    flash_boards.py IMAGE PORT...

Prints a line per step and per tenth of a step, one result line per board, and
exits 0 when every board passed, 1 when one failed, 2 on bad usage. Ctrl-C
cancels every board between two blocks: each board's result line then says
"cancelled at STEP", the last line "interrupted", and the exit code is 130.
KRM4420_TIMEOUT_SCALE (a number, default 1) shortens the time-outs for a
simulated device.
"""

from __future__ import annotations

import os
import sys
import threading

import krm4420

EXIT_INTERRUPTED = 130  # 128 + SIGINT, as a shell reports a program Ctrl-C ended


def flash(port: str, image: krm4420.Image, scale: float, lock: threading.Lock) -> str:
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
        return "passed"
    except krm4420.Error as e:
        if e.cause == "cancelled":
            return f"cancelled at {e.step}"
        return f"failed at {e.step} ({e.cause}): {e}"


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
    print(f"krm4420 {krm4420.__version__}, image {image.id}, {image.size} bytes, sha256 {image.sha256}", flush=True)
    ports = argv[2:]
    results: dict[str, str] = {}
    lock = threading.Lock()

    def flash_one(port: str) -> None:
        results[port] = flash(port, image, scale, lock)

    interrupted = False
    try:
        # Ctrl-C: run_boards cancels every board, waits for each thread to
        # return, then raises KeyboardInterrupt here; every result is in.
        krm4420.run_boards(flash_one, ports)
    except KeyboardInterrupt:
        interrupted = True
    for port in ports:
        print(f"{port}: {results.get(port, 'failed: no result')}")
    passed = sum(1 for p in ports if results.get(p) == "passed")
    if interrupted:
        print(f"interrupted: {passed} of {len(ports)} boards passed")
        return EXIT_INTERRUPTED
    print(f"{passed} of {len(ports)} boards passed")
    return 0 if passed == len(ports) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
