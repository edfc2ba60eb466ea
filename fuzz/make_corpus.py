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
        "bad-unsafe-names": (patchfmt.in_place_record("../up.pak", 0, b"x"),
                             "a name that climbs out of the game root"),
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


TARGETS = {
    "block_stream": block_stream_seeds,
    "apply_records": apply_records_seeds,
    "patch_config": patch_config_seeds,
    "installed_version": installed_version_seeds,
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
