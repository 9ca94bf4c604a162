#!/usr/bin/env python3
"""The krm4420 Python package under load: boards from threads, and the
progress callback's cost.

    python_bench.py DEVSIM [--boards 8] [--kib 64] [--repeat 3]

KRM4420_LIBRARY names libkrm4420 and PYTHONPATH holds the package. Prints
Markdown table rows (figure, measured, goal, met?) on standard output and
each run on standard error:
  - N boards paced at 115200 baud, one Python thread each: elapsed against
    one board's (goal: at most 1.05 times);
  - the progress callback's cost per block: an unpaced update of 1 MiB with
    a callback against the same without one.
"""

from __future__ import annotations

import argparse
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import krm4420


def make_image(size: int) -> bytes:
    rng = random.Random(11)
    data = bytearray(rng.randrange(0, 255) for _ in range(size))
    data[0xFFE0:0xFFE8] = b"KR442B01"
    return bytes(data)


class Devsim:
    def __init__(self, program: str, *args: str) -> None:
        self.process = subprocess.Popen([program, "--mode", "1", *args], stdout=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        self.path = self.process.stdout.readline().strip()

    def stop(self) -> None:
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)


def update_boards(program: str, image: krm4420.Image, boards: int, *args: str) -> float:
    devices = [Devsim(program, *args) for _ in range(boards)]
    try:
        errors: list[BaseException] = []

        def one(path: str) -> None:
            try:
                with krm4420.Board(path) as board:
                    board.update(image)
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=one, args=(d.path,)) for d in devices]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
        if errors:
            raise errors[0]
        return elapsed
    finally:
        for d in devices:
            d.stop()


def timed_update(program: str, image: krm4420.Image, callback) -> tuple[float, int]:
    device = Devsim(program, "--flash-size", str(0x200000))  # room for 1 MiB beyond the loader area
    calls = [0]

    def progress(step: str, done: int, total: int) -> None:
        calls[0] += 1

    try:
        with krm4420.Board(device.path) as board:
            start = time.process_time()
            board.update(image, progress=progress if callback else None)
            return time.process_time() - start, calls[0]
    finally:
        device.stop()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("devsim")
    parser.add_argument("--boards", type=int, default=8)
    parser.add_argument("--kib", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    paced = krm4420.Image.from_bytes(make_image(0x10000 + args.kib * 1024))
    one = statistics.median(update_boards(args.devsim, paced, 1, "--baud", "115200") for _ in range(args.repeat))
    many = statistics.median(
        update_boards(args.devsim, paced, args.boards, "--baud", "115200") for _ in range(args.repeat)
    )
    ratio = many / one
    print(f"python: 1 board {one:.2f} s, {args.boards} boards {many:.2f} s, ratio {ratio:.3f}", file=sys.stderr)
    print(
        f"| Python, {args.boards} paced boards ({args.kib} KiB) from {args.boards} threads, elapsed vs one board "
        f"| {many:.2f} s vs {one:.2f} s = {ratio:.3f}x | at most 1.05x | {'yes' if ratio <= 1.05 else 'no'} |"
    )

    unpaced = krm4420.Image.from_bytes(make_image(0x10000 + 1024 * 1024))
    without = statistics.median(timed_update(args.devsim, unpaced, False)[0] for _ in range(args.repeat))
    runs = [timed_update(args.devsim, unpaced, True) for _ in range(args.repeat)]
    with_cb = statistics.median(r[0] for r in runs)
    calls = runs[0][1]
    per_call_us = max(with_cb - without, 0.0) / max(calls, 1) * 1e6
    print(f"python: CPU {without:.3f} s without, {with_cb:.3f} s with {calls} callbacks", file=sys.stderr)
    print(
        f"| Python progress callback, CPU per call (1 MiB unpaced update, {calls} calls) "
        f"| {per_call_us:.1f} µs | (none) | - |"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
