#!/usr/bin/python3
"""Restores the case of window class names in the dialogs of a .res file.

  restore_class_case.py IN.res OUT.res

windres upper-cases the class name of every CONTROL statement, so the
progress bar's class "msctls_progress32" would reach the dialog templates as
"MSCTLS_PROGRESS32". The dialog manager does not mind, but the template is to
carry the class as written. The names are restored in place (same length);
every dialog must hold each of them at least once, else the build stops.
"""
import struct
import sys

CLASS_NAMES = ["msctls_progress32"]
RT_DIALOG = 5


def read_id(data, pos):
    """A resource type or name in a .res header: ordinal or UTF-16 string."""
    if data[pos:pos + 2] == b"\xff\xff":
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    end = pos
    while data[end:end + 2] != b"\x00\x00":
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    data = bytearray(open(sys.argv[1], "rb").read())
    pos = 0
    while pos < len(data):
        data_size, header_size = struct.unpack_from("<II", data, pos)
        res_type, _ = read_id(data, pos + 8)
        start = pos + header_size
        if res_type == RT_DIALOG:
            for name in CLASS_NAMES:
                wanted = name.encode("utf-16-le") + b"\x00\x00"
                shouted = name.upper().encode("utf-16-le") + b"\x00\x00"
                body = bytes(data[start:start + data_size])
                if shouted not in body and wanted not in body:
                    sys.exit(f"{sys.argv[1]}: a dialog lacks the class {name}")
                data[start:start + data_size] = body.replace(shouted, wanted)
        pos = (start + data_size + 3) & ~3
    open(sys.argv[2], "wb").write(data)


if __name__ == "__main__":
    main()
