#!/usr/bin/python3
"""Installers damaged as a download can be: one byte changed in a payload.

  damage_installer.py INSTALLER.exe PAYLOAD.bin OUT_DIR

INSTALLER.exe carries PAYLOAD.bin (the sample patch's payload-1601.bin) as a
resource, byte for byte and with its image checksum stamped. Each damaged
copy, OUT_DIR/damaged-<where>.exe, has one byte of that payload inverted and
its header left as it was:
  whole-file  inside the compressed data of the first record, a whole file
  in-place    inside the raw data of the first in-place record
  last-byte   the payload's last byte, the end of the last in-place run
and OUT_DIR/damaged-tail-<n>k.exe has its last n KiB zeroed, as a
pre-allocated download that stopped early leaves it; OUT_DIR/damaged-texts.exe
has the bytes of every string table zeroed, wherever they lie, so that the
installer's texts no longer load.
"""
import os
import sys

import pefile

TAIL_KIB = (8, 16)
# The sample's first in-place run: 5000 bytes of 0x11 (scripts/make-sample-patch).
IN_PLACE_RUN = b"\x11" * 5000
# The first record's dataSize follows kind, nameLength and "Bin/Tolmir2.exe".
FIRST_DATA_SIZE_AT = 1 + 2 + 2 * len("Bin/Tolmir2.exe")


def positions(payload):
    first_size = int.from_bytes(payload[FIRST_DATA_SIZE_AT:FIRST_DATA_SIZE_AT + 8], "little")
    first_data = FIRST_DATA_SIZE_AT + 8
    run = payload.find(IN_PLACE_RUN)
    assert first_size > 1000 and run > first_data + first_size, "not the sample payload"
    return {
        "whole-file": first_data + first_size // 2,
        "in-place": run + len(IN_PLACE_RUN) // 2,
        "last-byte": len(payload) - 1,
    }


def string_tables(installer):
    """(file offset, size) of each string table's bytes."""
    pe = pefile.PE(data=installer)
    found = []
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != pefile.RESOURCE_TYPE["RT_STRING"]:
            continue
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found.append((pe.get_offset_from_rva(data.OffsetToData), data.Size))
    assert found, "no string table"
    return found


def main():
    installer_path, payload_path, out = sys.argv[1:4]
    installer = open(installer_path, "rb").read()
    payload = open(payload_path, "rb").read()
    start = installer.find(payload)
    assert start > 0 and installer.find(payload, start + 1) < 0, "payload not found once"
    os.makedirs(out, exist_ok=True)
    for where, at in positions(payload).items():
        damaged = bytearray(installer)
        damaged[start + at] ^= 0xFF
        with open(os.path.join(out, f"damaged-{where}.exe"), "wb") as f:
            f.write(damaged)
    texts = bytearray(installer)
    for start, size in string_tables(installer):
        texts[start:start + size] = bytes(size)
    with open(os.path.join(out, "damaged-texts.exe"), "wb") as f:
        f.write(texts)
    for kib in TAIL_KIB:
        with open(os.path.join(out, f"damaged-tail-{kib}k.exe"), "wb") as f:
            f.write(installer[:-kib * 1024] + bytes(kib * 1024))


if __name__ == "__main__":
    main()
