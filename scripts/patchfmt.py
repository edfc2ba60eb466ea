"""Writes payload blobs and block images in the installer's stored formats.

An encoder of its own, independent of the C++ code: it uses liblzma through
Python's lzma module (raw LZMA1), so tests can check that the applier reads
what another encoder wrote. Little-endian throughout. Also writes the file
trees (game trees, patch folders) that the samples are made of.
"""
import lzma
import os
import struct

BLOCK_SIZE = 524288
PROPERTY_BYTE = 0x5D  # lc 3, lp 0, pb 2


def lzma_block(data, dict_size):
    """5 property bytes and raw LZMA1 data (liblzma ends it with a marker)."""
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": dict_size,
                "lc": 3, "lp": 0, "pb": 2}]
    raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
    return struct.pack("<BI", PROPERTY_BYTE, dict_size) + raw


def block_image(data, block_size=BLOCK_SIZE):
    blocks = []
    dict_size = max(4096, min(block_size, len(data)))
    for at in range(0, len(data), block_size):
        blocks.append(lzma_block(data[at:at + block_size], dict_size))
    head = struct.pack("<QI", len(data), block_size)
    table = b"".join(struct.pack("<I", len(b)) for b in blocks)
    return head + table + b"".join(blocks)


def _name(name):
    units = name.encode("utf-16-le")
    return struct.pack("<H", len(units) // 2) + units


def whole_file_record(name, data, block_size=BLOCK_SIZE):
    image = block_image(data, block_size)
    return b"\x01" + _name(name) + struct.pack("<Q", len(image)) + image


def in_place_record(name, offset, data):
    return b"\x00" + _name(name) + struct.pack("<QQ", len(data), offset) + data


def config_text(target, base, description, operator="="):
    """The configuration resource: 'target = base', CR LF, description, CR LF."""
    return f"{target} {operator} {base}\r\n{description}\r\n".encode("utf-8")


def write_tree(root, files):
    """Writes {name: bytes} under root, "/" in a name separating folders,
    which are made as needed; other files under root are left alone."""
    for name, data in files.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
