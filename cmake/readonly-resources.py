#!/usr/bin/python3
"""Makes the resource section of a linked PE image read-only, in place.

  readonly-resources.py EXE

GNU ld gives .rsrc IMAGE_SCN_MEM_WRITE whatever its input sections say, and
objcopy puts it back (and stamps a timestamp). Nothing writes to resources at
run time, so the flag only lets a bug or an exploit overwrite texts and
dialogs. This clears that one bit of the section holding the resource
directory and stamps the image checksum again when the linker had stamped
one; every other byte stays as linked, so a stub linked without a timestamp
stays reproducible and `qpatch pack` keeps the flags when it rewrites the
section. An image without resources is left alone. Needs pefile.
"""
import sys

import pefile

IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_DIRECTORY_ENTRY_RESOURCE = 2


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 64
    path = sys.argv[1]
    pe = pefile.PE(path)
    rva = pe.OPTIONAL_HEADER.DATA_DIRECTORY[IMAGE_DIRECTORY_ENTRY_RESOURCE].VirtualAddress
    section = pe.get_section_by_rva(rva) if rva else None
    if section is None or not section.Characteristics & IMAGE_SCN_MEM_WRITE:
        return 0
    section.Characteristics &= ~IMAGE_SCN_MEM_WRITE
    if pe.OPTIONAL_HEADER.CheckSum:
        pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    data = pe.write()
    pe.close()
    with open(path, "wb") as out:
        out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
