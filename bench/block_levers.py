#!/usr/bin/python3
"""What each way of cutting and encoding the whole-file images would make.

Usage: block_levers.py PAYLOAD NEW_TREE [TARGET_BYTES]

For every whole-file record of PAYLOAD it compresses the same file of
NEW_TREE block by block with liblzma's raw LZMA1 encoder (the native
build's encoder) in each of the ways below, each block with the dictionary
the builder picks (the file's size, at least 4096, at most one block; a
file smaller than the block is one block of its own size), and
prints the payload it would give: the payload's other bytes (records in
place, headers) plus the images, against TARGET_BYTES when given (for
instance `tar cf - NEW | xz -T0 -9e | wc -c`). The first way is the
default build's; its projection should equal the payload to within the
encoder's bytes.
"""
import lzma
import multiprocessing
import os
import sys

from raw_lzma1_size import whole_files

MIB = 1 << 20
# (label, block bytes, preset, extreme, lc, lp, pb)
WAYS = [
    ("2 MiB, preset 6", 2 * MIB, 6, False, 3, 0, 2),
    ("2 MiB, preset 6 extreme", 2 * MIB, 6, True, 3, 0, 2),
    ("4 MiB, preset 6", 4 * MIB, 6, False, 3, 0, 2),
    ("16 MiB, preset 6", 16 * MIB, 6, False, 3, 0, 2),
    ("32 MiB, preset 6", 32 * MIB, 6, False, 3, 0, 2),
    ("64 MiB, preset 6", 64 * MIB, 6, False, 3, 0, 2),
    ("64 MiB, preset 6 extreme", 64 * MIB, 6, True, 3, 0, 2),
]


def compress(job):
    way, path, offset, length, dictionary = job
    _, _, preset, extreme, lc, lp, pb = WAYS[way]
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(length)
    filters = [{"id": lzma.FILTER_LZMA1, "preset": preset | (lzma.PRESET_EXTREME if extreme else 0),
                "dict_size": dictionary, "lc": lc, "lp": lp, "pb": pb}]
    return way, 5 + len(lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters))


def main():
    payload_path, tree = sys.argv[1], sys.argv[2]
    target = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    with open(payload_path, "rb") as f:
        files = whole_files(f.read())
    payload = os.path.getsize(payload_path)
    stored = sum(image for _, image in files)
    totals = [0] * len(WAYS)
    jobs = []
    for way, (_, block, *_rest) in enumerate(WAYS):
        for name, _ in files:
            path = os.path.join(tree, name)
            size = os.path.getsize(path)
            dictionary = min(max(size, 4096), block)
            blocks = max(1, (size + block - 1) // block)
            totals[way] += 12 + 4 * blocks
            jobs += [(way, path, k * block, min(block, size - k * block), dictionary)
                     for k in range(blocks)]
    jobs.sort(key=lambda j: -j[3])  # the largest first, so that no worker is left with one
    with multiprocessing.Pool(int(os.environ.get("JOBS", os.cpu_count()))) as pool:
        for way, n in pool.imap_unordered(compress, jobs):
            totals[way] += n
    print(f"{payload_path}: {payload} bytes, {len(files)} whole files ({stored} bytes of images)")
    for way, (label, *_rest) in enumerate(WAYS):
        projected = payload - stored + totals[way]
        vs = f" {100 * (projected - target) / target:+.2f} % vs target" if target else ""
        print(f"  {label:48s} {projected:12d}{vs}")


if __name__ == "__main__":
    main()
