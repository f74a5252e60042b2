#!/usr/bin/env python3
"""Draws the application icon: vantorel.svg and vantorel-<size>.png.

The PNGs are rendered here directly (4x4 supersampling, no image library)
from the same shapes the SVG describes, so the build needs no rasteriser.
Run again after changing a shape: python3 icons/make_icons.py
"""
import os
import struct
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256, 512]
HERE = os.path.dirname(os.path.abspath(__file__))

# Shapes in a 0..1 square.
CORNER = 0.22
MARGIN = 0.04
TOP = (0x2b, 0x3a, 0x8c)      # gradient colours, top left to bottom right
BOTTOM = (0x0f, 0x9d, 0x9a)
CHEVRON = [(0.22, 0.25), (0.37, 0.25), (0.50, 0.60), (0.63, 0.25), (0.78, 0.25), (0.57, 0.78), (0.43, 0.78)]
BAR = (0.30, 0.82, 0.70, 0.87)  # a thin base bar under the chevron: a rack line


def in_rounded_square(x, y):
    lo, hi = MARGIN, 1 - MARGIN
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + CORNER), hi - CORNER)
    cy = min(max(y, lo + CORNER), hi - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER ** 2


def in_polygon(x, y, points):
    inside = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def in_bar(x, y):
    x0, y0, x1, y1 = BAR
    return x0 <= x <= x1 and y0 <= y <= y1


def background(x, y):
    t = min(max((x + y) / 2, 0.0), 1.0)
    return tuple(a + (b - a) * t for a, b in zip(TOP, BOTTOM))


def render(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    if not in_rounded_square(x, y):
                        continue
                    if in_polygon(x, y, CHEVRON) or in_bar(x, y):
                        colour = (255, 255, 255)
                    else:
                        colour = background(x, y)
                    r += colour[0]; g += colour[1]; b += colour[2]; a += 1
            n = samples * samples
            if a:
                row += bytes([round(r / a), round(g / a), round(b / a), round(255 * a / n)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


def svg():
    s = 512
    lo, side, r = MARGIN * s, (1 - 2 * MARGIN) * s, CORNER * s
    points = " ".join(f"{x * s:g},{y * s:g}" for x, y in CHEVRON)
    x0, y0, x1, y1 = (v * s for v in BAR)
    hexc = lambda c: "#%02x%02x%02x" % c
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="{s}" height="{s}" viewBox="0 0 {s} {s}">
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="{hexc(TOP)}"/>
      <stop offset="1" stop-color="{hexc(BOTTOM)}"/>
    </linearGradient>
  </defs>
  <rect x="{lo:g}" y="{lo:g}" width="{side:g}" height="{side:g}" rx="{r:g}" fill="url(#bg)"/>
  <polygon points="{points}" fill="#ffffff"/>
  <rect x="{x0:g}" y="{y0:g}" width="{x1 - x0:g}" height="{y1 - y0:g}" fill="#ffffff"/>
</svg>
"""


def main():
    with open(os.path.join(HERE, "vantorel.svg"), "w") as f:
        f.write(svg())
    for size in SIZES:
        with open(os.path.join(HERE, f"vantorel-{size}.png"), "wb") as f:
            f.write(png(size, render(size)))


if __name__ == "__main__":
    main()
