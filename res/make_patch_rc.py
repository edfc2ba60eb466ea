#!/usr/bin/python3
"""Writes the "QPATCH" part of an installer's resources for a patch folder.

  make_patch_rc.py PATCH_DIR OUT.rc
  make_patch_rc.py --dir-file FILE OUT.rc   (the folder's path is in FILE)

PATCH_DIR holds config.txt and payload-1601.bin, payload-1602.bin, ...; the
payloads must run from 1601 without gaps, since the installer stops at the
first missing id and would silently ignore the rest. OUT.rc is rewritten only
when its content changes, so an unchanged patch does not relink.
"""
import os
import re
import sys


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "--dir-file":
        with open(args[1], encoding="utf-8") as f:
            folder = f.read().strip()
        out = args[2]
    elif len(args) == 2:
        folder, out = args
    else:
        sys.exit(__doc__)
    folder = os.path.abspath(folder)
    if not os.path.isfile(os.path.join(folder, "config.txt")):
        sys.exit(f"make_patch_rc: {folder}/config.txt is missing")
    ids = sorted(int(m.group(1)) for name in os.listdir(folder)
                 if (m := re.fullmatch(r"payload-(\d+)\.bin", name)))
    if not ids:
        sys.exit(f"make_patch_rc: no payload-1601.bin in {folder}")
    if ids != list(range(1601, 1601 + len(ids))):
        sys.exit(f"make_patch_rc: payloads in {folder} must run from payload-1601.bin "
                 f"without gaps; found {', '.join(map(str, ids))}")

    def quoted(path):
        return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'

    lines = [f"// Generated from {folder}.",
             '#include "resource.h"',
             "LANGUAGE 0, 2",
             f"RES_CONFIG QPATCH {quoted(os.path.join(folder, 'config.txt'))}"]
    lines += [f"{i} QPATCH {quoted(os.path.join(folder, f'payload-{i}.bin'))}" for i in ids]
    text = "\n".join(lines) + "\n"
    if not os.path.exists(out) or open(out, encoding="utf-8").read() != text:
        with open(out, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
