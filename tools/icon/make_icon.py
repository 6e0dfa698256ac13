#!/usr/bin/env python3
"""Draws Norq's icon (a blue tile with a white arrow into a box) at 16, 32 and 48 pixels and
writes it as a Windows .ico with 32-bit images. Run by hand when the icon changes."""
import struct
import sys


def pixel(size, x, y):
    u, v = (x + 0.5) / size, (y + 0.5) / size
    r = 0.18
    # Rounded tile.
    dx = max(r - u, 0, u - (1 - r))
    dy = max(r - v, 0, v - (1 - r))
    if dx * dx + dy * dy > r * r:
        return (0, 0, 0, 0)
    white = (255, 255, 255, 255)
    # Arrow: shaft and head pointing down.
    if 0.44 <= u <= 0.56 and 0.16 <= v <= 0.52:
        return white
    if 0.48 <= v <= 0.70 and abs(u - 0.5) <= (0.70 - v) * 1.1:
        return white
    # The box's tray.
    if 0.76 <= v <= 0.84 and 0.22 <= u <= 0.78:
        return white
    if 0.62 <= v <= 0.84 and (0.22 <= u <= 0.30 or 0.70 <= u <= 0.78):
        return white
    shade = int(40 * v)
    return (30 - shade // 2, 110 - shade, 200 - shade, 255)


def image(size):
    rows = []
    for y in range(size - 1, -1, -1):  # bottom-up
        row = b""
        for x in range(size):
            r, g, b, a = pixel(size, x, y)
            row += bytes((b, g, r, a))
        rows.append(row)
    xor = b"".join(rows)
    mask_row = ((size + 31) // 32) * 4
    and_mask = b"\0" * (mask_row * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
    return header + xor + and_mask


def main(path):
    sizes = [16, 32, 48]
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    out += b"".join(images)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "norq.ico")
