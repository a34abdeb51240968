#!/usr/bin/env python3
"""Draws the PNG sources of the view modules' assets (kept in this folder; the build turns them
into .image and .anim files with morvane-asset). Run it again after changing a drawing:
    python3 make_view_assets.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write_png(path, width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples."""
    raw = b"".join(b"\x00" + b"".join(struct.pack("BBBB", *p) for p in row) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)


def gear_8x8():
    """A cog: a ring with four teeth and a hole."""
    rows = [
        "...##...",
        ".######.",
        ".##..##.",
        "###..###",
        "###..###",
        ".##..##.",
        ".######.",
        "...##...",
    ]
    return [[(255, 255, 255, 255) if c == "#" else (0, 0, 0, 0) for c in row] for row in rows]


def pulse_8x8(frame, frames):
    """A dot that grows into a ring and fades, in `frames` steps."""
    radius = 0.5 + 3.5 * frame / (frames - 1)
    level = int(255 - 150 * frame / (frames - 1))
    out = []
    for y in range(8):
        row = []
        for x in range(8):
            d = math.hypot(x - 3.5, y - 3.5)
            on = abs(d - radius) < 0.75 or d < 0.8
            row.append((level, level, 255, 255) if on else (0, 0, 0, 0))
        out.append(row)
    return out


def wave_72x16(frame, frames):
    """A soft band of light crossing the matrix left to right in the first 30 frames, then dark."""
    width, height = 72, 16
    centre = -12 + (width + 24) * frame / 29 if frame < 30 else None
    out = []
    for y in range(height):
        row = []
        for x in range(width):
            v = 0
            if centre is not None:
                # the crest leans with a gentle ripple so the band reads as a wave
                dx = x - centre - 3 * math.sin(y * math.pi / 8)
                v = max(0.0, 1.0 - abs(dx) / 10.0)
            level = int(round(90 * v * v))
            row.append((level // 3, level // 2, level, 255))
        out.append(row)
    return out


def main():
    write_png(os.path.join(HERE, "images", "menu_gear_8x8.png"), 8, 8, gear_8x8())
    for i in range(8):
        write_png(os.path.join(HERE, "animations", "menu_pulse_8x8", "frame_%02d.png" % i), 8, 8, pulse_8x8(i, 8))
    for i in range(40):
        write_png(os.path.join(HERE, "animations", "wave_invitation_72x16", "frame_%02d.png" % i), 72, 16,
                  wave_72x16(i, 40))


if __name__ == "__main__":
    main()
