#!/usr/bin/python3
"""Writes the installer's icon: one 96 x 96 image, 24 bits per pixel.

  make_icon.py OUT.ico

The image entry is a bottom-up DIB: a 40-byte BITMAPINFOHEADER whose height
counts the colour image and the mask (192), 96 rows of 288 bytes of BGR, then
96 rows of the 1-bit transparency mask (12 bytes each, all opaque): 28,840
bytes. Deterministic, so builds of the same tree are identical.
"""
import struct
import sys

SIZE = 96


def pixel(x, y):
    # A patch "plaster" on a blue tile: a diagonal band with a darker border.
    cx, cy = x - SIZE / 2 + 0.5, y - SIZE / 2 + 0.5
    if max(abs(cx), abs(cy)) > 44:
        return (0x40, 0x20, 0x10)
    band = abs(cx - cy)
    if band < 14 and abs(cx + cy) < 60:
        return (0x60, 0xC8, 0xF0) if band < 12 else (0x30, 0x70, 0x90)
    return (0xC0, 0x70, 0x20)


def icon():
    row_bytes = SIZE * 3  # 288, already a multiple of 4
    mask_row_bytes = SIZE // 8  # 12, already a multiple of 4
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 24, 0,
                         SIZE * (row_bytes + mask_row_bytes), 0, 0, 0, 0)
    rows = []
    for y in reversed(range(SIZE)):  # DIB rows run bottom-up
        rows.append(b"".join(bytes(pixel(x, y)) for x in range(SIZE)))
    image = header + b"".join(rows) + bytes(mask_row_bytes * SIZE)
    assert len(image) == 28840
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 24, len(image),
                        len(directory) + 16)
    return directory + entry + image


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "wb") as f:
        f.write(icon())


if __name__ == "__main__":
    main()
