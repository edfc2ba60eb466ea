#!/usr/bin/python3
"""Patch folders for the end-to-end installers, one per variant:

  make_variants.py SAMPLE_DIR OUT_DIR
  make_variants.py --list

SAMPLE_DIR is what scripts/make-sample-patch wrote (game/, patch/, expected/).
Each OUT_DIR/<variant>/ holds config.txt and payload-NNNN.bin files. --list
prints "variant file file ..." lines, for the build to know them beforehand.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import patchfmt  # noqa: E402

SLOW_RECORDS = 20000  # one open, seek, write and close each: seconds under Wine


FILES = {
    "sample": ["config.txt", "payload-1601.bin"],
    "no-rule": ["config.txt", "payload-1601.bin"],
    "at-most": ["config.txt", "payload-1601.bin"],
    "corrupt": ["config.txt", "payload-1601.bin"],
    "no-payload": ["config.txt"],
    "two-and-gap": ["config.txt", "payload-1601.bin", "payload-1602.bin", "payload-1604.bin"],
    "slow": ["config.txt", "payload-1601.bin"],
}


def main():
    if sys.argv[1:] == ["--list"]:
        for name, files in FILES.items():
            print(name, *files)
        return
    sample, out = sys.argv[1], sys.argv[2]
    config = open(os.path.join(sample, "patch", "config.txt"), "rb").read()
    payload = open(os.path.join(sample, "patch", "payload-1601.bin"), "rb").read()
    description = config.split(b"\r\n", 1)[1]

    # A whole-file record whose second block's table entry is below the 5
    # property bytes: the target is created, the first block written, then
    # the second block fails.
    name = "Data/spoiled.bin"
    record = bytearray(patchfmt.whole_file_record(name, bytes(range(256)) * 4096))
    second_entry = 1 + 2 + 2 * len(name) + 8 + 12 + 4
    record[second_entry:second_entry + 4] = (4).to_bytes(4, "little")
    # Many one-byte records that rewrite what the sample patch leaves in the
    # archive: slow to apply, and the end result is still the expected tree.
    pack = open(os.path.join(sample, "expected", "Data", "pack0.pak"), "rb").read()
    offsets = [(i * 7919) % len(pack) for i in range(SLOW_RECORDS)]
    slow = b"".join(patchfmt.in_place_record("Data/pack0.pak", o, pack[o:o + 1]) for o in offsets)

    variants = {
        "sample": {"config.txt": config, "payload-1601.bin": payload},
        "no-rule": {"config.txt": b"1.0.1.0 1.0.0.0\r\n" + description,
                    "payload-1601.bin": payload},
        "at-most": {"config.txt": b"1.0.1.0 <= 1.0.0.9\r\n" + description,
                    "payload-1601.bin": payload},
        "corrupt": {"config.txt": config, "payload-1601.bin": bytes(record)},
        "no-payload": {"config.txt": config},
        "two-and-gap": {
            "config.txt": config,
            "payload-1601.bin": payload,
            "payload-1602.bin": patchfmt.whole_file_record("Docs/second.txt", b"from 1602\r\n"),
            "payload-1604.bin": patchfmt.whole_file_record("Docs/gap.txt", b"after a gap\r\n"),
        },
        "slow": {"config.txt": config, "payload-1601.bin": payload + slow},
    }
    assert {n: list(f) for n, f in variants.items()} == FILES
    for name, files in variants.items():
        folder = os.path.join(out, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for file_name, content in files.items():
            with open(os.path.join(folder, file_name), "wb") as f:
                f.write(content)


if __name__ == "__main__":
    main()
