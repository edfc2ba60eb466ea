#!/usr/bin/python3
"""Writes the texts the installer carries in its code, from installer.rc:

  make_builtin_texts.py installer.rc OUT.inc

For each LANGUAGE block of the script, one initializer line
{MAKELANGID(...), L"IDS_TITLE's text", L"IDS_CORRUPT's text"}: what the
installer shows when its own image is damaged and the string table no
longer reads. The script stays the one home of every text.
"""
import re
import sys

IDS = ("IDS_TITLE", "IDS_CORRUPT")


def main():
    source, out = sys.argv[1:3]
    blocks = []  # [language, {id: text}]
    for line in open(source, encoding="utf-8"):
        language = re.match(r"\s*LANGUAGE\s+(\w+)\s*,\s*(\w+)", line)
        if language:
            blocks.append([language.groups(), {}])
            continue
        entry = re.match(r'\s*(IDS_\w+)\s+"((?:[^"]|"")*)"\s*$', line)
        if entry and blocks and entry.group(1) in IDS:
            blocks[-1][1][entry.group(1)] = entry.group(2).replace('""', '"')
    lines = []
    for (primary, sub), texts in blocks:
        if not texts:
            continue
        missing = [i for i in IDS if i not in texts]
        if missing:
            sys.exit(f"{source}: LANGUAGE {primary}, {sub} has no {', '.join(missing)}")
        for text in texts.values():
            if "\\" in text:
                sys.exit(f"{source}: escapes are not carried into the code: {text}")
        quoted = ", ".join(f'L"{texts[i]}"' for i in IDS)
        lines.append(f"    {{MAKELANGID({primary}, {sub}), {quoted}}},\n")
    if not lines:
        sys.exit(f"{source}: no string table with {', '.join(IDS)}")
    with open(out, "w", encoding="utf-8") as f:
        f.write("// Made by res/make_builtin_texts.py from res/installer.rc; not edited by hand.\n")
        f.writelines(lines)


if __name__ == "__main__":
    main()
