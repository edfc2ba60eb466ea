#!/usr/bin/python3
"""Sizes the whole-file images of a payload against liblzma's raw LZMA1.

Usage: raw_lzma1_size.py PAYLOAD NEW_TREE [LEVEL]

For every whole-file record of PAYLOAD it compresses the same file of
NEW_TREE block by block (524,288-byte blocks) with liblzma's raw LZMA1
encoder at preset LEVEL (default 6), lc 3, lp 0, pb 2 and the dictionary the
builder picks (the file's size, at least 4096, at most one block), and prints
the payload's image bytes, the raw LZMA1 image bytes (same header, table and
5 property bytes per block) and their ratio. Above 6 the preset is level 6's
one setting again (the presets above 6 differ only in a dictionary larger
than a block), so the ratio shows what the settings qpatch build tries on
every block at levels 7 to 9 save.
"""
import lzma
import multiprocessing
import os
import struct
import sys

BLOCK = 524288


def records(payload):
    """(kind, name, header bytes, data bytes) of every record, in order:
    kind 1 whole file, 0 in place."""
    out, p = [], 0
    while p < len(payload):
        start = p
        kind = payload[p]
        (units,) = struct.unpack_from("<H", payload, p + 1)
        name = payload[p + 3:p + 3 + 2 * units].decode("utf-16-le")
        p += 3 + 2 * units
        (size,) = struct.unpack_from("<Q", payload, p)
        p += 8
        if kind == 0:
            p += 8
        out.append((kind, name, p - start, size))
        p += size
    return out


def whole_files(payload):
    """(name, image size) of every whole-file record, in order."""
    return [(name, size) for kind, name, _, size in records(payload) if kind == 1]


def compress(job):
    path, offset, length, dictionary, level = job
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(length)
    filters = [{"id": lzma.FILTER_LZMA1, "preset": level, "dict_size": dictionary,
                "lc": 3, "lp": 0, "pb": 2}]
    return 5 + len(lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters))


def main():
    payload_path, tree = sys.argv[1], sys.argv[2]
    level = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    with open(payload_path, "rb") as f:
        files = whole_files(f.read())
    jobs, stored, headers = [], 0, 0
    for name, image in files:
        path = os.path.join(tree, name)
        size = os.path.getsize(path)
        dictionary = min(max(size, 4096), BLOCK)
        blocks = (size + BLOCK - 1) // BLOCK
        headers += 12 + 4 * blocks
        stored += image
        jobs += [(path, k * BLOCK, min(BLOCK, size - k * BLOCK), dictionary, level)
                 for k in range(blocks)]
    with multiprocessing.Pool() as pool:
        raw = headers + sum(pool.map(compress, jobs, chunksize=1))
    print(f"whole-file images: payload {stored} bytes, raw LZMA1 per block {raw} bytes, "
          f"ratio {stored / raw:.4f} ({len(files)} files, {len(jobs)} blocks, preset {level})")


if __name__ == "__main__":
    main()
