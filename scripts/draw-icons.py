#!/usr/bin/env python3
"""Draws the program icon (data/icons): a moss-green rounded square with a
pale tree whose canopy holds a downward arrow into a tray, as PNG files at
16, 32, 48, 128 and 256 pixels, the 16-pixel image as raw RGBA rows for the
default window icon, and the same drawing as SVG. Standard library only."""
import math
import struct
import zlib
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "data" / "icons"
BG = (47, 107, 69)
LEAF = (168, 224, 160)
TRUNK = (232, 240, 226)


def inside_rounded(x, y, r):
    # unit square [0,1], corner radius r
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(x, y):
    if not inside_rounded(x, y, 0.2):
        return None
    # canopy: three overlapping circles
    for cx, cy, r in ((0.5, 0.38, 0.22), (0.34, 0.5, 0.16), (0.66, 0.5, 0.16)):
        if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
            # arrow cut out of the canopy
            if 0.46 <= x <= 0.54 and 0.24 <= y <= 0.5:
                return BG
            if y >= 0.46 and y <= 0.58 and abs(x - 0.5) <= (0.58 - y) * 1.1:
                return BG
            return LEAF
    # trunk
    if 0.46 <= x <= 0.54 and 0.6 <= y <= 0.8:
        return TRUNK
    # ground line
    if 0.24 <= x <= 0.76 and 0.78 <= y <= 0.84:
        return TRUNK
    return BG


def render(size, ss=4):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    c = colour_at((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            n = ss * ss
            a = acc[3] / n
            if a > 0:
                cover = acc[3] / 255
                row += bytes((round(acc[0] / cover), round(acc[1] / cover), round(acc[2] / cover), round(a)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


SVG = """<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256" width="256" height="256">
  <rect width="256" height="256" rx="51" fill="rgb{bg}"/>
  <g fill="rgb{leaf}">
    <circle cx="128" cy="97" r="56"/><circle cx="87" cy="128" r="41"/><circle cx="169" cy="128" r="41"/>
  </g>
  <path d="M118 61h20v57h14l-24 30-24-30h14z" fill="rgb{bg}"/>
  <rect x="118" y="154" width="20" height="51" fill="rgb{trunk}"/>
  <rect x="61" y="200" width="134" height="15" rx="3" fill="rgb{trunk}"/>
</svg>
"""

if __name__ == "__main__":
    OUT.mkdir(parents=True, exist_ok=True)
    for size in (16, 32, 48, 128, 256):
        rows = render(size)
        (OUT / f"mossgrove-{size}.png").write_bytes(png(size, rows))
        if size == 16:
            (OUT / "mossgrove-16.rgba").write_bytes(b"".join(rows))
    (OUT / "mossgrove.svg").write_text(SVG.format(bg=BG, leaf=LEAF, trunk=TRUNK))
