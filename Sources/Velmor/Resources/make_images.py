#!/usr/bin/env python3
"""Draws the two images of the resource bundle: a 'V' mark. Run to regenerate the PNGs."""
import math
import struct
import zlib


def png(path, w, h, pixel):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        f.write(chunk(b"IEND", b""))


def v_coverage(u, v, stroke):
    """How much of the unit-square point (u, v) lies on the two strokes of a V."""
    best = 1e9
    for (ax, ay, bx, by) in ((0.22, 0.24, 0.5, 0.78), (0.78, 0.24, 0.5, 0.78)):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((u - ax) * dx + (v - ay) * dy) / (dx * dx + dy * dy)))
        best = min(best, math.hypot(u - (ax + t * dx), v - (ay + t * dy)))
    return max(0.0, min(1.0, (stroke - best) * 40))


def rounded(u, v, r):
    qx, qy = max(abs(u - 0.5) - (0.5 - r), 0), max(abs(v - 0.5) - (0.5 - r), 0)
    return max(0.0, min(1.0, (r - math.hypot(qx, qy)) * 60))


def menubar(size):
    # A template image: black, the shape in the alpha channel only.
    return lambda x, y: (0, 0, 0, int(255 * v_coverage((x + 0.5) / size, (y + 0.5) / size, 0.09)))


def applogo(size):
    def px(x, y):
        u, v = (x + 0.5) / size, (y + 0.5) / size
        bg = rounded(u, v, 0.2)
        mark = v_coverage(u, v, 0.075)
        r = int((1 - mark) * (40 + 60 * v) + mark * 255)
        g = int((1 - mark) * (90 + 40 * u) + mark * 255)
        b = int((1 - mark) * 200 + mark * 255)
        return (r, g, b, int(255 * bg))
    return px


png("Velmor_Velmor.bundle/MenuBarLogo.png", 18, 18, menubar(18))
png("Velmor_Velmor.bundle/MenuBarLogo@2x.png", 36, 36, menubar(36))
png("Velmor_Velmor.bundle/AppLogo.png", 128, 128, applogo(128))
