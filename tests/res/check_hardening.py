#!/usr/bin/python3
"""Checks that a built Windows program carries the hardening it was built with.

  check_hardening.py EXE...
  check_hardening.py --self-test EXE

Reads each EXE's headers and checks:

- no section is both writable and executable, and the section holding the
  resource directory is not writable (GNU ld marks .rsrc writable; the build
  clears that, and `qpatch pack` must keep it cleared when it rewrites the
  section);
- ASLR with high-entropy addresses and DEP are asked for (DllCharacteristics
  DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT);
- the stack protector's failure handler is linked in (its message is in the
  image: a program compiled without -fstack-protector-strong has no caller
  of it, so the static libssp would not be linked);
- no symbol table and no debug sections (the build strips what ships);
- the image checksum is stamped and matches the file (the installer checks
  its own at start-up).

--self-test: EXE must pass; then copies with each of these broken must
fail, each with its own complaint. Exit status 0 when everything holds, 1
otherwise. Needs pefile.
"""
import argparse
import sys

import pefile

IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
DYNAMIC_BASE = 0x0040
HIGH_ENTROPY_VA = 0x0020
NX_COMPAT = 0x0100
RESOURCE_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]
STACK_SMASHING = b"*** stack smashing detected ***"


def section_name(section):
    return section.Name.rstrip(b"\0").decode("ascii", "replace")


def check(data):
    pe = pefile.PE(data=data)
    errors = []
    resource_rva = pe.OPTIONAL_HEADER.DATA_DIRECTORY[RESOURCE_DIRECTORY].VirtualAddress
    resources = pe.get_section_by_rva(resource_rva) if resource_rva else None
    for section in pe.sections:
        name = section_name(section)
        flags = section.Characteristics
        if flags & IMAGE_SCN_MEM_WRITE and flags & IMAGE_SCN_MEM_EXECUTE:
            errors.append(f"section {name} is writable and executable")
        if section is resources and flags & IMAGE_SCN_MEM_WRITE:
            errors.append(f"the resource section {name} is writable")
        # Long names (/4, /19, ...) point into a string table only a
        # symbol table carries; they are the .debug_* sections.
        if name.startswith(".debug") or name.startswith("/"):
            errors.append(f"debug section {name}: not stripped")
    if pe.FILE_HEADER.PointerToSymbolTable or pe.FILE_HEADER.NumberOfSymbols:
        errors.append("a symbol table: not stripped")
    wanted = DYNAMIC_BASE | HIGH_ENTROPY_VA | NX_COMPAT
    if pe.OPTIONAL_HEADER.DllCharacteristics & wanted != wanted:
        errors.append(f"DllCharacteristics {pe.OPTIONAL_HEADER.DllCharacteristics:#06x} "
                      f"lack some of ASLR, high-entropy ASLR and DEP ({wanted:#06x})")
    if STACK_SMASHING not in data:
        errors.append("no stack protector: its failure handler is not linked in")
    if pe.OPTIONAL_HEADER.CheckSum == 0:
        errors.append("the image checksum is not stamped")
    elif pe.OPTIONAL_HEADER.CheckSum != pe.generate_checksum():
        errors.append("the image checksum does not match the file")
    return pe, resources, errors


def changed(data, edit):
    """A copy of data with edit(pe) applied to its headers."""
    pe = pefile.PE(data=data)
    edit(pe)
    return bytes(pe.write())


def self_test(data):
    pe, resources, errors = check(data)
    if errors:
        print("self-test: the unchanged executable does not pass:\n" + "\n".join(errors))
        return 1
    index = pe.sections.index(resources) if resources else None

    def writable_resources(p):
        p.sections[index].Characteristics |= IMAGE_SCN_MEM_WRITE

    def writable_text(p):
        p.sections[0].Characteristics |= IMAGE_SCN_MEM_WRITE

    def symbols(p):
        p.FILE_HEADER.PointerToSymbolTable = len(data)
        p.FILE_HEADER.NumberOfSymbols = 1

    def no_aslr(p):
        p.OPTIONAL_HEADER.DllCharacteristics &= ~DYNAMIC_BASE

    def wrong_checksum(p):
        p.OPTIONAL_HEADER.CheckSum ^= 1

    cases = [
        ("the writable flag on the first section", changed(data, writable_text),
         "writable and executable"),
        ("a symbol table", changed(data, symbols), "not stripped"),
        ("no DYNAMIC_BASE", changed(data, no_aslr), "ASLR"),
        ("a checksum one off", changed(data, wrong_checksum), "does not match"),
        ("the stack protector's message gone",
         data.replace(STACK_SMASHING, b"*" * len(STACK_SMASHING)), "no stack protector"),
    ]
    if index is not None:
        cases.append(("the writable flag on the resource section",
                      changed(data, writable_resources), "resource section"))
    failures = 0
    for what, copy, complaint in cases:
        _, _, errors = check(copy)
        if any(complaint in e for e in errors):
            print(f"self-test: {what}: caught")
        else:
            failures += 1
            print(f"self-test: {what}: not caught (expected '{complaint}', got {errors})")
    return 1 if failures else 0


def main():
    p = argparse.ArgumentParser(description="Checks the hardening of built Windows programs.")
    p.add_argument("exe", nargs="+")
    p.add_argument("--self-test", action="store_true")
    args = p.parse_args()
    status = 0
    for path in args.exe:
        with open(path, "rb") as f:
            data = f.read()
        if args.self_test:
            status |= self_test(data)
            continue
        _, _, errors = check(data)
        for e in errors:
            print(f"{path}: {e}")
        if errors:
            status = 1
        else:
            print(f"{path}: hardened")
    return status


if __name__ == "__main__":
    sys.exit(main())
