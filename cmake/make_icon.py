"""Draws the product's icon and writes it as a Windows .ico: a white ring with a tail (a "Q") on
a rounded blue square, at 16, 24, 32, 48 (32-bit DIBs) and 256 pixels (PNG). Drawn at build time
so that no binary file lives in the tree; the output depends on nothing but this script.

    make_icon.py OUT.ico
"""

import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)
BLUE = (0x1F, 0x5F, 0xB8)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 4  # per axis, for the edges' coverage


def shape(x, y):
    """What covers the point (x, y) of the unit square: None, "tile" or "mark"."""
    r = 0.18  # corner radius of the tile
    cx, cy = min(max(x, r), 1 - r), min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    dx, dy = x - 0.47, y - 0.47
    d2 = dx * dx + dy * dy
    if 0.2 ** 2 <= d2 <= 0.31 ** 2:
        return "mark"
    # The tail: a bar from inside the ring out to the lower right.
    u, v = (x - 0.60) * 0.7071 + (y - 0.60) * 0.7071, (y - 0.60) * 0.7071 - (x - 0.60) * 0.7071
    if -0.02 <= u <= 0.27 and abs(v) <= 0.055:
        return "mark"
    return "tile"


def render(size):
    """Rows of (r, g, b, a), top row first."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            tile = mark = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    s = shape((px + (sx + 0.5) / SAMPLES) / size,
                              (py + (sy + 0.5) / SAMPLES) / size)
                    tile += s is not None
                    mark += s == "mark"
            n = SAMPLES * SAMPLES
            if tile == 0:
                row.append((0, 0, 0, 0))
                continue
            w = mark / tile
            rgb = tuple(round(b + (f - b) * w) for b, f in zip(BLUE, WHITE))
            row.append((*rgb, round(255 * tile / n)))
        rows.append(row)
    return rows


def dib(rows):
    """A BITMAPINFOHEADER image of 32-bit BGRA, bottom-up, with its AND mask (all zero)."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_row * size)


def png(rows):
    size = len(rows)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon():
    images = [png(render(s)) if s >= 256 else dib(render(s)) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main(argv):
    if len(argv) != 1:
        sys.exit(__doc__)
    data = icon()
    with open(argv[0], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
