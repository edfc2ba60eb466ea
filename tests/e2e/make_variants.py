#!/usr/bin/python3
"""Patch folders for the end-to-end installers, one per variant:

  make_variants.py SAMPLE_DIR OUT_DIR
  make_variants.py --list
  make_variants.py --finish VARIANT INSTALLER.exe
  make_variants.py --built-new SAMPLE_DIR NEW_DIR DESCRIPTION_FILE
  make_variants.py --cumulative SAMPLE_DIR OUT_DIR

SAMPLE_DIR is what scripts/make-sample-patch wrote (game/, patch/, expected/).
Each OUT_DIR/<variant>/ holds config.txt and payload-NNNN.bin files. --list
prints "variant file file ..." lines, for the build to know them beforehand.
--finish does to the installer that qpatch pack made of a variant's folder
what the packer refuses to write: it renumbers a payload, leaving a gap.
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
    "no-payload": ["config.txt", "payload-1601.bin"],
    "two-and-gap": ["config.txt", "payload-1601.bin", "payload-1602.bin", "payload-1603.bin"],
    "slow": ["config.txt", "payload-1601.bin"],
}


# Payload ids changed in the packed installer: (variant, from, to). The
# installer finds no 1601 in the first, and stops after 1602 in the second.
RENUMBERED = {
    "no-payload": (1601, 1602),
    "two-and-gap": (1603, 1604),
}


def finish(variant, installer):
    if variant not in RENUMBERED:
        return
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "res"))
    import pefile
    from check_resources import NEUTRAL_SYS_DEFAULT, QPATCH, set_id

    old, new = RENUMBERED[variant]
    data = bytearray(open(installer, "rb").read())
    set_id(pefile.PE(data=bytes(data)), data, (QPATCH, old, NEUTRAL_SYS_DEFAULT), new)
    pe = pefile.PE(data=bytes(data))
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()  # as pack stamps it
    pe.write(installer)


def built_new(sample, out, description_file):
    """The tree that qpatch build turns the sample game into: a shrunk
    executable, an archive changed at its first and last byte and grown,
    new files (one empty) in new folders with names beyond ASCII."""
    game = os.path.join(sample, "game")
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(game, out)
    exe = open(os.path.join(game, "Bin", "Tolmir2.exe"), "rb").read()
    pack = bytearray(open(os.path.join(game, "Data", "pack0.pak"), "rb").read())
    pack[0] ^= 0xFF
    pack[-1] ^= 0xFF
    pack[300000:300100] = b"built" * 20
    files = {
        "Bin/Tolmir2.exe": exe[:40000] + b"new code" * 100,
        "Bin/game.ini": b"[GAME]\r\nVERSION=1.0.1.0\r\n",
        "Data/pack0.pak": bytes(pack) + bytes(range(256)) * 64,
        "Data/地图/新手村.map": "新手村".encode() * 500,
        "Docs/notes/empty.txt": b"",
    }
    patchfmt.write_tree(out, files)
    config = open(os.path.join(sample, "patch", "config.txt"), "rb").read()
    with open(description_file, "wb") as f:
        f.write(config.split(b"\r\n", 1)[1])


CUMULATIVE_OLD = ["1.0.0.0", "1.0.0.1", "1.0.0.2"]


def cumulative(sample, out):
    """Three installed versions and the one tree a single patch brings each
    of them to (OUT_DIR/<version>/ and OUT_DIR/new/): in 1.0.0.0 (the sample
    game) the archive is shorter than in NEW, 1.0.0.1 lacks a file NEW has,
    and in 1.0.0.2 the executable is longer than NEW's."""
    game = os.path.join(sample, "game")
    exe = open(os.path.join(game, "Bin", "Tolmir2.exe"), "rb").read()
    pack = bytearray(open(os.path.join(game, "Data", "pack0.pak"), "rb").read())
    grown = bytes(range(256)) * 64
    new_pack = bytearray(pack + grown)
    new_pack[1000:1010] = b"cumulative"
    new_pack[200000:200004] = b"1.01"
    mid_pack = bytearray(new_pack)
    mid_pack[200000:200004] = b"1.00"
    new = {"Bin/Tolmir2.exe": exe[:30000] + b"release" * 50,
           "Bin/game.ini": b"[GAME]\r\nVERSION=1.0.1.0\r\n",
           "Data/pack0.pak": bytes(new_pack),
           "Data/地图/新手村.map": "新手村".encode() * 500}
    trees = {
        "1.0.0.0": {},
        "1.0.0.1": {"Bin/Tolmir2.exe": exe[:30000] + b"patched" * 50, "Data/pack0.pak": bytes(mid_pack)},
        "1.0.0.2": {"Bin/Tolmir2.exe": exe[:30000] + b"release" * 80, "Data/pack0.pak": bytes(mid_pack),
                    "Data/地图/新手村.map": "旧村".encode() * 500},
        "new": new,
    }
    for name, files in trees.items():
        root = os.path.join(out, name)
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(game, root)
        version = name if name != "new" else "1.0.1.0"
        patchfmt.write_tree(root, {**files, "Bin/game.ini": f"[GAME]\r\nVERSION={version}\r\n".encode()})


def main():
    if sys.argv[1:2] == ["--built-new"]:
        built_new(*sys.argv[2:5])
        return
    if sys.argv[1:2] == ["--finish"]:
        finish(*sys.argv[2:4])
        return
    if sys.argv[1:2] == ["--cumulative"]:
        cumulative(*sys.argv[2:4])
        return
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
    # Many one-byte records that rewrite what the sample patch leaves in two
    # files, taking turns so that each record opens and closes its target
    # (records in a row on one file share one open): slow to apply, and the
    # end result is still the expected tree.
    names = ("Data/pack0.pak", "Bin/Tolmir2.exe")
    olds = [open(os.path.join(sample, "expected", *n.split("/")), "rb").read() for n in names]

    def slow_record(i):
        old = olds[i % 2]
        o = (i * 7919) % len(old)
        return patchfmt.in_place_record(names[i % 2], o, old[o:o + 1])

    slow = b"".join(slow_record(i) for i in range(SLOW_RECORDS))

    variants = {
        "sample": {"config.txt": config, "payload-1601.bin": payload},
        "no-rule": {"config.txt": b"1.0.1.0 1.0.0.0\r\n" + description,
                    "payload-1601.bin": payload},
        "at-most": {"config.txt": b"1.0.1.0 <= 1.0.0.9\r\n" + description,
                    "payload-1601.bin": payload},
        "corrupt": {"config.txt": config, "payload-1601.bin": bytes(record)},
        # Packed with its payload as 1601, then renumbered to 1602.
        "no-payload": {"config.txt": config, "payload-1601.bin": payload},
        # Packed as 1601, 1602, 1603, then 1603 renumbered to 1604.
        "two-and-gap": {
            "config.txt": config,
            "payload-1601.bin": payload,
            "payload-1602.bin": patchfmt.whole_file_record("Docs/second.txt", b"from 1602\r\n"),
            "payload-1603.bin": patchfmt.whole_file_record("Docs/gap.txt", b"after a gap\r\n"),
        },
        "slow": {"config.txt": config, "payload-1601.bin": payload + slow},
    }
    assert {n: list(f) for n, f in variants.items()} == FILES
    for name, files in variants.items():
        folder = os.path.join(out, name)
        shutil.rmtree(folder, ignore_errors=True)
        patchfmt.write_tree(folder, files)


if __name__ == "__main__":
    main()
