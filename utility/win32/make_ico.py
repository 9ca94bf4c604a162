#!/usr/bin/env python3
"""Builds the application icon (a multi-image .ico) from the SVG drawing:

  16, 24, 32, 48 px at 4 and at 8 bits per pixel (palette, 1-bit mask),
  16, 24, 32, 48 px at 32 bits per pixel (BGRA with mask),
  256 px at 32 bits per pixel (PNG-compressed, as Windows expects at that size).

  make_ico.py DRAWING.svg OUT.ico

Renders with rsvg-convert and reads the pixels back with ImageMagick's
convert; both are Debian packages (librsvg2-bin, imagemagick).
"""
import os
import struct
import subprocess
import sys
import tempfile

SMALL_SIZES = (16, 24, 32, 48)
LARGE_SIZE = 256
# The dialog face that semi-transparent edges blend into at 4 and 8 bits.
BACKGROUND = (240, 240, 240)

# The 16 colours of the standard Windows palette.
PALETTE_4 = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
# A 6x6x6 colour cube and 40 greys.
PALETTE_8 = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)] + [
    (round(i * 255 / 39),) * 3 for i in range(40)
]


def render(svg, size, workdir):
    png = os.path.join(workdir, f"icon-{size}.png")
    subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-o", png, svg], check=True)
    rgba = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], check=True, capture_output=True).stdout
    if len(rgba) != size * size * 4:
        sys.exit(f"make_ico: {png}: expected {size * size * 4} RGBA bytes, got {len(rgba)}")
    with open(png, "rb") as f:
        return f.read(), [tuple(rgba[i:i + 4]) for i in range(0, len(rgba), 4)]


def row_bytes(bits_per_row):
    return (bits_per_row + 31) // 32 * 4


def and_mask(size, pixels, transparent):
    out = bytearray()
    stride = row_bytes(size)
    for y in reversed(range(size)):
        row = bytearray(stride)
        for x in range(size):
            if transparent(pixels[y * size + x]):
                row[x // 8] |= 0x80 >> (x % 8)
        out += row
    return bytes(out)


def bitmap_header(size, bpp, image_bytes, colours):
    # Height counts the colour bitmap and the mask.
    return struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bpp, 0, image_bytes, 0, 0, colours, 0)


def nearest(palette, colour):
    r, g, b = colour
    return min(range(len(palette)), key=lambda i: (palette[i][0] - r) ** 2 + (palette[i][1] - g) ** 2 +
               (palette[i][2] - b) ** 2)


def over_background(pixel):
    r, g, b, a = pixel
    return tuple((c * a + bg * (255 - a)) // 255 for c, bg in zip((r, g, b), BACKGROUND))


def paletted_image(size, pixels, bpp, palette):
    transparent = lambda p: p[3] < 128
    cache = {}
    stride = row_bytes(size * bpp)
    colour_rows = bytearray()
    for y in reversed(range(size)):
        row = bytearray(stride)
        for x in range(size):
            p = pixels[y * size + x]
            if transparent(p):
                index = 0  # black under a set mask bit: the screen shows through
            else:
                c = over_background(p)
                index = cache.setdefault(c, nearest(palette, c))
            if bpp == 8:
                row[x] = index
            else:
                row[x // 2] |= index << (4 if x % 2 == 0 else 0)
        colour_rows += row
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    mask = and_mask(size, pixels, transparent)
    return bitmap_header(size, bpp, len(colour_rows) + len(mask), len(palette)) + table + colour_rows + mask


def true_colour_image(size, pixels):
    colour_rows = bytearray()
    for y in reversed(range(size)):
        for x in range(size):
            r, g, b, a = pixels[y * size + x]
            colour_rows += bytes((b, g, r, a))
    mask = and_mask(size, pixels, lambda p: p[3] == 0)
    return bitmap_header(size, 32, len(colour_rows) + len(mask), 0) + colour_rows + mask


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    svg, out = sys.argv[1:]
    entries = []  # (size, colour count, bpp, data)
    with tempfile.TemporaryDirectory() as workdir:
        png, _ = render(svg, LARGE_SIZE, workdir)
        entries.append((LARGE_SIZE, 0, 32, png))
        for size in reversed(SMALL_SIZES):
            _, pixels = render(svg, size, workdir)
            entries.append((size, 0, 32, true_colour_image(size, pixels)))
            entries.append((size, 0, 8, paletted_image(size, pixels, 8, PALETTE_8)))
            entries.append((size, 16, 4, paletted_image(size, pixels, 4, PALETTE_4)))

    header = struct.pack("<HHH", 0, 1, len(entries))
    offset = len(header) + 16 * len(entries)
    directory = bytearray()
    for size, colours, bpp, data in entries:
        # A size of 256 is written as 0.
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bpp, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(header + directory + b"".join(e[3] for e in entries))


if __name__ == "__main__":
    main()
