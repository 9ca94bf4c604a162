#!/usr/bin/env python3
"""Writes a firmware image for the Windows tests: pseudo-random bytes from a
seed, an ID string at offset 0xFFE0 (the rest of the 16-byte ID block NUL).

  make_image.py OUT --size BYTES --id KR442W01 [--seed N] [--loader LOADER_OUT]

--loader also writes the image's loader area (its first 0x10000 bytes) with
the ID block erased (0xFF): the flash of a device that has the image's loader
and no application yet.
"""
import argparse
import random

ID_OFFSET = 0xFFE0
APP_OFFSET = 0x10000


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--size", type=lambda s: int(s, 0), required=True)
    parser.add_argument("--id", required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--loader")
    args = parser.parse_args()
    if args.size <= APP_OFFSET:
        parser.error("the image must have an application area")

    rng = random.Random(args.seed)
    image = bytearray(rng.getrandbits(8) for _ in range(args.size))
    id_block = args.id.encode("ascii")[:16].ljust(16, b"\0")
    image[ID_OFFSET:ID_OFFSET + 16] = id_block
    with open(args.out, "wb") as f:
        f.write(image)
    if args.loader:
        with open(args.loader, "wb") as f:
            loader = bytearray(image[:APP_OFFSET])
            loader[ID_OFFSET:ID_OFFSET + 16] = b"\xff" * 16
            f.write(loader)


if __name__ == "__main__":
    main()
