#!/usr/bin/python3
"""Writes the game.ini files of the reading table (*.ini), cases.tsv (each
file, a tab, the VERSION it reads as) and README, here or in the folder
given.

The versions are what GetPrivateProfileStringW returned for [GAME] VERSION
with the default "1.0.0.0", measured under Wine; authoring_test holds
qpatch's reader to them, and the e2e scenarios game-ini-* hold the real
installer to them. Each file reads as 1.0.2.0 when its VERSION is found,
so that the installer's answer (go on, already current, or need the base)
shows which line it took."""
import os
import sys

T = "[GAME]\r\nVERSION=1.0.2.0\r\n"

# name, bytes, the version read, what it exercises
CASES = [
    ("utf16le-bom", b"\xff\xfe" + T.encode("utf-16-le"), "1.0.2.0", "UTF-16LE with its mark, CR LF"),
    ("utf16le-bom-lf", b"\xff\xfe" + T.replace("\r\n", "\n").encode("utf-16-le"), "1.0.2.0",
     "UTF-16LE with its mark, LF"),
    ("utf16le-bom-chinese",
     b"\xff\xfe" + "; 游戏设置\r\n[设置]\r\n画质=高\r\n[GAME]\r\nVERSION=1.0.2.0\r\n名字=托尔米尔\r\n".encode("utf-16-le"),
     "1.0.2.0", "UTF-16LE with its mark, Chinese sections, keys and comments"),
    ("utf16be-bom", b"\xfe\xff" + T.encode("utf-16-be"), "1.0.2.0", "UTF-16BE with its mark"),
    ("utf16le-no-bom", T.encode("utf-16-le"), "1.0.0.0", "UTF-16LE without a mark: read as bytes, nothing found"),
    ("utf8-bom", b"\xef\xbb\xbf" + T.encode(), "1.0.2.0", "UTF-8 with its mark"),
    ("utf8-chinese", "; 游戏设置\r\n[GAME]\r\nVERSION=1.0.2.0\r\n".encode(), "1.0.2.0",
     "UTF-8 without a mark, a Chinese comment"),
    ("plain-crlf", T.encode(), "1.0.2.0", "no mark, CR LF"),
    ("plain-lf", T.replace("\r\n", "\n").encode(), "1.0.2.0", "no mark, LF"),
    ("cr-only", b"[GAME]\rVERSION=1.0.2.0\r", "1.0.2.0", "a CR alone ends a line"),
    ("no-final-newline", b"[GAME]\r\nVERSION=1.0.2.0", "1.0.2.0", "no line end after the value"),
    ("spaces", b"[GAME]\r\n  VERSION  =  1.0.2.0  \r\n", "1.0.2.0", "spaces around the key, = and the value"),
    ("tabs", b"[GAME]\r\n\tVERSION\t=\t1.0.2.0\t\r\n", "1.0.2.0", "tabs around the key, = and the value"),
    ("section-spaces", b"[ GAME ]\r\nVERSION=1.0.2.0\r\n", "1.0.2.0", "spaces inside the section's brackets"),
    ("other-case", b"[game]\r\nversion=1.0.2.0\r\n", "1.0.2.0", "section and key in lower case"),
    ("quoted", b"[GAME]\r\nVERSION=\"1.0.2.0\"\r\n", "1.0.2.0", "the value in double quotes"),
    ("duplicate-key", b"[GAME]\r\nVERSION=1.0.2.0\r\nVERSION=0.9.0.0\r\n", "1.0.2.0", "the key twice: the first counts"),
    ("duplicate-section", b"[GAME]\r\nA=1\r\n[OTHER]\r\nB=2\r\n[GAME]\r\nVERSION=1.0.2.0\r\n", "1.0.0.0",
     "the section twice: only the first is searched"),
    ("other-section", b"[OTHER]\r\nVERSION=1.0.2.0\r\n[GAME]\r\nA=1\r\n", "1.0.0.0", "the key in another section"),
    ("before-section", b"VERSION=1.0.2.0\r\n[GAME]\r\n", "1.0.0.0", "the key before any section"),
    ("comment", b"[GAME]\r\n;VERSION=1.0.2.0\r\n", "1.0.0.0", "the key commented out"),
    ("empty", b"", "1.0.0.0", "an empty file"),
]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    lines = ["The game.ini files of the reading table, written by make_files.py, which says how",
             "their versions were measured. cases.tsv gives the VERSION each reads as.", ""]
    for name, data, _, what in CASES:
        with open(os.path.join(out, name + ".ini"), "wb") as f:
            f.write(data)
        lines.append(f"{name}.ini: {what}")
    with open(os.path.join(out, "cases.tsv"), "w", encoding="utf-8") as f:
        f.writelines(f"{n}.ini\t{v}\n" for n, _, v, _ in CASES)
    with open(os.path.join(out, "README"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
