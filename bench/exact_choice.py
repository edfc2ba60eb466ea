#!/usr/bin/python3
"""A patch's bytes against the exact best of whole and in place per file.

Usage: exact_choice.py SUMMARY.json ALL_WHOLE_DIR PATCH_DIR...

SUMMARY.json is the last line of `qpatch build --json` for the build that
compared every changed file (its inPlace list holds each one's in-place
bytes); ALL_WHOLE_DIR a build of the same NEW from a tree that has none of
its files, so every record there is a whole file. The exact best takes, for
each file compared, the smaller of its in-place bytes and its whole record,
and every other record as it is. For each PATCH_DIR it prints its payload
bytes and how far above the exact best they lie.
"""
import glob
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_lzma1_size import records  # noqa: E402


def record_bytes(folder):
    """Bytes per (kind, name) over every payload of a patch folder."""
    out = {}
    for path in sorted(glob.glob(os.path.join(folder, "payload-*.bin"))):
        with open(path, "rb") as f:
            for kind, name, header, size in records(f.read()):
                out[(kind, name)] = out.get((kind, name), 0) + header + size
    return out


def main():
    with open(sys.argv[1]) as f:
        summary = json.loads(f.read().splitlines()[-1])
    whole = {name: n for (kind, name), n in record_bytes(sys.argv[2]).items() if kind == 1}
    reference = record_bytes(sys.argv[3])
    exact = sum(reference.values())
    for entry in summary["inPlace"]:
        name = entry["name"]
        chosen = reference.get((1, name), 0) + reference.get((0, name), 0)
        exact += min(entry["inPlaceBytes"], whole[name]) - chosen
    for folder in sys.argv[3:]:
        stored = sum(record_bytes(folder).values())
        print(f"  {os.path.basename(folder):<12} {stored:>12} bytes  {100.0 * (stored - exact) / exact:+7.3f} % "
              f"against the exact best {exact}")


if __name__ == "__main__":
    main()
