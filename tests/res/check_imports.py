#!/usr/bin/python3
"""Checks that a built installer takes its DLLs from the system folder only.

  check_imports.py EXE
  check_imports.py --self-test EXE

The installer runs from a folder the user can write to, where a planted DLL
of a system name would be found first. Reads EXE's headers and checks:

- every DLL it imports (plain and delay-loaded) is one of the system's own;
- either its load configuration asks the loader to resolve them from the
  system folder alone (DependentLoadFlags with LOAD_LIBRARY_SEARCH_SYSTEM32),
  or every one of them is a KnownDLL, which the loader always maps from the
  system folder; any other DLL is then left to start-up to load by full
  system path (the common controls).

--self-test: EXE must pass; then copies with one import renamed to a DLL
that is no system DLL, and to a system DLL that is no KnownDLL, must each
fail. Exit status 0 when everything holds, 1 otherwise. Needs pefile.
"""
import argparse
import sys

import pefile

LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800

# KnownDLLs present from Windows 7 on (HKLM\SYSTEM\CurrentControlSet\Control\
# Session Manager\KnownDLLs), and ntdll, which the kernel maps itself.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "gdi32.dll", "imagehlp.dll", "imm32.dll",
    "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ntdll.dll",
    "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll",
    "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll",
}
# System DLLs that are no KnownDLL: a planted copy beside the installer
# would be loaded in their place.
OTHER_SYSTEM_DLLS = {"comctl32.dll", "uxtheme.dll", "version.dll", "winmm.dll", "dwmapi.dll"}


def imported_dlls(pe):
    names = []
    for attr in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_DELAY_IMPORT"):
        for entry in getattr(pe, attr, []):
            names.append(entry.dll.decode("ascii", "replace"))
    return names


def dependent_load_flags(pe):
    """DependentLoadFlags of the load configuration; None when there is none."""
    config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    if config is None:
        return None
    # The field took the place of Reserved1 behind CSDVersion; pefile names it
    # either way depending on its version.
    for field in ("DependentLoadFlags", "Reserved1"):
        if hasattr(config.struct, field):
            return getattr(config.struct, field)
    return None


def check(data):
    pe = pefile.PE(data=data)
    errors = []
    dlls = imported_dlls(pe)
    if not dlls:
        errors.append("no imports found: not an installer")
    flags = dependent_load_flags(pe)
    system_only = flags is not None and flags & LOAD_LIBRARY_SEARCH_SYSTEM32
    for dll in dlls:
        name = dll.lower()
        if name not in KNOWN_DLLS | OTHER_SYSTEM_DLLS:
            errors.append(f"imports {dll}, which is not a system DLL")
        elif name not in KNOWN_DLLS and not system_only:
            errors.append(f"imports {dll}, which is no KnownDLL, without DependentLoadFlags "
                          f"LOAD_LIBRARY_SEARCH_SYSTEM32: a copy beside the installer would win")
    return dlls, flags, errors


def renamed_import(data, old, new):
    """data with the import name old (as stored) replaced by new, same length."""
    assert len(old) == len(new)
    at = data.find(old + b"\0")
    if at < 0:
        raise KeyError(old)
    changed = bytearray(data)
    changed[at:at + len(old)] = new
    return bytes(changed)


def self_test(data):
    dlls, _, errors = check(data)
    if errors:
        print("self-test: the unchanged executable does not pass:\n" + "\n".join(errors))
        return 1
    # Names of ten bytes, like USER32.dll or msvcrt.dll; shorter ones end in NUL.
    victim = next((d for d in dlls if len(d) == 10), None)
    if victim is None:
        print(f"self-test: no import named in ten bytes among {dlls}")
        return 1
    cases = [
        ("a DLL of no system", b"QPROXY.dll", "not a system DLL"),
        ("a system DLL that is no KnownDLL", b"winmm.dll\0", "no KnownDLL"),
    ]
    failures = 0
    for what, new, complaint in cases:
        _, _, errors = check(renamed_import(data, victim.encode("ascii"), new))
        if any(complaint in e for e in errors):
            print(f"self-test: {what} in place of {victim}: caught")
        else:
            failures += 1
            print(f"self-test: {what}: not caught (expected '{complaint}', got {errors})")
    return 1 if failures else 0


def main():
    p = argparse.ArgumentParser(description="Checks where an installer's DLLs come from.")
    p.add_argument("exe")
    p.add_argument("--self-test", action="store_true")
    args = p.parse_args()
    with open(args.exe, "rb") as f:
        data = f.read()
    if args.self_test:
        return self_test(data)
    dlls, flags, errors = check(data)
    print("imports: " + ", ".join(dlls))
    print("DependentLoadFlags: " + ("no load configuration" if flags is None else hex(flags)))
    for e in errors:
        print(e)
    print("every DLL comes from the system folder" if not errors else f"{len(errors)} problems")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
