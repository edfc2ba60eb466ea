#!/usr/bin/python3
"""Which LZMA settings earn their time as candidates per block.

Usage: lzma_candidates.py PAYLOAD NEW_TREE [PROCESSES]

For the blocks of every whole-file record of PAYLOAD (the same files of
NEW_TREE, in 524,288-byte blocks with the builder's dictionary) it encodes
each block with every setting below (liblzma's raw LZMA1, as qpatch build
natively), and prints for each setting its bytes and CPU time against
preset 6 with lc 3, lp 0, pb 2 (the default level), then for the settings
of levels 7, 8 and 9 (the first 2, 3 and 4 of LEVELS, as
authoring/builder/lzma_encoder.h lists them), for the first proposal's four and for all of
them the bytes of the smallest block per block, and what each setting of a
level adds beside the others.
"""
import lzma
import multiprocessing
import os
import sys
import time

from raw_lzma1_size import BLOCK, whole_files

E = lzma.PRESET_EXTREME
# name: (preset, lc, lp, pb); "9e" is preset 9, extreme.
SETTINGS = {f"{p}": (p, 3, 0, 2) for p in range(10)}
SETTINGS.update({"9e": (9 | E, 3, 0, 2)})
SETTINGS.update({f"9e lc{lc} lp{lp} pb{pb}": (9 | E, lc, lp, pb)
                 for lc, lp, pb in [(3, 0, 0), (4, 0, 0), (0, 2, 2), (0, 0, 0), (1, 0, 0), (2, 0, 0),
                                    (4, 0, 2), (3, 0, 1), (3, 1, 1), (0, 1, 1)]})
SETTINGS.update({f"6 lc{lc} lp{lp} pb{pb}": (6, lc, lp, pb)
                 for lc, lp, pb in [(3, 0, 0), (4, 0, 0), (0, 2, 2), (0, 0, 0)]})
LEVELS = ["6", "9e lc4 lp0 pb0", "6 lc3 lp0 pb0", "9e lc0 lp0 pb0"]
FIRST_PROPOSAL = ["6", "9e lc3 lp0 pb0", "9e lc4 lp0 pb0", "9e lc0 lp2 pb2"]


def encode(job):
    path, offset, length, dictionary = job
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(length)
    out = {}
    for name, (preset, lc, lp, pb) in SETTINGS.items():
        filters = [{"id": lzma.FILTER_LZMA1, "preset": preset, "dict_size": dictionary,
                    "lc": lc, "lp": lp, "pb": pb}]
        t = time.process_time()
        size = 5 + len(lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters))
        out[name] = (size, time.process_time() - t)
    return out


def main():
    payload_path, tree = sys.argv[1], sys.argv[2]
    processes = int(sys.argv[3]) if len(sys.argv) > 3 else None
    with open(payload_path, "rb") as f:
        files = whole_files(f.read())
    jobs = []
    for name, _ in files:
        path = os.path.join(tree, name)
        size = os.path.getsize(path)
        dictionary = min(max(size, 4096), BLOCK)
        jobs += [(path, at, min(BLOCK, size - at), dictionary) for at in range(0, size, BLOCK)]
    with multiprocessing.Pool(processes) as pool:
        blocks = pool.map(encode, jobs, chunksize=1)
    total = {n: sum(b[n][0] for b in blocks) for n in SETTINGS}
    cpu = {n: sum(b[n][1] for b in blocks) for n in SETTINGS}

    def smallest(names):
        return sum(min(b[n][0] for n in names) for b in blocks)

    def vs6(size):
        return f"{100 * (size - total['6']) / total['6']:+.3f} %"

    print(f"{len(files)} files, {len(jobs)} blocks, {sum(j[2] for j in jobs)} bytes")
    for n in SETTINGS:
        print(f"  {n:16} {total[n]:12} bytes {vs6(total[n]):>10}  CPU x {cpu[n] / cpu['6']:.2f}")
    every = list(SETTINGS)
    print(f"all {len(every)}: {smallest(every)} bytes {vs6(smallest(every))}, "
          f"CPU x {sum(cpu.values()) / cpu['6']:.2f}")
    for title, names in [("level", LEVELS), ("the first proposal's four", FIRST_PROPOSAL)]:
        for k in range(2, len(names) + 1):
            tried = names[:k]
            size = smallest(tried)
            label = f"level {5 + k}" if title == "level" else title if k == len(names) else None
            if label is None:
                continue
            print(f"{label}: {size} bytes {vs6(size)}, CPU x {sum(cpu[n] for n in tried) / cpu['6']:.2f}; "
                  "without each: " + ", ".join(
                      f"{n} {100 * (smallest([m for m in tried if m != n]) - size) / total['6']:+.3f} %"
                      for n in tried))


if __name__ == "__main__":
    main()
