#!/usr/bin/env python3
"""The far end of a serial line for the Windows port tests: a Linux pty whose
slave is linked into a Wine prefix as a COM port (dosdevices/comN).

  echo    every byte received is sent back
  silent  bytes are received and dropped, nothing is ever sent

With --record FILE every byte received is also appended to FILE, flushed
at once, so that a test can see what went over the wire.

The slave starts in raw mode, as a real serial driver's line does; the
peer keeps it open so that the line stays up between the test's opens.
Prints "ready" once the link is in place; stops on SIGTERM or SIGINT.
"""
import argparse
import os
import pty
import select
import signal
import sys
import tty


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--link", required=True, help="symlink to create for the pty slave")
    parser.add_argument("--mode", choices=["echo", "silent"], default="echo")
    parser.add_argument("--record", help="append every received byte to this file")
    args = parser.parse_args()

    master, slave = pty.openpty()
    tty.setraw(slave)
    if os.path.lexists(args.link):
        os.unlink(args.link)
    os.symlink(os.ttyname(slave), args.link)

    record = open(args.record, "ab", buffering=0) if args.record else None
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    print("ready", os.ttyname(slave), flush=True)
    try:
        while not stop:
            try:
                ready, _, _ = select.select([master], [], [], 0.2)
            except InterruptedError:
                continue
            if not ready:
                continue
            try:
                data = os.read(master, 4096)
            except OSError:
                continue
            if record:
                record.write(data)
            if args.mode == "echo":
                os.write(master, data)
    finally:
        os.unlink(args.link)
    return 0


if __name__ == "__main__":
    sys.exit(main())
