#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets, with a README per target.

  fuzz/make_corpus.py [OUT_DIR]     (default: fuzz/corpus beside this file)

Payloads and images come from scripts/patchfmt.py, the independent encoder
(liblzma, raw LZMA1). Deterministic: running it again gives the same files.
Each seed is named good-* (the target accepts it: the notion of success its
source states, such as APPLY_OK) or bad-* (the target refuses it); the
regression driver holds them to that. The inputs that showed a fault before
it was mended are named fault-*, and may go either way.
"""
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import patchfmt  # noqa: E402

# --- block_stream: fail byte, step count, 5-byte steps, then the image -------

READ, SEEK_BEGIN, SEEK_CURRENT, SEEK_END = 0, 1, 2, 3
BIG_COUNT = 4       # with READ: the count is the full 32-bit argument
BAD_ORIGIN = 0x80   # with a seek: origin 3 + bits 4-5


def step(op, arg):
    return struct.pack("<Bi" if arg < 0 else "<BI", op, arg)


def stream_input(image, steps, fail_at=0):
    return bytes([fail_at, len(steps)]) + b"".join(steps) + image


def sample(size, seed):
    rng = random.Random(seed)
    words = [b"texture ", b"model ", b"[GAME]\r\n", b"VERSION=1.0.0.0\r\n", b"0x5D "]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) if rng.random() < 0.7 else bytes([rng.randrange(256)])
    return bytes(out[:size])


def image_with_table(size, block_size, sizes, blocks=b""):
    return struct.pack("<QI", size, block_size) + b"".join(
        struct.pack("<I", s) for s in sizes) + blocks


def damaged_past_share(data, dict_size):
    """A block of data whose second half of LZMA bytes is spoiled: its first
    bytes decode, a decode of all of it fails."""
    block = bytearray(patchfmt.lzma_block(data, dict_size))
    for i in range(len(block) // 2, len(block)):
        block[i] ^= 0xA5
    return bytes(block)


def block_stream_seeds():
    three = patchfmt.block_image(sample(10000, 1), 4096)
    walk = [step(READ, 4096), step(READ, 4096), step(READ, 4096), step(READ, 1),
            step(SEEK_BEGIN, 4094), step(READ, 4096), step(SEEK_CURRENT, -6000),
            step(READ | BIG_COUNT, 0xFFFFFFFF), step(SEEK_END, 0), step(READ, 10),
            step(SEEK_END, 1), step(SEEK_BEGIN, -1), step(BAD_ORIGIN | SEEK_BEGIN, 0),
            step(SEEK_BEGIN, 100), step(READ, 9000)]
    exact = patchfmt.block_image(sample(8192, 2), 4096)
    small = patchfmt.block_image(sample(49, 3), 524288)
    bad_props = bytearray(three)
    bad_props[12 + 12] = 225  # the first block's property byte
    short_entry = bytearray(three)
    short_entry[16:20] = struct.pack("<I", 3)
    hundred_block = patchfmt.lzma_block(sample(100, 6), 4096)
    past_share = damaged_past_share(sample(8100, 8), 8192)
    seeds = {
        "good-three-blocks": (stream_input(three, walk),
                              "10000 bytes in 4096-byte blocks: reads in order, across a "
                              "boundary, one whole-range read, seeks to every edge"),
        "good-exact-multiple": (stream_input(exact, [step(READ | BIG_COUNT, 8192), step(SEEK_BEGIN, 4095),
                                                     step(READ, 2)]),
                                "8192 bytes, the last block a whole one"),
        "good-short-file": (stream_input(small, [step(READ, 4096), step(READ, 4096)]),
                            "49 bytes in one 524288-byte block"),
        "good-empty": (stream_input(image_with_table(0, 524288, []), [step(READ, 1), step(SEEK_END, 0)]),
                       "size 0: the header alone"),
        "bad-out-of-memory": (stream_input(three, walk[:4], fail_at=3),
                              "the third allocation is refused (the first block's LZMA state): "
                              "the reads fail"),
        "bad-cut-header": (stream_input(three[:11], []), "11 bytes: the header cut short"),
        "bad-cut-table": (stream_input(three[:20], [step(READ, 10)]), "the table cut short"),
        "bad-block-size-0": (stream_input(image_with_table(1, 0, []), []), "a block size of 0"),
        "bad-property-byte": (stream_input(bytes(bad_props), walk[:3]),
                              "the first block's property byte is 225"),
        "bad-short-entry": (stream_input(bytes(short_entry), walk[:3]),
                            "the second block's table entry is 3, below the 5 property bytes"),
        "fault-table-claim": (stream_input(image_with_table(0x3FFFFF00, 1, [5]), [step(READ, 1)]),
                              "a 16-byte image whose header claims a table of 4 GiB: was "
                              "allocated before the table was read"),
        "fault-block-claim": (stream_input(image_with_table(10, 4096, [0xFFFFFFF0], b"\x5d\0\0\1\0"),
                                           [step(READ, 10)]),
                              "a table entry of 4 GiB in a 21-byte image: was allocated before "
                              "the block was read"),
        "fault-size-claim": (stream_input(image_with_table(1 << 30, 1 << 30, [len(hundred_block)],
                                                          hundred_block), [step(READ, 4096)]),
                             "1 GiB claimed in a block of a few bytes: the cache of 1 GiB was "
                             "allocated before a block was read"),
        "good-small-file-huge-block": (stream_input(image_with_table(100, 1 << 30, [len(hundred_block)],
                                                                    hundred_block),
                                                    [step(READ, 4096), step(SEEK_BEGIN, 50), step(READ, 10)]),
                                       "100 bytes in a 1 GiB block: a cache of 100 bytes"),
        "good-damage-past-share": (stream_input(image_with_table(100, 8192, [len(past_share)], past_share),
                                                [step(READ, 4096)]),
                                   "100 bytes in an 8192-byte block whose data is damaged past them: "
                                   "read, since a reader decodes a block's share and no further"),
        "good-zeros": (stream_input(patchfmt.block_image(bytes(4 << 20), 4 << 20),
                                    [step(READ | BIG_COUNT, 4 << 20)]),
                       "4 MiB of zeros in one block, near the most bytes LZMA decodes per byte"),
    }
    return seeds


# --- apply_records: a payload blob; the game has a.pak and Data/pack0.pak ----

def record_name(name):
    units = name.encode("utf-16-le")
    return struct.pack("<H", len(units) // 2) + units


def raw_whole(name, image, kind=1):
    return bytes([kind]) + record_name(name) + struct.pack("<Q", len(image)) + image


def damaged_last_block(data, block_size):
    """An image whose last block's range coder does not start with the 0
    byte that LZMA requires, so the block cannot be decoded."""
    image = bytearray(patchfmt.block_image(data, block_size))
    count = (len(data) + block_size - 1) // block_size
    last = struct.unpack_from("<I", image, 12 + 4 * (count - 1))[0]
    image[len(image) - last + 5] = 0xFF
    return bytes(image)


def apply_records_seeds():
    readme = b"Tolmir 2 update\r\n" * 300
    small_block = patchfmt.lzma_block(sample(100, 7), 4096)
    share_first = patchfmt.lzma_block(sample(4096, 9), 4096)
    share_last = damaged_past_share(sample(4000, 10), 4096)
    mixed = (patchfmt.whole_file_record("Bin/new.exe", sample(9000, 4), 4096)
             + patchfmt.whole_file_record("Docs/notes/readme.txt", readme, 4096)
             + patchfmt.in_place_record("a.pak", 100, b"\x11" * 300)
             + patchfmt.in_place_record("Data/pack0.pak", 9990, b"\x22" * 40)
             + patchfmt.in_place_record("Bin/new.exe", 5000, b"\x33" * 5000)
             + raw_whole("empty.dat", patchfmt.block_image(b"", 4096), kind=2))
    unsafe = b"".join(patchfmt.in_place_record(name, 0, b"x")
                      for name in ("../up.pak", "Data/../../up.pak", "/abs.pak", "\\\\?\\C:\\x",
                                   "C:x", "aux.pak", "Data\\..\\..\\up"))
    seeds = {
        "good-mixed": (mixed, "whole files with folders to make, in-place runs inside, at and past "
                              "an end, an empty image of kind 2"),
        "bad-backslash-folders": (patchfmt.whole_file_record("x\\y.dat", b"abc", 4096),
                                  "a whole file named with a backslash: no folder is made, so it "
                                  "cannot be created"),
        "bad-missing-target": (patchfmt.in_place_record("Data/missing.pak", 0, b"\x44" * 10),
                               "an in-place record for a file that does not exist"),
        "bad-cut-record": (mixed[:-7], "the last record cut short"),
        "bad-huge-data-size": (b"\x01" + record_name("big.dat") + struct.pack("<Q", 1 << 63),
                               "a dataSize with the top bit set"),
        "good-zero-in-name": (patchfmt.whole_file_record("cut.dat\0/../../junk", b"z", 4096),
                              "a name with a zero unit, then a climb out of the root: the name "
                              "ends at the zero, so cut.dat is written"),
        "good-zeroed-tail": (patchfmt.whole_file_record("d/t.dat", sample(9000, 5), 4096)[:-20]
                             + b"\0" * 20, "a whole file whose last 20 bytes are zeros: the block "
                             "still decodes to its length (the format has no checksum)"),
        "bad-damaged-block": (raw_whole("d/t.dat", damaged_last_block(sample(9000, 5), 4096)),
                              "a whole file whose last block does not decode"),
        "fault-size-claim": (raw_whole("big.dat", struct.pack("<QII", 1 << 30, 1 << 30, len(small_block))
                                       + small_block),
                             "a 1 GiB file claimed in a block of a few bytes: the cache of 1 GiB was "
                             "allocated before a block was read"),
        "good-damage-past-share": (raw_whole("d/share.dat", struct.pack("<QIII", 4196, 4096, len(share_first),
                                                                          len(share_last))
                                            + share_first + share_last),
                                   "two blocks, the last one's data damaged past its 100 bytes: "
                                   "written whole, on one thread as on several"),
        "good-small-file-huge-block": (patchfmt.whole_file_record("small.dat", sample(100, 7), 1 << 30),
                                       "100 bytes in a 1 GiB block: a cache of 100 bytes"),
        "bad-unsafe-names": (patchfmt.in_place_record("../up.pak", 0, b"x"),
                             "a name that climbs out of the game root"),
        "bad-windows-changed-names": (patchfmt.in_place_record("a.pak", 0, b"ok")
                                      + b"".join(patchfmt.in_place_record(name, 0, b"x")
                                                 for name in ("a.pak.", "a.pak ", "Data./a.pak", "./a.pak")),
                                      "a good record, then names Windows opens as another file: a "
                                      "component that ends in a dot or a space"),
        "bad-unsafe-names-after": (patchfmt.in_place_record("a.pak", 0, b"ok") + unsafe,
                                   "a good record, then names that climb out, are absolute, "
                                   "name a drive, a stream or a device"),
    }
    return seeds


# --- patch_config: the configuration text --------------------------------------

def patch_config_seeds():
    shipped = patchfmt.config_text("1.0.1.0", "1.0.0.0", "《Tolmir二》v1.0.0.0 升级到 v1.0.1.0")
    return {
        "good-shipped": (shipped, "the configuration the patch ships with"),
        "good-at-most": (b"1.0.1.0 <= 1.0.0.9\r\ndescription\r\n", "the \"<=\" rule"),
        "good-blank-separators": (b"\r\n..1 0\t1 0\v=\n1.0.0.0 d", "blanks and line breaks for dots"),
        "bad-bom": (b"\xef\xbb\xbf" + shipped, "a UTF-8 byte-order mark before the text"),
        "bad-double-equals": (b"1.0.1.0 == 1.0.0.0\r\nx", "two equals signs"),
        "bad-dot-before-operator": (b"1.0.1.0. = 1.0.0.0\r\nx", "a dot hides the operator"),
        "bad-no-description": (b"1.0.1.0=1.0.0.0", "nothing after the base"),
        "good-large-parts": (b"1.0.0.256 = 99999999999.4294967296.0.0\r\nx",
                             "parts that carry and saturate: the installer reads them so and goes on"),
        "bad-nul-inside": (b"1.0\x001.0 = 1.0.0.0\r\nx\x00y", "NUL bytes inside the text"),
        "bad-invalid-utf8": (b"1.0.1.0=1.0.0.0 \xff\xfe\xc0\x80", "invalid UTF-8 in the description"),
    }


# --- installed_version: UTF-16LE units of the VERSION value --------------------

def installed_version_seeds():
    def u16(text):
        return text.encode("utf-16-le")
    return {
        "good-four-parts": (u16("1.0.1.3"), "1.0.1.3"),
        "good-two-parts": (u16("1.5"), "1.5: the missing parts are 0"),
        "good-five-parts": (u16("1.0.0.0.7"), "a fifth part, ignored"),
        "good-trailing-word": (u16("1.0.0.3 beta"), "a blank and a word after the last part"),
        "bad-empty": (b"", "an empty value"),
        "bad-signs-and-blanks": (u16(" -1.+2.\t3. 4"), "signs and leading blanks, as wcstol takes them"),
        "bad-saturating": (u16("99999999999.-99999999999.2147483648.4294967296"),
                           "parts beyond the signed 32-bit range"),
        "bad-wide-units": (u16("１.٣.\u3000" + "7") + b"\x00\xd8", "full-width and Arabic digits, "
                           "an ideographic space, an unpaired surrogate"),
    }


# --- pe_stub: a whole stub image, as qpatch pack reads it --------------------

RSRC_RVA = 0x1000
RT_RCDATA, RT_ICON = 10, 3


def align(value, to):
    return (value + to - 1) // to * to


def pe_image(rsrc, reloc=None, file_align=0x10, section_align=0x1000):
    """A PE32+ image with only headers, a resource section and optionally a
    base relocation section after it: as small as the reader takes."""
    sections = [(b".rsrc", RSRC_RVA, rsrc)]
    if reloc is not None:
        sections.append((b".reloc", align(RSRC_RVA + len(rsrc), section_align), reloc))
    optional_size = 112 + 16 * 8
    headers_end = 0x40 + 4 + 20 + optional_size + 40 * len(sections)
    raw = align(headers_end, file_align)
    table, bodies = b"", b""
    for name, rva, body in sections:
        size = align(len(body), file_align)
        table += struct.pack("<8sIIIIIIHHI", name, len(body), rva, size, raw + len(bodies),
                             0, 0, 0, 0, 0x40000040)
        bodies += body + b"\0" * (size - len(body))
    image_size = align(sections[-1][1] + len(sections[-1][2]), section_align)
    directories = [(0, 0)] * 16
    directories[2] = (RSRC_RVA, len(rsrc))
    if reloc is not None:
        directories[5] = (sections[1][1], len(reloc))
    optional = bytearray(optional_size)
    struct.pack_into("<H", optional, 0, 0x20B)
    struct.pack_into("<III", optional, 32, section_align, file_align, 0)
    struct.pack_into("<II", optional, 56, image_size, raw)
    struct.pack_into("<I", optional, 108, 16)
    for i, (rva, size) in enumerate(directories):
        struct.pack_into("<II", optional, 112 + 8 * i, rva, size)
    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    coff = struct.pack("<HHIIIHH", 0x8664, len(sections), 0, 0, 0, optional_size, 0x22)
    head = bytes(dos) + b"PE\0\0" + coff + bytes(optional) + table
    return head + b"\0" * (raw - len(head)) + bodies


def resource_section(resources):
    """The tree (type, name, language) and data of resources, a list of
    (type, name, language, bytes) with ids or strings, laid out as a linker
    does: directories, data entries, names, then the data."""
    tree = {}
    for t, n, lang, data in resources:
        tree.setdefault(t, {}).setdefault(n, []).append((lang, data))
    order = lambda keys: sorted(keys, key=lambda k: (isinstance(k, int), k))
    dirs, at = [], 16 + 8 * len(tree)
    name_dirs = {}
    for t in order(tree):
        name_dirs[t] = at
        at += 16 + 8 * len(tree[t])
    lang_dirs = {}
    for t in order(tree):
        for n in order(tree[t]):
            lang_dirs[(t, n)] = at
            at += 16 + 8 * len(tree[t][n])
    entries_at = at
    at += 16 * len(resources)
    names = {}
    for t, n, _, _ in resources:
        for key in (t, n):
            if isinstance(key, str) and key not in names:
                names[key] = at
                at += 2 + 2 * len(key)
    at = align(at, 8)
    out = bytearray(at)

    def directory(offset, keys):
        named = sum(isinstance(k, str) for k in keys)
        struct.pack_into("<HH", out, offset + 12, named, len(keys) - named)

    def key_field(key):
        return names[key] | 0x80000000 if isinstance(key, str) else key

    directory(0, order(tree))
    entry, data_index = 0, 0
    for i, t in enumerate(order(tree)):
        struct.pack_into("<II", out, 16 + 8 * i, key_field(t), name_dirs[t] | 0x80000000)
        directory(name_dirs[t], order(tree[t]))
        for j, n in enumerate(order(tree[t])):
            struct.pack_into("<II", out, name_dirs[t] + 16 + 8 * j, key_field(n),
                             lang_dirs[(t, n)] | 0x80000000)
            directory(lang_dirs[(t, n)], [lang for lang, _ in tree[t][n]])
            for k, (lang, data) in enumerate(tree[t][n]):
                entry = entries_at + 16 * data_index
                struct.pack_into("<II", out, lang_dirs[(t, n)] + 16 + 8 * k, lang, entry)
                struct.pack_into("<III", out, entry, RSRC_RVA + len(out), len(data), 0)
                out += data + b"\0" * (align(len(data), 8) - len(data))
                data_index += 1
    for key, offset in names.items():
        struct.pack_into("<H", out, offset, len(key))
        out[offset + 2:offset + 2 + 2 * len(key)] = key.encode("utf-16-le")
    return bytes(out)


def shared_directory_section(count):
    """A root whose count entries all lead to one name directory, whose count
    entries all lead to one language directory, whose count entries all
    point at one data entry: count ** 3 resources in 48 x count bytes."""
    root, names, languages = 0, 16 + 8 * count, 2 * (16 + 8 * count)
    entry = 3 * (16 + 8 * count)
    out = bytearray(entry + 16 + 8)
    for at, target in ((root, names | 0x80000000), (names, languages | 0x80000000),
                       (languages, entry)):
        struct.pack_into("<HH", out, at + 12, 0, count)
        for i in range(count):
            struct.pack_into("<II", out, at + 16 + 8 * i, i + 1, target)
    struct.pack_into("<III", out, entry, RSRC_RVA + entry + 16, 8, 0)
    out[entry + 16:] = b"payload!"
    return bytes(out)


def pe_stub_seeds():
    usual = [(RT_ICON, 1, 2052, bytes(range(40))), (RT_RCDATA, 7, 0, b"data"),
             ("QPATCH", 1601, 2048, b"\x01payload"), ("QPATCH", 2000, 2048, b"1.0.1.0 = 1.0.0.0\r\nd\r\n"),
             ("QPATCH", "NAMED", 1028, b"x")]
    good = pe_image(resource_section(usual))
    cut_entry = bytearray(resource_section(usual[:1]))
    struct.pack_into("<I", cut_entry, 16 + 4, 0x80000000 | 0xFFF0)  # the type's directory
    two_levels = bytearray(resource_section(usual[:1]))
    struct.pack_into("<I", two_levels, 16 + 4, 16 + 8 + 16 + 8 + 16 + 8)  # straight to the data entry
    huge_alignment = bytearray(good)
    struct.pack_into("<I", huge_alignment, 0x40 + 4 + 20 + 36, 0x69C60010)  # FileAlignment
    in_headers = bytearray(good)
    struct.pack_into("<I", in_headers, 0x40 + 4 + 20 + 240 + 20, 0x100)  # .rsrc PointerToRawData
    struct.pack_into("<I", in_headers, 0x40 + 4 + 20 + 240 + 16, len(good) - 0x100)  # SizeOfRawData
    return {
        "good-resources": (good, "icons, data, and QPATCH resources by id and by name"),
        "fault-section-in-headers": (bytes(in_headers), "a resource section that starts inside the "
                                     "section table: pack wrote its new headers past their end"),
        "fault-huge-file-alignment": (bytes(huge_alignment),
                                      "a file alignment of 1.7 GiB: pack padded the output to it"),
        "good-with-relocations": (pe_image(resource_section(usual[:2]), reloc=b"\0\x10\0\0\x0c\0\0\0\0\0\0\0"),
                                  "a base relocation section after the resources"),
        "good-empty-tree": (pe_image(bytes(16)), "a resource section with an empty root"),
        "bad-not-mz": (b"ZM" + good[2:], "no MZ signature"),
        "bad-cut-sections": (good[:0x150], "the file ends inside the sections"),
        "bad-outside-entry": (pe_image(bytes(cut_entry)), "a directory entry pointing past the section"),
        "bad-two-levels": (pe_image(bytes(two_levels)), "a type entry leading straight to data"),
        "bad-shared-directory": (pe_image(shared_directory_section(2)),
                                 "two entries at each level, all leading to one directory"),
        "fault-shared-directory": (pe_image(shared_directory_section(600)),
                                   "every entry of each level leads to one directory: 600^3 "
                                   "resources from 14 KiB, which ran out of memory"),
    }


# --- game_ini: target version (4 bytes), then Bin/game.ini --------------------

def version_bytes(a, b, c, d):
    return struct.pack("<I", ((a * 256 + b) * 256 + c) * 256 + d)


def game_ini_seeds():
    target = version_bytes(1, 0, 1, 0)
    return {
        "good-shipped": (target + b"[GAME]\r\nVERSION=1.0.0.0\r\nNAME=Tolmir 2\r\n\r\n[VIDEO]\r\nWIDTH=1024\r\n",
                         "the game's own file: the key is replaced in place"),
        "good-quoted-and-spaced": (target + b"\xef\xbb\xbf ; comment\n[ game ]\n  version = \"1.0.0.3\"  \n",
                                   "a byte-order mark, LF line ends, case, blanks and quotes"),
        "good-second-section-ignored": (target + b"[GAME]\r\nVERSION=1.0.0.1\r\n[GAME]\r\nVERSION=9.9.9.9\r\n",
                                        "only the first GAME section counts"),
        "bad-no-key": (target + b"[GAME]\r\nNAME=Tolmir 2", "a GAME section without VERSION, "
                       "and no line end at the end: the key is added"),
        "bad-no-section": (target + b"[VIDEO]\r\nVERSION=3.0.0.0\r\n", "VERSION outside GAME: "
                           "the section is appended"),
        "bad-empty": (target, "an empty file"),
        "good-cr-only": (target + b"[GAME]\rVERSION=1.0.0.0\r", "CR alone between lines, which ends a line"),
        "good-utf16le": (target + b"\xff\xfe" + "[GAME]\r\nVERSION=1.0.0.2\r\n; 设置\r\n".encode("utf-16-le"),
                         "UTF-16LE with its mark: written back in UTF-16LE"),
        "good-utf16be-odd": (target + b"\xfe\xff" + "[GAME]\nVERSION=1.0.0.2".encode("utf-16-be") + b"\x00",
                             "UTF-16BE with its mark and an odd last byte, no final line end"),
        "bad-utf16le-no-mark": (target + "[GAME]\r\nVERSION=1.0.0.2\r\n".encode("utf-16-le"),
                                "UTF-16LE without a mark reads as bytes: no section is found"),
    }


# --- block_roundtrip: block size, level and threads, then the file -----------

def block_roundtrip_seeds():
    text = sample(20000, 11)
    return {
        "good-empty": (bytes([0, 0]), "an empty file: the header alone"),
        "good-one-byte": (bytes([7, 6]) + b"x", "one byte in a 512 KiB block"),
        "good-text-in-blocks": (bytes([0, 16]) + text, "20000 bytes in 4 KiB blocks, level 6, two threads"),
        "good-text-tried-three-ways": (bytes([0, 28]) + text, "the same text at level 8 (every block made "
                                       "in three ways, the smallest kept), three threads"),
        "good-exact-multiple": (bytes([1, 29]) + bytes(range(256)) * 64, "16384 bytes in 8 KiB blocks, "
                                "level 9, three threads"),
        "good-random": (bytes([0, 1]) + random.Random(12).randbytes(9000),
                        "9000 random bytes in 4 KiB blocks at level 1: stored larger than they are"),
    }


# --- config_roundtrip: target, base (4 bytes each), rule byte, description ---

def config_roundtrip_seeds():
    target, base = version_bytes(1, 0, 1, 0), version_bytes(1, 0, 0, 0)
    return {
        "good-shipped": (target + base + b"\x01" + "《Tolmir二》v1.0.0.0 升级到 v1.0.1.0".encode(),
                         "the shipped description, rule exact"),
        "good-lines": (target + base + b"\x02" + b"\xef\xbb\xbfline one\nline two\r\n\n\n",
                       "a byte-order mark, LF line ends and trailing lines, rule at most"),
        "good-digits-first": (target + base + b"\x00" + b"2 fixes. 1.0.1.0", "a description that starts "
                              "with a number, no rule"),
        "bad-not-above-base": (base + target + b"\x01" + b"downgrade", "an exact target below its base"),
        "bad-leading-blank": (target + base + b"\x01" + b" indented", "white space the installer would skip"),
        "bad-nul": (target + base + b"\x01" + b"a\0b", "a NUL byte"),
        "bad-not-utf8": (target + base + b"\x01" + b"\xc0\x80", "not UTF-8"),
    }


# --- apply_threads: the same payloads, applied alone and with decoders -------

def apply_threads_seeds():
    """The apply_records seeds, and payloads of many blocks in several whole
    files, where four decoders run ahead of the writer."""
    seeds = dict(apply_records_seeds())
    files = [(f"Data/f{k}.dat", sample(4096 * (3 + k) + 100 * k, 20 + k)) for k in range(5)]
    many = b"".join(patchfmt.whole_file_record(name, data, 4096) for name, data in files)
    damaged = (b"".join(patchfmt.whole_file_record(name, data, 4096) for name, data in files[:3])
               + raw_whole("Data/bad.dat", damaged_last_block(sample(9000, 30), 4096))
               + patchfmt.whole_file_record(*files[4], 4096))
    seeds.update({
        "good-many-blocks": (many, "five whole files of 3 to 7 blocks: the decoders run ahead of "
                                   "the writer across files"),
        "good-in-place-between": (patchfmt.whole_file_record(*files[0], 4096)
                                  + patchfmt.in_place_record("a.pak", 4000, b"\x55" * 200)
                                  + patchfmt.in_place_record("Data/f0.dat", 100, b"\x66" * 50)
                                  + patchfmt.whole_file_record(*files[1], 4096),
                                  "whole files with in-place runs between, one into a file made "
                                  "just before"),
        "bad-damage-ahead": (damaged, "three good whole files, then one whose last block does not "
                                      "decode, then a good one: the decoders meet the damage "
                                      "before the writer, which must stop at the same record"),
        "good-in-place-far-past-end": (patchfmt.in_place_record("a.pak", 64 << 20, b"x"),
                                       "an in-place run 64 MiB past a file's end: the file grows "
                                       "sparse (found at 3.75 GiB, where holding it to compare "
                                       "the runs ran out of memory)"),
        "bad-missing-after-blocks": (many + patchfmt.in_place_record("Data/missing.pak", 0, b"x"),
                                     "many blocks, then an in-place record for a file that does "
                                     "not exist"),
    })
    return seeds


TARGETS = {
    "block_stream": block_stream_seeds,
    "apply_records": apply_records_seeds,
    "apply_threads": apply_threads_seeds,
    "patch_config": patch_config_seeds,
    "installed_version": installed_version_seeds,
    "pe_stub": pe_stub_seeds,
    "game_ini": game_ini_seeds,
    "block_roundtrip": block_roundtrip_seeds,
    "config_roundtrip": config_roundtrip_seeds,
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    for target, make in TARGETS.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        seeds = make()
        lines = [f"Seeds of fuzz_{target}, written by fuzz/make_corpus.py.", ""]
        for name, (data, what) in sorted(seeds.items()):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            lines.append(f"{name}: {what}")
        with open(os.path.join(folder, "README"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
