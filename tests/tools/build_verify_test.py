#!/usr/bin/python3
"""Runs the built qpatch build and qpatch verify on game trees made here and
checks the patch folders against an independent reader (Python's liblzma
binding and a record parser of its own), their determinism, the summary and
every refusal.

  build_verify_test.py --qpatch PROGRAM --gate-table PROGRAM [--emulator WINE_RUN] [--stub STUB.exe] [CLASS...]

--gate-table names the program that prints the gate table's rows (the
table the installer's gate is tested with), which qpatch verify must follow.

With --emulator the program is a Windows build run under Wine; paths handed
to it are Windows paths (drive Z: is the Linux root). --stub (the Windows
build's installer stub) lets the tests pack what build leaves.
"""
import argparse
import hashlib
import json
import lzma
import os
import pathlib
import resource
import random
import shutil
import signal
import struct
import tempfile
import time
import subprocess
import sys
import unittest

import qpatch_runner
from qpatch_runner import configure, native_path, read_tree, run

ARGS = None
DEFAULT_BLOCK_SIZE = 2 << 20  # qpatch build's, without --block-size
TARGET = "1.0.1.0"
DESCRIPTION = "《Tolmir二》v1.0.0.0 升级到 v1.0.1.0"


def write_tree(root, files):
    for name, data in files.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def noise(size, seed):
    """Deterministic data that compresses a little, like game data."""
    out = bytearray()
    state = seed
    while len(out) < size:
        state = (state * 6364136223846793005 + 1442695040888963407) & (2 ** 64 - 1)
        out += state.to_bytes(8, "little")[:5] + b"tile"
    return bytes(out[:size])


def repetitive(size, seed):
    """Deterministic data of a few repeated pieces: large files that compress
    well and quickly, even with the Windows build's encoder under Wine."""
    rng = random.Random(seed)
    pieces = [rng.randbytes(64) for _ in range(16)]
    return b"".join(rng.choice(pieces) for _ in range(size // 64 + 1))[:size]


def ini(version, extra=b""):
    return b"[GAME]\r\nVERSION=" + version.encode() + b"\r\n" + extra


def block_size_trees():
    """OLD and NEW files for the block-size tests: an archive of several
    512 KiB blocks changed in three places, files that go whole (one of
    several blocks, one that compresses little, a tiny one) and an empty one."""
    archive = repetitive(3 * 524288 + 5000, 21)
    changed = bytearray(archive)
    for at in (100, 700000, len(archive) - 1):
        changed[at] ^= 0x5A
    old = {"Bin/Tolmir2.exe": b"MZ", "Data/archive.pak": archive}
    new = {"Bin/Tolmir2.exe": b"MZ", "Data/archive.pak": bytes(changed),
           "Data/big.dat": repetitive(2 * 524288 + 777, 22), "Data/noise.bin": noise(300000, 23),
           "Data/empty.dat": b"", "Docs/small.txt": b"tiny"}
    return old, new


# SHA-256 of payload-1601.bin built from block_size_trees() at --level 1
# by the builds made before the block size could be chosen, which always
# cut files into 524288-byte blocks (the native build's liblzma and the
# Windows build's LZMA SDK encoder gave the same bytes).
EARLIER_PAYLOAD_SHA256 = "ab6f83697ff32fd2a81abdd5387549ecad5f93ff6a0a1d4dc96fbb496a8824cd"


# --- An independent reader of the stored formats ------------------------------------

def decode_image(image):
    size, block_size = struct.unpack_from("<QI", image, 0)
    count = -(-size // block_size)
    table = struct.unpack_from(f"<{count}I", image, 12)
    at = 12 + 4 * count
    out = bytearray()
    for compressed in table:
        block = image[at:at + compressed]
        # (pb x 5 + lp) x 9 + lc, at most 224 for LzmaDecode; build keeps
        # lc + lp within 4, which this decoder needs too.
        prop = block[0]
        lc, lp, pb = prop % 9, prop // 9 % 5, prop // 45
        assert prop <= 224 and lc + lp <= 4, f"property byte {prop:#x}"
        dict_size = struct.unpack_from("<I", block, 1)[0]
        assert 4096 <= dict_size <= block_size, dict_size
        decoder = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[
            {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": lc, "lp": lp, "pb": pb}])
        out += decoder.decompress(block[5:], max_length=block_size)
        at += compressed
    assert at == len(image), "bytes after the last block"
    assert len(out) >= size
    return bytes(out[:size])


def parse_records(blob):
    records, at = [], 0
    while at < len(blob):
        kind, units = struct.unpack_from("<BH", blob, at)
        at += 3
        name = blob[at:at + 2 * units].decode("utf-16-le")
        at += 2 * units
        (size,) = struct.unpack_from("<Q", blob, at)
        at += 8
        offset = None
        if kind == 0:
            (offset,) = struct.unpack_from("<Q", blob, at)
            at += 8
        data = blob[at:at + size]
        assert len(data) == size, "record cut short"
        at += size
        records.append((kind, name, offset, data))
    return records


def inspect(folder):
    """qpatch inspect --json of a patch folder: the program's own reading of
    the folder layout, so that no second copy of its naming rules lives here."""
    rc, out, err = run("inspect", "--json", native_path(folder))
    assert rc == 0, err
    return json.loads(out)


def is_patch_folder(folder):
    """Whether qpatch reads folder as a patch folder at all."""
    return run("inspect", native_path(folder))[0] != 1


def patch_files(folder):
    """The payload files of folder, in id order."""
    return [os.path.join(folder, p["name"]) for p in inspect(folder)["payloads"]]


def config_file(folder):
    return os.path.join(folder, inspect(folder)["config"]["name"])


def apply_independently(game, folder):
    """What the installer does with the payloads, written without the C++ code."""
    for payload in patch_files(folder):
        with open(payload, "rb") as f:
            for kind, name, offset, data in parse_records(f.read()):
                path = os.path.join(game, *name.split("/"))
                if kind == 0:
                    with open(path, "r+b") as t:
                        t.seek(offset)
                        t.write(data)
                else:
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as t:
                        t.write(decode_image(data))


def gate_rows():
    """The gate table, one dict per row, as the table's own program prints it."""
    command = ([qpatch_runner.EMULATOR] if qpatch_runner.EMULATOR else []) + [ARGS.gate_table]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=600, check=True)
    return [json.loads(line) for line in done.stdout.decode("utf-8").splitlines() if line.strip()]


def top_files(folder):
    """{name: bytes} of the files directly in folder (a patch is no deeper)."""
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


def payload_bytes_below(folder):
    """Bytes in payload files anywhere below folder, as a build writes them."""
    total = 0
    for parent, _, names in os.walk(folder):
        for name in names:
            if name.startswith("payload-"):
                try:
                    total += os.path.getsize(os.path.join(parent, name))
                except OSError:
                    pass
    return total


def version_text(packed):
    return ".".join(str(packed >> shift & 0xFF) for shift in (24, 16, 8, 0))


class TreeTestCase(unittest.TestCase):
    """A test folder of its own, and build and verify over its trees."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="qpatch-build-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def trees(self, old, new):
        """Writes OLD and NEW; each gets a Bin/game.ini at its version unless given one."""
        write_tree(self.path("old"), {"Bin/game.ini": ini("1.0.0.0"), **old})
        write_tree(self.path("new"), {"Bin/game.ini": ini(TARGET), **new})
        return self.path("old"), self.path("new")

    def build(self, out="patch", *extra, old="old", new="new", description=("--description", DESCRIPTION)):
        return run("build", native_path(self.path(old)), native_path(self.path(new)),
                   "-o", native_path(self.path(out)), "--target", TARGET, *description, *extra)

    def verify(self, out="patch", *extra, old="old", new="new"):
        return run("verify", native_path(self.path(old)), native_path(self.path(new)),
                   native_path(self.path(out)), *extra)


class BuildVerify(TreeTestCase):
    def sample_trees(self):
        """Every kind of change a release makes, with small thresholds."""
        archive = noise(300000, 1)
        changed = bytearray(archive)
        changed[0] ^= 0xFF
        changed[-1] ^= 0xFF
        changed[150000:150010] = b"0123456789"
        grown = noise(200000, 2)
        grown_new = bytearray(grown + noise(70000, 3))
        grown_new[1000] ^= 1
        old = {
            "Bin/Tolmir2.exe": b"MZ" + noise(60000, 4),
            "Bin/game.ini": ini("1.0.0.0", b"[VIDEO]\r\nWIDTH=1024\r\n"),
            "Data/pack0.pak": archive,
            "Data/pack1.pak": grown,
            "Data/same.pak": noise(150000, 5),
            "Data/maps/town.map": noise(5000, 6),
            "Data/shrinks.dat": noise(9000, 7),
            "Data/becomes-empty.dat": b"content",
            "Docs/readme.txt": b"Tolmir 2\r\n" * 100,
            "Docs/角色/介绍.txt": "旧的介绍".encode(),
        }
        new = dict(old)
        new.update({
            "Bin/Tolmir2.exe": b"MZ" + noise(61000, 8),
            "Bin/game.ini": ini(TARGET, b"[VIDEO]\r\nWIDTH=1024\r\n"),
            "Data/pack0.pak": bytes(changed),
            "Data/pack1.pak": bytes(grown_new),
            "Data/maps/town.map": noise(5000, 9),
            "Data/shrinks.dat": noise(4000, 7),
            "Data/becomes-empty.dat": b"",
            "Data/new/deeper/empty.dat": b"",
            "Data/新地图/龙之谷.map": noise(3000, 10),
            "Docs/角色/介绍.txt": "新的介绍，更长一些".encode(),
        })
        return self.trees(old, new)

    def test_a_built_patch_brings_old_to_new(self):
        old, new = self.sample_trees()
        rc, out, err = self.build("patch", "--small-file-limit", "100000")
        self.assertEqual(rc, 0, err)
        # The text that grew goes in place: its runs and new tail take fewer
        # bytes than its image; the map and the exe rewritten through go whole.
        self.assertIn("files: 6 whole, 3 in place, 2 unchanged, 0 left behind (Bin/game.ini left out)", out)
        self.assertIn("Data/pack0.pak: 3 runs, 12 of 300000 bytes changed", out)
        self.assertIn("Data/pack1.pak: 2 runs, 70001 of 270000 bytes changed", out)

        # The digests printed are those of the files written, in sha256sum's
        # form, and inspect reads the same.
        report = inspect(self.path("patch"))
        for part in [report["config"]] + report["payloads"]:
            with open(self.path("patch", part["name"]), "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            self.assertIn(f"{digest}  {part['name']}\n", out)
            self.assertEqual(part["sha256"], digest)
        self.assertEqual([p["records"] for p in report["payloads"]], [12])
        with open(config_file(self.path("patch")), "rb") as f:
            self.assertEqual(f.read(), f"{TARGET} = 1.0.0.0\r\n{DESCRIPTION}\r\n".encode())

        # Whole files first, then in place, each group by name.
        with open(patch_files(self.path("patch"))[0], "rb") as f:
            records = parse_records(f.read())
        self.assertEqual([(k, n) for k, n, _, _ in records], [
            (1, "Data/becomes-empty.dat"), (1, "Data/new/deeper/empty.dat"), (1, "Data/shrinks.dat"),
            (1, "Data/新地图/龙之谷.map"), (1, "Bin/Tolmir2.exe"), (1, "Data/maps/town.map"),
            (0, "Data/pack0.pak"), (0, "Data/pack0.pak"), (0, "Data/pack0.pak"),
            (0, "Data/pack1.pak"), (0, "Data/pack1.pak"), (0, "Docs/角色/介绍.txt")])
        self.assertEqual([o for k, _, o, _ in records if k == 0], [0, 150000, 299999, 1000, 200000, 1])

        # An independent reader gets NEW from the same payload...
        shutil.copytree(old, self.path("by-python"))
        apply_independently(self.path("by-python"), self.path("patch"))
        mine, theirs = read_tree(self.path("by-python")), read_tree(new)
        self.assertEqual(mine.pop("Bin/game.ini"), ini("1.0.0.0", b"[VIDEO]\r\nWIDTH=1024\r\n"))
        theirs.pop("Bin/game.ini")
        self.assertEqual(mine, theirs)

        # ...and so does verify, through the installer's applier.
        rc, out, err = self.verify("patch", "--work", native_path(self.path("work")))
        self.assertEqual(rc, 0, out + err)
        self.assertIn(f"config: target {TARGET}, rule exact, base 1.0.0.0", out)
        self.assertIn("installed version 1.0.0.0: the installer goes on without a question", out)
        self.assertIn("identical", out)
        got = read_tree(self.path("work"))
        self.assertEqual(got["Bin/game.ini"], ini(TARGET, b"[VIDEO]\r\nWIDTH=1024\r\n"))
        self.assertEqual(got, read_tree(new))

    def test_the_same_inputs_give_the_same_bytes_on_any_number_of_threads(self):
        # Two old trees; an archive of five blocks with scattered changes
        # (in place), one shifted through (sent whole) and new files, one of
        # 12 blocks: with one thread the choice's rounds ride on several
        # shares of the new files' blocks, with 15 on one.
        archive = repetitive(5 * 524288 - 100, 1)
        other = repetitive(4 * 524288 + 7, 4)

        def edited(data, at, text):
            return data[:at] + text + data[at + len(text):]
        write_tree(self.path("v1"), {"Bin/Tolmir2.exe": b"MZ", "Bin/game.ini": ini("1.0.0.0"),
                                     "Data/a.pak": archive, "Data/c.pak": other})
        write_tree(self.path("v2"), {"Bin/Tolmir2.exe": b"MZ", "Bin/game.ini": ini("1.0.0.1"),
                                     "Data/a.pak": edited(archive, 2200000, b"v2"), "Data/c.pak": other})
        write_tree(self.path("new"), {"Bin/Tolmir2.exe": b"MZ", "Bin/game.ini": ini(TARGET),
                                      "Data/a.pak": edited(edited(archive, 100, b"new"), 1500000, b"new"),
                                      "Data/new.pak": noise(200000, 3), "Data/c.pak": b"X" + other[:-1],
                                      "Data/big.dat": repetitive(12 * 524288 - 5, 9)})
        results = []
        for i, jobs in enumerate(["1", "4", "15"]):
            rc, out, err = run("build", native_path(self.path("v1")), native_path(self.path("v2")),
                               native_path(self.path("new")), "-o", native_path(self.path(f"p{i}")),
                               "--target", TARGET, "--description", DESCRIPTION, "-j", jobs)
            self.assertEqual(rc, 0, err)
            results.append(read_tree(self.path(f"p{i}")))
        for i in range(1, len(results)):
            self.assertEqual(results[0], results[i])
        # The whole files known at once, then the large one the choice sent
        # whole (though its name comes first), then the in-place runs of
        # both versions.
        with open(patch_files(self.path("p0"))[0], "rb") as f:
            self.assertEqual([(kind, name, offset) for kind, name, offset, _ in parse_records(f.read())],
                             [(1, "Data/big.dat", None), (1, "Data/new.pak", None), (1, "Data/c.pak", None),
                              (0, "Data/a.pak", 100),
                              (0, "Data/a.pak", 1500000), (0, "Data/a.pak", 2200000)])
        rc, out, err = run("verify", *(native_path(self.path(t)) for t in ("v1", "v2", "new", "p0")))
        self.assertEqual(rc, 0, out + err)

    def test_every_level_is_its_own_trade_and_each_patch_installs(self):
        """Levels 0 to 9 on real files (this qpatch's own machine code, this
        test's text): levels 0 to 7 each give other bytes, each level above 6
        a payload no larger than the one below and 9 a smaller one than 6
        (on so few blocks the settings 8 and 9 add may find nothing), and
        every patch installs through the installer's applier (verify) and
        through the independent reader."""
        with open(ARGS.qpatch, "rb") as f:
            code = f.read(3 * 524288 // 2)
        with open(__file__, "rb") as f:
            text = f.read(300000)
        old, new = self.trees({"Bin/Tolmir2.exe": b"MZ"},
                              {"Bin/Tolmir2.exe": b"MZ", "Bin/tool.bin": code, "Docs/test.txt": text})
        payloads = {}
        for level in range(10):
            with self.subTest(level=level):
                folder = f"patch-{level}"
                rc, out, err = self.build(folder, "--level", str(level))
                self.assertEqual(rc, 0, err)
                rc, out, err = self.verify(folder)
                self.assertEqual(rc, 0, out + err)
                shutil.rmtree(self.path("by-python"), ignore_errors=True)
                shutil.copytree(old, self.path("by-python"))
                apply_independently(self.path("by-python"), self.path(folder))
                mine, theirs = read_tree(self.path("by-python")), read_tree(new)
                mine.pop("Bin/game.ini")
                theirs.pop("Bin/game.ini")
                self.assertEqual(mine, theirs)
                payloads[level] = b"".join(pathlib.Path(p).read_bytes() for p in patch_files(self.path(folder)))
        self.assertEqual(len({payloads[level] for level in range(8)}), 8)
        for level in (7, 8, 9):
            self.assertLessEqual(len(payloads[level]), len(payloads[level - 1]))
        self.assertLess(len(payloads[9]), len(payloads[6]))

    def test_every_block_size_installs_and_524288_makes_the_earlier_payload(self):
        """Each block size from the least to the most: the images carry it,
        no dictionary exceeds it, the build's own check, verify, inspect and
        the independent reader take the patch; 524288 makes the payload of
        the builds before the size could be chosen, byte for byte, and no
        option gives the default's."""
        old_files, new_files = block_size_trees()
        old, new = self.trees(old_files, new_files)
        expected = read_tree(new)
        expected.pop("Bin/game.ini")
        payloads = {}
        for size in (65536, 524288, 1 << 20, 2 << 20, 4 << 20, 16 << 20, 64 << 20, None):
            with self.subTest(block_size=size):
                folder = f"patch-{size}"
                extra = ("--block-size", str(size)) if size else ()
                rc, out, err = self.build(folder, "--level", "1", *extra)
                self.assertEqual(rc, 0, err)
                with open(patch_files(self.path(folder))[0], "rb") as f:
                    payloads[size] = f.read()
                whole = [d for kind, _, _, d in parse_records(payloads[size]) if kind == 1]
                self.assertEqual(len(whole), 4)
                for image in whole:
                    self.assertEqual(struct.unpack_from("<I", image, 8)[0], size or DEFAULT_BLOCK_SIZE)
                    decode_image(image)  # every dictionary at most the block
                rc, out, err = self.verify(folder)
                self.assertEqual(rc, 0, out + err)
                self.assertIn("identical", out)
                rc, out, err = run("inspect", native_path(self.path(folder)))
                self.assertEqual(rc, 0, out + err)
                shutil.rmtree(self.path("by-python"), ignore_errors=True)
                shutil.copytree(old, self.path("by-python"))
                apply_independently(self.path("by-python"), self.path(folder))
                mine = read_tree(self.path("by-python"))
                mine.pop("Bin/game.ini")
                self.assertEqual(mine, expected)
        self.assertEqual(hashlib.sha256(payloads[524288]).hexdigest(), EARLIER_PAYLOAD_SHA256)
        self.assertEqual(payloads[None], payloads[DEFAULT_BLOCK_SIZE])
        # Larger blocks, fewer and smaller images of the files that go whole.
        self.assertLess(len(payloads[1 << 20]), len(payloads[65536]))

    def test_block_sizes_no_build_takes_are_refused(self):
        self.trees({"Bin/Tolmir2.exe": b"MZ"}, {"Bin/Tolmir2.exe": b"MZ", "a.dat": b"1"})
        for value in ("0", "32768", "65535", "65537", "100000", "134217728", "4294967296", "1e6", "-65536", ""):
            with self.subTest(value=value):
                rc, out, err = self.build("patch", "--block-size", value)
                self.assertEqual(rc, 64, err)
                self.assertIn("--block-size", err)
                if value not in ("", "-65536"):
                    self.assertIn(f"{value} is no block size: a power of two from 65536 (64 KiB) to "
                                  "67108864 (64 MiB) bytes", err)
                self.assertFalse(os.path.exists(self.path("patch")))

    def test_payloads_are_split_before_they_would_overflow(self):
        files = {f"Data/f{i}.dat": noise(3000, i) for i in range(6)}
        self.trees({"Bin/Tolmir2.exe": b"MZ"}, {"Bin/Tolmir2.exe": b"MZ", **files})
        rc, out, err = self.build("patch", "--max-payload-size", "7000", "--level", "0")
        self.assertEqual(rc, 0, err)
        payloads = patch_files(self.path("patch"))
        self.assertGreater(len(payloads), 1)
        names = []
        for p in payloads:
            self.assertLessEqual(os.path.getsize(p), 7000)
            with open(p, "rb") as f:
                names += [n for _, n, _, _ in parse_records(f.read())]
        self.assertEqual(names, sorted(files))
        rc, out, err = self.verify()
        self.assertEqual(rc, 0, out + err)

        rc, out, err = self.build("small", "--max-payload-size", "1000")
        self.assertEqual(rc, 1)
        self.assertIn("Data/f0.dat: its record takes", err)
        self.assertFalse(is_patch_folder(self.path("small")))

    def test_game_ini_is_left_out_unless_asked(self):
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Bin/game.ini": ini("1.0.0.0", b"VOLUME=3\r\n")},
                   {"Bin/Tolmir2.exe": b"MZ", "Bin/game.ini": ini(TARGET, b"VOLUME=9\r\n")})
        rc, out, err = self.build("left-out")
        self.assertEqual(rc, 1)  # nothing else changed: nothing to patch
        self.assertIn("nothing to patch", err)
        rc, out, err = self.build("in", "--include-game-ini")
        self.assertEqual(rc, 0, err)
        with open(patch_files(self.path("in"))[0], "rb") as f:
            self.assertEqual([n for _, n, _, _ in parse_records(f.read())], ["Bin/game.ini"])
        rc, out, err = self.verify("in")
        self.assertEqual(rc, 0, out + err)

    def test_game_ini_is_read_as_the_installer_reads_it(self):
        """A UTF-16 game.ini gives its version to build and verify, as to the
        installer; one that cannot be read is named, never taken as missing;
        a NEW without one is warned about."""
        utf16 = lambda version: b"\xff\xfe" + ini(version, "名字=托尔米尔\r\n".encode("utf-8")).decode(
            "utf-8").encode("utf-16-le")
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Bin/game.ini": utf16("1.0.0.2")},
                   {"Bin/Tolmir2.exe": b"MZ2", "Bin/game.ini": utf16(TARGET)})
        rc, out, err = self.build("patch")
        self.assertEqual(rc, 0, err)
        self.assertIn("base 1.0.0.2", out)
        rc, out, err = self.verify("patch")
        self.assertEqual(rc, 0, out + err)
        self.assertIn("1.0.0.2", out)

        # A folder where game.ini should be: build names the file (exit 1), verify too (exit 2).
        for side, tree in (("OLD", "old"), ("NEW", "new")):
            with self.subTest(f"{side}'s game.ini a folder"):
                path = self.path(tree, "Bin", "game.ini")
                with open(path, "rb") as f:
                    saved = f.read()
                os.remove(path)
                os.makedirs(os.path.join(path, "x"))
                try:
                    rc, out, err = self.build("refused")
                    self.assertEqual(rc, 1, out + err)
                    self.assertIn(f"{side}: {native_path(path)}: cannot be read (it is a folder)", err)
                    self.assertFalse(os.path.exists(self.path("refused")))
                    rc, out, err = self.verify("patch")
                    self.assertEqual(rc, 2, out + err)
                    self.assertIn(f"{side}: {native_path(path)}: cannot be read (it is a folder)", out + err)
                finally:
                    shutil.rmtree(path)
                    with open(path, "wb") as f:
                        f.write(saved)

        os.remove(self.path("new", "Bin", "game.ini"))
        rc, out, err = self.build("no-ini")
        self.assertEqual(rc, 0, err)
        self.assertIn("warning: NEW has no Bin/game.ini: the installer creates one", out)

    def test_a_new_that_lacks_what_old_holds_is_told_so(self):
        old = {"Bin/Tolmir2.exe": b"MZ", "Data/a.pak": b"a", "Data/maps/m.dat": b"m", "Docs/r.txt": b"r"}
        cases = [
            # name, NEW's files (None: an empty folder), what stderr says
            ("an empty NEW", None, "holds no files: there is nothing to patch"),
            ("NEW without two folders", {"Bin/Tolmir2.exe": b"MZ", "Bin/game.ini": ini(TARGET)},
             "lacks 3 of OLD's files, all of Data/, Docs/ among them"),
            ("NEW without one file", {**old, "Bin/game.ini": ini(TARGET), "Data/a.pak": None},
             "lacks 1 of OLD's files and holds nothing new"),
        ]
        for name, new, text in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("old"), ignore_errors=True)
                shutil.rmtree(self.path("new"), ignore_errors=True)
                write_tree(self.path("old"), {"Bin/game.ini": ini("1.0.0.0"), **old})
                os.makedirs(self.path("new"))
                write_tree(self.path("new"), {k: v for k, v in (new or {}).items() if v is not None})
                rc, out, err = self.build("patch")
                self.assertEqual(rc, 1, out + err)
                self.assertIn(text, err)
                self.assertNotIn("hold the same files", err)
        # The same trees still say so.
        write_tree(self.path("new"), {**old, "Bin/game.ini": ini(TARGET)})
        rc, out, err = self.build("patch")
        self.assertEqual(rc, 1, out + err)
        self.assertIn("OLD and NEW hold the same files", err)

    def test_ignored_and_left_behind_files(self):
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Logs/run.log": b"old log", "Data/gone.dat": b"x",
                    "Saves/a/slot.sav": b"1"},
                   {"Bin/Tolmir2.exe": b"MZ2", "Logs/run.log": b"new log", "Saves/a/slot.sav": b"2",
                    "Data/kept.dat": b"y"})
        ignore = ("--ignore", "*.log", "--ignore", "Saves/**")
        rc, out, err = self.build("patch", *ignore)
        self.assertEqual(rc, 0, err)
        # The exe grew by a byte: its tail goes in place, after the whole files.
        self.assertIn("files: 1 whole, 1 in place, 0 unchanged, 1 left behind", out)
        self.assertIn("left behind (a patch cannot delete files):\n  Data/gone.dat\n", out)
        with open(patch_files(self.path("patch"))[0], "rb") as f:
            self.assertEqual([n for _, n, _, _ in parse_records(f.read())], ["Data/kept.dat", "Bin/Tolmir2.exe"])
        rc, out, err = self.verify("patch", *ignore)
        self.assertEqual(rc, 1)
        self.assertIn("left behind: Data/gone.dat", out)
        self.assertNotIn("differs", out)

    def test_verify_reports_what_the_installer_would_do_differently(self):
        old, new = self.sample_trees()
        self.assertEqual(self.build("patch", "--small-file-limit", "100000")[0], 0)
        payload = patch_files(self.path("patch"))[0]
        with open(payload, "rb") as f:
            blob = bytearray(f.read())
        blob[-1] ^= 0xFF  # the last in-place byte: the text's grown tail
        with open(payload, "wb") as f:
            f.write(blob)
        # SHA256SUMS tells the byte changed after the build: nothing is installed.
        rc, out, err = self.verify()
        self.assertEqual(rc, 2, out + err)
        self.assertIn("payload-1601.bin: its SHA-256 is", out + err)
        # A folder edited by hand, without digests, is installed and compared.
        os.remove(self.path("patch", "SHA256SUMS"))
        rc, out, err = self.verify()
        self.assertEqual(rc, 1, out + err)
        self.assertIn("warning: SHA256SUMS: missing", out)
        self.assertIn("differs: Docs/角色/介绍.txt: first difference at byte 26", out)

        write_tree(old, {"Bin/game.ini": ini("0.9.0.0")})
        rc, out, err = self.verify()
        self.assertEqual(rc, 3, out + err)
        self.assertIn("version 1.0.0.0 must be installed first", out)

        os.rename(payload, self.path("patch", "payload-1602.bin"))
        rc, out, err = self.verify()
        self.assertEqual(rc, 2)
        self.assertIn("payload-1601.bin", err)

    def test_verify_goes_on_exactly_where_the_gate_table_does(self):
        """Every row of the gate table: OLD with the row's Bin/Tolmir2.exe (a
        file, a folder, or none) and Bin/game.ini, the patch with the row's
        config.txt (empty for none). verify exits 0 exactly where the
        installer goes on without a question, 3 everywhere else; but a
        configuration the installer could not install from at all (pack
        refuses it, inspect calls it damaged) is refused first, exit 2."""
        old_data, new_data = noise(5000, 1), noise(5000, 2)
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Data/a.dat": old_data},
                   {"Bin/Tolmir2.exe": b"MZ", "Data/a.dat": new_data})
        self.assertEqual(self.build("patch")[0], 0)
        rows = gate_rows()
        self.assertTrue(any(r["exe"] == "folder" and r["goesOn"] for r in rows))
        self.assertTrue(any(r["exe"] == "missing" for r in rows))
        for i, row in enumerate(rows):
            with self.subTest(row["name"]):
                case = f"row{i}"
                shutil.copytree(self.path("patch"), self.path(case, "patch"))
                with open(self.path(case, "patch", "config.txt"), "wb") as f:
                    f.write(bytes.fromhex(row["config"]) if row["config"] is not None else b"")
                os.remove(self.path(case, "patch", "SHA256SUMS"))  # config.txt is written by hand
                old = {"Data/a.dat": old_data}
                new = {"Data/a.dat": new_data, "Bin/game.ini": ini(version_text(row["target"]))}
                if row["installed"] is not None:
                    old["Bin/game.ini"] = ini(row["installed"])
                if row["exe"] == "file":
                    old["Bin/Tolmir2.exe"] = new["Bin/Tolmir2.exe"] = b"MZ"
                write_tree(self.path(case, "old"), old)
                write_tree(self.path(case, "new"), new)
                if row["exe"] == "folder":
                    os.makedirs(self.path(case, "old", "Bin", "Tolmir2.exe"))
                    os.makedirs(self.path(case, "new", "Bin", "Tolmir2.exe"))
                rc, out, err = self.verify(f"{case}/patch", old=f"{case}/old", new=f"{case}/new")
                judged = run("inspect", native_path(self.path(case, "patch")))[0]
                self.assertIn(judged, (0, 2))
                if judged == 2:
                    # Only a NUL byte, which pack refuses too, is refused where the gate goes on.
                    self.assertTrue(not row["goesOn"] or b"\0" in bytes.fromhex(row["config"]), row)
                    self.assertEqual(rc, 2, out + err)
                    self.assertIn("problem: config.txt: ", out)
                else:
                    self.assertEqual(rc, 0 if row["goesOn"] else 3, out + err)

    def test_json_lines(self):
        self.sample_trees()
        rc, out, err = self.build("patch", "--json", "--small-file-limit", "100000")
        self.assertEqual(rc, 0, err)
        events = [json.loads(line) for line in out.splitlines()]
        self.assertTrue(all(e["event"] == "progress" for e in events[:-1]))
        self.assertIn("compress", {e["phase"] for e in events[:-1]})
        summary = events[-1]
        self.assertEqual(summary["event"], "summary")
        self.assertEqual((summary["target"], summary["rule"], summary["base"]), (TARGET, "exact", "1.0.0.0"))
        self.assertEqual(len(summary["whole"]), 6)
        self.assertEqual([(f["name"], f["runs"], f["sentWhole"]) for f in summary["inPlace"]],
                         [("Bin/Tolmir2.exe", 1, True), ("Data/maps/town.map", 1, True), ("Data/pack0.pak", 3, False),
                          ("Data/pack1.pak", 2, False), ("Docs/角色/介绍.txt", 1, False)])
        self.assertEqual([o["name"] for o in summary["outputs"]], ["config.txt", "payload-1601.bin"])
        self.assertEqual(summary["bytesStored"], os.path.getsize(patch_files(self.path("patch"))[0]))

    def test_small_files_of_the_same_size_go_the_cheaper_way(self):
        """Every changed file that kept or grew its size is judged by bytes,
        however small: executables that differ in a 20-byte build id at
        0x248 go in place, one rewritten through goes whole."""
        libs = {f"Bin/lib{i}.so": noise(20000 + 4096 * i, 10 + i) for i in range(3)}
        changed = {}
        for name, data in libs.items():
            lib = bytearray(data)
            lib[0x248:0x25C] = noise(20, len(data))[:20]
            changed[name] = bytes(lib)
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Data/rewritten.dat": noise(30000, 1), **libs},
                   {"Bin/Tolmir2.exe": b"MZ", "Data/rewritten.dat": noise(30000, 2), **changed})
        rc, out, err = self.build("patch", "--json", "--small-file-limit", "1048576")
        self.assertEqual(rc, 0, err)
        summary = json.loads(out.splitlines()[-1])
        self.assertEqual([(f["name"], f["sentWhole"]) for f in summary["inPlace"]],
                         [(name, False) for name in libs] + [("Data/rewritten.dat", True)])
        with open(patch_files(self.path("patch"))[0], "rb") as f:
            records = parse_records(f.read())
        self.assertEqual([(k, n, o) for k, n, o, _ in records],
                         [(1, "Data/rewritten.dat", None)] + [(0, name, 0x248) for name in libs])
        self.assertEqual([len(d) for k, _, _, d in records if k == 0], [20] * len(libs))
        # The option scripts still pass is taken and said to do nothing.
        self.assertIn("--small-file-limit is no longer used", " ".join(summary["warnings"]))
        self.assertEqual(self.verify()[0], 0)

    def test_a_rewritten_archive_is_sent_whole(self):
        data = b"abcdefgh" * 40000
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Data/p.pak": data},
                   {"Bin/Tolmir2.exe": b"MZ", "Data/p.pak": b"X" + data[:-1]})
        rc, out, err = self.build("patch", "--small-file-limit", "1000")
        self.assertEqual(rc, 0, err)
        self.assertIn("files: 1 whole, 0 in place", out)
        self.assertIn("sent whole: in place would take", out)
        self.assertIn("did the data layout shift?", out)
        self.assertEqual(self.verify()[0], 0)

    def test_runs_across_the_edge_of_a_comparison_piece(self):
        # Archives are compared in pieces of 32 MiB on several threads; a run
        # over a piece's edge, and one a gap short of it, come out as one.
        edge = 32 << 20
        data = repetitive(edge + 100000, 5)
        changed = bytearray(data)
        for at in (edge - 3, edge - 2, edge, edge + 1, edge + 15, 5000):
            changed[at] ^= 0xFF
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Data/big.pak": data},
                   {"Bin/Tolmir2.exe": b"MZ", "Data/big.pak": bytes(changed) + b"tail"})
        rc, out, err = self.build("patch", "-j", "4")
        self.assertEqual(rc, 0, err)
        with open(patch_files(self.path("patch"))[0], "rb") as f:
            self.assertEqual([(kind, offset, len(d)) for kind, _, offset, d in parse_records(f.read())],
                             [(0, 5000, 1), (0, edge - 3, 19), (0, edge + 100000, 4)])
        self.assertEqual(self.verify()[0], 0)

    def test_a_large_file_goes_in_place_unless_its_records_outweigh_its_image(self):
        # Five blocks and a bit: a few sampled blocks foretell the image, which
        # decides when far from the in-place bytes; near them the blocks are
        # compressed until the answer is certain.
        data = repetitive(5 * 524288 + 1000, 7)
        name = "Data/p.pak"
        # The image's size: the record of the file sent whole to a tree without it.
        self.trees({"Bin/Tolmir2.exe": b"MZ"}, {"Bin/Tolmir2.exe": b"MZ", name: data})
        rc, out, err = self.build("image", "--json", "--small-file-limit", "1000")
        self.assertEqual(rc, 0, err)
        image = json.loads(out.splitlines()[-1])["bytesStored"]
        header = 19 + 2 * len(name)

        def flipped(length):
            return bytes(b ^ 0xFF for b in data[:length]) + data[length:]
        cases = [
            # name, new file, sent whole
            ("scattered changes", bytes(b ^ 0xFF if i % 150000 < 8 else b for i, b in enumerate(data)), False),
            ("a shifted layout", b"X" + data[:-1], True),
            ("records a little under the image", flipped(image * 4 // 5 - header), False),
            ("records a little over the image", flipped(image * 5 // 4 - header), True),
        ]
        for case, new_data, whole in cases:
            with self.subTest(case):
                shutil.rmtree(self.path("old"), ignore_errors=True)
                shutil.rmtree(self.path("new"), ignore_errors=True)
                self.trees({"Bin/Tolmir2.exe": b"MZ", name: data}, {"Bin/Tolmir2.exe": b"MZ", name: new_data})
                rc, out, err = self.build(case, "--json", "--small-file-limit", "1000")
                self.assertEqual(rc, 0, err)
                summary = json.loads(out.splitlines()[-1])
                self.assertEqual([(f["name"], f["sentWhole"]) for f in summary["inPlace"]], [(name, whole)])
                if not whole:
                    self.assertEqual(self.verify(case)[0], 0)

    def three_old_versions(self):
        """Three releases before NEW: in 1.0.0.0 the archive is shorter, 1.0.1.0
        lacks a file, 1.0.2.0 has a file longer than NEW's."""
        archive = bytearray(noise(300000, 1))
        new = {"Bin/Tolmir2.exe": b"MZ" + noise(2000, 2), "Bin/game.ini": ini("1.1.0.0"),
               "Data/pack.pak": bytes(archive), "Data/extra.dat": noise(120000, 3),
               "Data/log.dat": noise(110000, 4), "Data/same.dat": noise(130000, 5)}
        v1 = dict(new, **{"Bin/game.ini": ini("1.0.0.0"), "Data/pack.pak": bytes(archive[:250000])})
        v1["Data/pack.pak"] = v1["Data/pack.pak"][:1000] + b"v1" + v1["Data/pack.pak"][1002:]
        v2 = dict(new, **{"Bin/game.ini": ini("1.0.1.0")})
        del v2["Data/extra.dat"]
        archive[150000:150004] = b"v2v2"
        v2["Data/pack.pak"] = bytes(archive)
        v3 = dict(new, **{"Bin/game.ini": ini("1.0.2.0"), "Data/log.dat": noise(110000, 4) + b"tail",
                          "Bin/Tolmir2.exe": b"MZ" + noise(2000, 6)})
        archive[290000:290001] = b"3"
        v3["Data/pack.pak"] = bytes(archive)
        for name, files in (("v1", v1), ("v2", v2), ("v3", v3), ("new", new)):
            write_tree(self.path(name), files)
        return [self.path(n) for n in ("v1", "v2", "v3")], self.path("new")

    def test_one_patch_brings_three_old_versions_to_new(self):
        olds, new = self.three_old_versions()
        args = ("--small-file-limit", "100000", "--target", "1.1.0.0", "--description", DESCRIPTION)
        rc, out, err = run("build", *map(native_path, olds), native_path(new),
                           "-o", native_path(self.path("patch")), *args)
        self.assertEqual(rc, 0, err)
        self.assertIn("config: target 1.1.0.0, rule at-most, base 1.0.2.0", out)
        self.assertIn("covers: 1.0.0.0 1.0.1.0 1.0.2.0", out)
        self.assertIn("below 1.0.0.0, the oldest tree given", out)
        self.assertIn("files: 3 whole, 1 in place, 1 unchanged", out)
        # v3's exe of the same size is compared, found rewritten and sent
        # whole after the others. The archive's runs are the union over the
        # three: v1's change and short tail, v2's and v3's edits.
        with open(self.path("patch", "payload-1601.bin"), "rb") as f:
            records = parse_records(f.read())
        self.assertEqual([(k, n) for k, n, _, _ in records], [
            (1, "Data/extra.dat"), (1, "Data/log.dat"), (1, "Bin/Tolmir2.exe"),
            (0, "Data/pack.pak"), (0, "Data/pack.pak"), (0, "Data/pack.pak")])
        self.assertEqual([(o, len(d)) for k, n, o, d in records if n == "Data/pack.pak"],
                         [(1000, 2), (150000, 4), (250000, 50000)])

        rc, out, err = run("verify", *map(native_path, olds), native_path(new), native_path(self.path("patch")))
        self.assertEqual(rc, 0, out + err)
        for old in olds:
            self.assertIn(f"  {native_path(old)}: identical\n", out)
        for i, old in enumerate(olds):
            with self.subTest(old=old):
                game = self.path(f"applied-{i}")
                shutil.copytree(old, game)
                payloads = [native_path(p) for p in patch_files(self.path("patch"))]
                rc, out, err = run("apply", native_path(game), *payloads)
                self.assertEqual(rc, 0, out + err)
                mine, theirs = read_tree(game), read_tree(new)
                mine.pop("Bin/game.ini")
                theirs.pop("Bin/game.ini")
                self.assertEqual(mine, theirs)

        # The cost against a patch from 1.0.2.0 alone, in the JSON summary too.
        rc, out, err = run("build", *map(native_path, olds), native_path(new), "-o",
                           native_path(self.path("json")), "--json", *args)
        self.assertEqual(rc, 0, err)
        summary = json.loads(out.splitlines()[-1])
        self.assertEqual(summary["covers"], ["1.0.0.0", "1.0.1.0", "1.0.2.0"])
        alone = self.path("alone")
        rc, out, err = run("build", native_path(olds[2]), native_path(new), "-o", native_path(alone),
                           "--json", *args)
        self.assertEqual(rc, 0, err)
        self.assertEqual(summary["newestAloneBytes"], json.loads(out.splitlines()[-1])["bytesStored"])
        self.assertGreater(summary["bytesStored"], summary["newestAloneBytes"])

        # A tree the patch cannot bring to NEW gets its own verdict.
        rc, out, err = run("verify", native_path(olds[0]), native_path(alone), native_path(new), native_path(alone))
        self.assertNotEqual(rc, 0)

    def test_refusals_with_several_old_trees(self):
        olds, new = self.three_old_versions()
        write_tree(self.path("v2b"), {"Bin/Tolmir2.exe": b"MZ", "Bin/game.ini": ini("1.0.1.0")})
        cases = [
            # name, old trees, extra arguments, text in stderr
            ("two trees of one version", ["v1", "v2", "v2b"], ("--target", "1.1.0.0"), "both read as version 1.0.1.0"),
            ("target not above every tree", ["v1", "v3"], ("--target", "1.0.2.0"), "is not above"),
            ("an exact rule", ["v1", "v2"], ("--target", "1.1.0.0", "--rule", "exact"), "lets only one version through"),
        ]
        for name, trees, extra, text in cases:
            with self.subTest(name):
                rc, out, err = run("build", *(native_path(self.path(t)) for t in trees), native_path(new),
                                   "-o", native_path(self.path("patch")), "--description", "x", *extra)
                self.assertEqual(rc, 64, err)
                self.assertIn(text, err)
                self.assertFalse(os.path.exists(self.path("patch", "config.txt")))

    def test_old_trees_that_name_a_file_in_other_cases_share_its_records(self):
        """Windows finds Data/pack.pak of one release and DATA/PACK.PAK of
        another by NEW's name: both are diffed in place, nothing is left
        behind, and each tree gets its verdict in the JSON lines too."""
        archive = bytearray(noise(300000, 1))
        new = {"Bin/Tolmir2.exe": b"MZ", "Bin/game.ini": ini("1.1.0.0"), "Data/pack.pak": bytes(archive)}
        v1 = {"Bin/Tolmir2.exe": b"MZ", "Bin/game.ini": ini("1.0.0.0"), "DATA/PACK.PAK": bytes(archive)}
        v1["DATA/PACK.PAK"] = v1["DATA/PACK.PAK"][:1000] + b"v1" + v1["DATA/PACK.PAK"][1002:]
        v2 = {"Bin/Tolmir2.exe": b"MZ", "Bin/game.ini": ini("1.0.1.0"), "Data/pack.pak": bytes(archive)}
        v2["Data/pack.pak"] = v2["Data/pack.pak"][:200000] + b"v2" + v2["Data/pack.pak"][200002:]
        for name, files in (("v1", v1), ("v2", v2), ("new", new)):
            write_tree(self.path(name), files)
        olds = [native_path(self.path(n)) for n in ("v1", "v2")]
        rc, out, err = run("build", *olds, native_path(self.path("new")), "-o", native_path(self.path("patch")),
                           "--small-file-limit", "1000", "--target", "1.1.0.0", "--description", "x")
        self.assertEqual(rc, 0, err)
        self.assertIn("files: 0 whole, 1 in place, 1 unchanged, 0 left behind", out)
        self.assertIn("NEW: Data/pack.pak is OLD " + olds[0] + "'s DATA/PACK.PAK in another case", out)
        with open(patch_files(self.path("patch"))[0], "rb") as f:
            self.assertEqual([(k, n, o) for k, n, o, _ in parse_records(f.read())],
                             [(0, "Data/pack.pak", 1000), (0, "Data/pack.pak", 200000)])
        rc, out, err = run("verify", *olds, native_path(self.path("new")), native_path(self.path("patch")), "--json")
        self.assertEqual(rc, 0, out + err)
        events = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([e["old"] for e in events if e["event"] == "tree"], olds)
        self.assertEqual([(e["old"], e["code"], e["verdict"]) for e in events if e["event"] == "verdict"],
                         [(olds[0], 0, "identical"), (olds[1], 0, "identical")])
        self.assertEqual([e["identical"] for e in events if e["event"] == "result"], [True, True])

    def test_refusals(self):
        cases = [
            # name, old files, new files, extra arguments, exit code, text in stderr
            ("folder in OLD where NEW has a file", {"Data/x/y": b"1"}, {"Data/x": b"2"}, (), 1,
             "OLD has a folder of that name"),
            ("file in OLD where NEW has a folder", {"Data/x": b"1"}, {"Data/x/y": b"2"}, (), 1,
             "where NEW has a folder"),
            ("two names Windows takes for one", {}, {"Data/A.dat": b"1", "Data/a.dat": b"2"}, (), 1,
             "Data" + os.sep + "A.dat and "),
            ("two folders Windows takes for one", {}, {"Data/x": b"1", "DATA/y": b"2"}, (), 1,
             "DATA and "),
            ("letters beyond ASCII", {}, {"Карта/x": b"1", "карта/y": b"2"}, (), 1, "ignores case"),
            ("names in OLD Windows takes for one", {"a.pak": b"1", "A.PAK": b"2"}, {"n": b"1"}, (), 1,
             "OLD: "),
            ("version part above 255", {}, {"n": b"1"}, ("--base", "1.0.0.256"), 64, "above 255"),
            ("exact target not above its base", {}, {"n": b"1"}, ("--base", "1.0.1.0"), 64, "not above base"),
            ("description the gate would cut", {}, {"n": b"1"}, (), 64, "white space"),
        ]
        if not ARGS.emulator:
            # Wine shows Linux symbolic links as what they point at, maps
            # names with ":" to other names, and lists no path longer than
            # MAX_PATH.
            cases += [("name too long", {}, {"/".join(["n" * 200] * 3): b"x"}, (), 1, "UTF-16 units long"),
                      ("name with a colon", {}, {"Data/a:b": b"1"}, (), 1, "Windows does not allow"),
                      ("symbolic link", {}, {"Data/readme.txt": b"1", "Data/link": None}, (), 1, "symbolic link")]
        for name, old, new, extra, code, text in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("old"), ignore_errors=True)
                shutil.rmtree(self.path("new"), ignore_errors=True)
                shutil.rmtree(self.path("patch"), ignore_errors=True)
                links = [n for n, d in new.items() if d is None]
                self.trees({"Bin/Tolmir2.exe": b"MZ", **old},
                           {"Bin/Tolmir2.exe": b"MZ", **{n: d for n, d in new.items() if d is not None}})
                for n in links:
                    os.symlink("../Bin/Tolmir2.exe", self.path("new", *n.split("/")))
                description = ("--description", " leading space" if "cut" in name else "ok")
                rc, out, err = self.build("patch", *extra, description=description)
                self.assertEqual(rc, code, err)
                self.assertIn(text, err)
                self.assertFalse(is_patch_folder(self.path("patch")))

    # Wine lists no path longer than MAX_PATH, and the test's own folder
    # already takes part of it.
    def test_a_name_that_leaves_too_little_room_under_a_typical_root_is_refused_or_built_with_a_warning(self):
        """Refused (naming the file and the limit) unless --allow-long-names,
        which builds it with a warning; a name that even the shortest game
        folder, C:\\G\\U\\..\\, cannot hold is refused either way."""
        if ARGS.emulator:
            self.skipTest("long paths under Wine")
        fits, too_long = "Data/" + "a" * 154, "Data/" + "b" * 155
        self.trees({"Bin/Tolmir2.exe": b"MZ"}, {"Bin/Tolmir2.exe": b"MZ", fits: b"1", too_long: b"2"})
        rc, out, err = self.build("patch")
        self.assertEqual(rc, 1, out + err)
        self.assertIn(f"NEW: {too_long}: the name is 160 UTF-16 units long", err)
        self.assertIn("at most 99 units", err)
        self.assertIn("--allow-long-names", err)
        self.assertFalse(is_patch_folder(self.path("patch")))
        rc, out, err = self.build("patch", "--allow-long-names")
        self.assertEqual(rc, 0, err)
        warnings = [line for line in out.splitlines() if line.startswith("warning: ")]
        self.assertEqual(len(warnings), 1, out)
        self.assertIn(f"warning: NEW: {too_long}: the name is 160 UTF-16 units long", warnings[0])
        self.assertIn("at most 99 units", warnings[0])
        # 250 units leave 9 for the root: no game folder is that short.
        shutil.rmtree(self.path("patch"))
        shutil.rmtree(self.path("new"))
        self.trees({"Bin/Tolmir2.exe": b"MZ"}, {"Bin/Tolmir2.exe": b"MZ", "Data/" + "c" * 245: b"3"})
        for extra in ((), ("--allow-long-names",)):
            with self.subTest(extra=extra):
                rc, out, err = self.build("patch", *extra)
                self.assertEqual(rc, 1, out + err)
                self.assertIn("at most 9 units", err)
                self.assertIn("no game folder is that short", err)
                self.assertFalse(is_patch_folder(self.path("patch")))

    def test_patch_folder_description_file_and_force(self):
        self.trees({"Bin/Tolmir2.exe": b"MZ"}, {"Bin/Tolmir2.exe": b"MZ", "a.dat": b"a", "b.dat": b"b"})
        with open(self.path("desc.txt"), "wb") as f:
            f.write(b"\xef\xbb\xbfLine one\nLine two\n")
        desc = ("--description-file", native_path(self.path("desc.txt")))
        rc, out, err = self.build("patch", "--max-payload-size", "100", description=desc)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(patch_files(self.path("patch"))), 2)
        with open(config_file(self.path("patch")), "rb") as f:
            self.assertEqual(f.read(), f"{TARGET} = 1.0.0.0\r\nLine one\r\nLine two\r\n".encode())

        rc, out, err = self.build("patch", description=desc)
        self.assertEqual(rc, 2)
        self.assertIn("not empty", err)
        # --force replaces every earlier payload: a stale payload-1602.bin
        # would end up in the installer.
        rc, out, err = self.build("patch", "--force", "--rule", "at-most", "--base", "1.0.0.9", description=desc)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(patch_files(self.path("patch"))), 1)
        with open(config_file(self.path("patch")), "rb") as f:
            self.assertTrue(f.read().startswith(f"{TARGET} <= 1.0.0.9\r\n".encode()))

        for args in ((), ("build", "o", "n", "-o", "p", "--target", TARGET),  # no description
                     ("build", "o", "n", "-o", "p", "--target", TARGET, "--description", "x",
                      "--description-file", "f"),
                     ("build", "o", "n", "-o", "p", "--target", TARGET, "--description", "x", "--rule", "less"),
                     ("verify", "o", "n")):
            with self.subTest(args):
                self.assertEqual(run(*args)[0], 64)

    # --- What build refuses before it reads the trees, and what a failure leaves -----

    def test_build_refuses_what_the_installer_would_not_take_before_reading_the_trees(self):
        folder = self.path("desc-folder")
        os.makedirs(folder)
        with open(self.path("not-a-stub.exe"), "wb") as f:
            f.write(b"MZ but nothing more")
        cases = [
            # name, OLD files (None: no OLD), NEW files, arguments, exit code, text in stderr
            ("OLD has no Bin/Tolmir2.exe", {}, {}, (), 1, "has no Bin/Tolmir2.exe"),
            ("OLD missing", None, {}, (), 1, "OLD: "),
            ("OLD's VERSION is garbage", {"Bin/game.ini": ini("garbage")}, {}, (), 1,
             "VERSION=garbage is not a version A.B.C.D (the installer reads it as 0.0.0.0)"),
            ("--target disagrees with NEW", {}, {"Bin/game.ini": ini("1.0.2.0")}, (), 1,
             "disagrees with NEW's Bin/game.ini, which reads as 1.0.2.0"),
            ("NEW's VERSION is garbage", {}, {"Bin/game.ini": ini("1.0.x")}, (), 1, "NEW's Bin/game.ini: VERSION=1.0.x"),
            ("--rule none", {}, {}, ("--rule", "none"), 64,
             "install this patch over no version (over 1.0.0.0 it refuses: the configuration has no rule)"),
            ("--merge-gap -1", {}, {}, ("--merge-gap", "-1"), 64, "--merge-gap: must be 0 or more bytes"),
            ("a description the dialog cannot show", {}, {}, ("--description", "x" * 5000), 64,
             "5000 bytes, more than 4096"),
            ("--description-file a folder", {}, {}, ("--description-file", native_path(folder)), 1,
             "is a folder, not a file"),
            ("--installer with no stub", {}, {},
             ("--installer", native_path(self.path("i.exe")), "--stub", native_path(self.path("not-a-stub.exe"))),
             4, "--installer: "),
            ("--installer inside the patch folder", {}, {},
             ("--installer", native_path(self.path("patch", "i.exe"))), 64, "lies inside the patch folder"),
        ]
        for name, old, new, extra, code, text in cases:
            with self.subTest(name):
                for tree in ("old", "new", "patch"):
                    shutil.rmtree(self.path(tree), ignore_errors=True)
                self.trees({"Bin/Tolmir2.exe": b"MZ", "a.dat": b"1", **(old or {})},
                           {"Bin/Tolmir2.exe": b"MZ", "a.dat": b"2", **new})
                if old is None:
                    shutil.rmtree(self.path("old"))
                elif "Bin/Tolmir2.exe" not in old and name.startswith("OLD has no"):
                    os.remove(self.path("old", "Bin", "Tolmir2.exe"))
                description = () if any(a.startswith("--description") for a in extra) else ("--description", "ok")
                rc, out, err = self.build("patch", *extra, description=description)
                self.assertEqual(rc, code, err)
                self.assertIn(text, err)
                self.assertFalse(os.path.exists(self.path("patch")))
        # With --base the base is the publisher's, whatever OLD says.
        write_tree(self.path("old"), {"Bin/game.ini": ini("garbage"), "Bin/Tolmir2.exe": b"MZ"})
        rc, out, err = self.build("patch", "--base", "1.0.0.0")
        self.assertEqual(rc, 0, err)
        # "-o ''" names no folder at all.
        rc, out, err = run("build", native_path(self.path("old")), native_path(self.path("new")), "-o", "",
                           "--target", TARGET, "--description", "ok")
        self.assertEqual(rc, 64, err)
        self.assertIn("-o: the patch folder's name is empty", err)

    def test_a_failed_build_leaves_the_earlier_patch_or_no_folder(self):
        self.trees({"Bin/Tolmir2.exe": b"MZ"}, {"Bin/Tolmir2.exe": b"MZ", "a.dat": noise(3000, 1)})
        # Nothing to build: the folder (and the parents made for it) is not left behind.
        self.trees({"a.dat": noise(3000, 1)}, {})
        rc, out, err = self.build("made/for/it")
        self.assertEqual(rc, 1, err)
        self.assertIn("nothing to patch", err)
        self.assertFalse(os.path.exists(self.path("made")))

        # --force over a patch: a build that fails keeps the earlier patch whole.
        self.trees({}, {"b.dat": noise(3000, 2)})
        self.assertEqual(self.build("patch")[0], 0)
        before = read_tree(self.path("patch"))
        self.trees({}, {"c.dat": noise(5000, 3)})
        rc, out, err = self.build("patch", "--force", "--max-payload-size", "1000")
        self.assertEqual(rc, 1, err)
        self.assertIn("its record takes", err)
        self.assertEqual(read_tree(self.path("patch")), before)

        # A payload that cannot be written is named with the reason.
        if not ARGS.emulator:
            def small_files():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))
            done = subprocess.run([ARGS.qpatch, "build", self.path("old"), self.path("new"), "-o", self.path("full"),
                                   "--target", TARGET, "--description", "ok", "--level", "0"],
                                  capture_output=True, text=True, preexec_fn=small_files)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertRegex(done.stderr, r"full/\S*payload-1601\.bin: cannot be written \(File too large\)")
            self.assertFalse(os.path.exists(self.path("full")))

    def test_an_interrupted_build_leaves_the_earlier_patch_or_none(self):
        """The real qpatch build, stopped while it writes a payload: killed
        (SIGKILL, as a crash or a power cut), or interrupted (SIGINT, as
        Ctrl-C, which it handles). Whatever is left is never a patch folder
        that pack or inspect accept, and --force keeps the earlier patch."""
        # Random data in many files: each is written as soon as it is
        # compressed, so the payload grows for seconds.
        self.trees({"Bin/Tolmir2.exe": b"MZ"},
                   {"Bin/Tolmir2.exe": b"MZ", **{f"Data/p{i:02}.pak": os.urandom(600000) for i in range(40)}})
        write_tree(self.path("small-new"), {"Bin/Tolmir2.exe": b"MZ2", "Bin/game.ini": ini(TARGET)})
        cases = [("killed", signal.SIGKILL, False), ("killed over a patch", signal.SIGKILL, True)]
        if not ARGS.emulator:  # Wine hands no SIGINT to a console program
            cases += [("Ctrl-C", signal.SIGINT, False), ("Ctrl-C over a patch", signal.SIGINT, True)]
        for name, sig, over in cases:
            with self.subTest(name):
                folder = self.path("patch")
                shutil.rmtree(folder, ignore_errors=True)
                earlier = {}
                if over:
                    self.assertEqual(self.build("patch", new="small-new")[0], 0)
                    earlier = top_files(folder)
                command = ([ARGS.emulator] if ARGS.emulator else []) + [
                    ARGS.qpatch, "build", native_path(self.path("old")), native_path(self.path("new")),
                    "-o", native_path(folder), "--target", TARGET, "--description", "ok", "-j", "1",
                    "--level", "9", *(["--force"] if over else [])]
                already = payload_bytes_below(folder)
                process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE)
                while payload_bytes_below(folder) <= already and process.poll() is None:
                    time.sleep(0.01)
                self.assertIsNone(process.poll(), "the build ended before it could be stopped")
                process.send_signal(sig)
                err = process.communicate(timeout=600)[1].decode()
                if sig == signal.SIGINT:
                    self.assertEqual(process.returncode, 3, err)
                    self.assertIn("interrupted", err)
                    # Handled: nothing of the new build is left.
                    if over:
                        self.assertEqual(sorted(os.listdir(folder)), sorted(earlier))
                    else:
                        self.assertFalse(os.path.exists(folder))
                if over:
                    self.assertEqual(top_files(folder), earlier)
                    self.assertEqual(run("inspect", native_path(folder))[0], 0)
                else:
                    self.assertEqual(run("inspect", native_path(folder))[0], 1)
                    if ARGS.stub:
                        installer = self.path("from-partial.exe")
                        rc, out, err = run("pack", native_path(folder), "-o", native_path(installer),
                                           "--stub", native_path(ARGS.stub))
                        self.assertEqual(rc, 1, out + err)
                        self.assertFalse(os.path.exists(installer))
        # The next build takes the folder a killed one left, and leaves only its patch.
        rc, out, err = self.build("patch", "--force", new="small-new")
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(os.listdir(self.path("patch"))), ["SHA256SUMS", "config.txt", "payload-1601.bin"])

    # --- Messages that name what is at fault ---------------------------------------

    def test_messages_name_the_folder_or_pattern_at_fault(self):
        self.trees({"Bin/Tolmir2.exe": b"MZ"}, {"Bin/Tolmir2.exe": b"MZ", "Data/a.dat": b"a", "Logs/x.log": b"l"})
        with self.subTest("--ignore patterns that match nothing"):
            rc, out, err = self.build("patch", "--ignore", "*.log", "--ignore", "*.tmp", "--ignore", "Saves/**")
            self.assertEqual(rc, 0, err)
            self.assertIn("warning: --ignore *.tmp matches nothing in OLD or NEW", out)
            self.assertIn("warning: --ignore Saves/** matches nothing in OLD or NEW", out)
            self.assertNotIn("--ignore *.log", out)
            rc, out, err = self.verify("patch", "--ignore", "*.log", "--ignore", "*.tmp", "--allow-left-behind")
            self.assertEqual(rc, 0, out + err)
            self.assertIn("warning: --ignore *.tmp matches nothing in OLD or NEW", out)
            self.assertNotIn("--ignore *.log", out)
        if ARGS.emulator:
            return  # Wine shows a link as what it points at, and lists what it cannot read
        with self.subTest("NEW given as a link to the tree"):
            os.symlink(self.path("new"), self.path("new-link"))
            rc, out, err = self.build("linked", new="new-link")
            self.assertEqual(rc, 0, err)
            with open(patch_files(self.path("linked"))[0], "rb") as f:
                self.assertEqual([n for _, n, _, _ in parse_records(f.read())], ["Data/a.dat", "Logs/x.log"])
        with self.subTest("a folder that cannot be listed is named itself"):
            locked = self.path("new", "Data", "地图")
            os.makedirs(locked)
            os.chmod(locked, 0)
            # Root lists every folder: the build then runs as nobody, who can
            # read the trees and write the output folder's parent.
            command = [ARGS.qpatch]
            if os.geteuid() == 0:
                if not shutil.which("setpriv"):
                    self.skipTest("needs setpriv to drop root")
                os.chmod(self.dir, 0o777)
                command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ARGS.qpatch]
            try:
                done = subprocess.run(command + ["build", self.path("old"), self.path("new"), "-o", self.path("locked"),
                                                 "--target", TARGET, "--description", "ok"],
                                      capture_output=True, text=True)
            finally:
                os.chmod(locked, 0o755)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertIn(f"NEW: {locked}: cannot be listed", done.stderr)
            self.assertFalse(os.path.exists(self.path("locked")))

    def test_verify_json_lines_and_missing_trees_first(self):
        self.trees({"Bin/Tolmir2.exe": b"MZ", "gone.dat": b"x"}, {"Bin/Tolmir2.exe": b"MZ", "a.dat": b"a"})
        self.assertEqual(self.build("patch")[0], 0)
        rc, out, err = self.verify("patch", "--json")
        self.assertEqual(rc, 1, err)
        events = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([e["event"] for e in events], ["config", "gate", "applied", "leftBehind", "result"])
        self.assertEqual((events[0]["target"], events[0]["rule"], events[0]["base"], events[0]["description"]),
                         (TARGET, "exact", "1.0.0.0", DESCRIPTION + "\r\n"))
        self.assertTrue(events[1]["goesOn"])
        self.assertEqual(events[3]["name"], "gone.dat")
        self.assertEqual((events[4]["identical"], events[4]["leftBehind"], events[4]["code"]), (False, 1, 1))
        # A missing NEW is told before anything about the patch.
        for extra in ((), ("--json",)):
            rc, out, err = self.verify("patch", *extra, new="missing")
            self.assertEqual(rc, 2, err)
            self.assertIn("NEW: ", err)
            self.assertNotIn("config", out)
            if extra:
                self.assertEqual(json.loads(out)["event"], "error")


class TreeRules(TreeTestCase):
    """What a tree may hold and how its names are matched: case, empty
    folders, files left behind, and verify's work folder."""

    def test_left_behind_can_be_accepted_but_a_difference_cannot(self):
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Data/gone.dat": b"x", "Data/a.dat": b"1"},
                   {"Bin/Tolmir2.exe": b"MZ", "Data/a.dat": b"2"})
        self.assertEqual(self.build("patch")[0], 0)
        rc, out, err = self.verify("patch", "--allow-left-behind")
        self.assertEqual(rc, 0, out + err)
        self.assertIn("left behind: Data/gone.dat", out)
        self.assertIn("identical but for 1 left behind, accepted with --allow-left-behind", out)
        with open(self.path("new", "Data", "a.dat"), "wb") as f:
            f.write(b"3")
        rc, out, err = self.verify("patch", "--allow-left-behind")
        self.assertEqual(rc, 1, out + err)
        self.assertIn("differs: Data/a.dat", out)

    def test_empty_folders_a_patch_cannot_carry(self):
        """The format creates a folder only on the way to a file: build warns
        about every empty folder of NEW that OLD lacks, verify lists it (and
        OLD's folders that NEW lacks) as it lists files left behind."""
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Data/a.dat": b"1"},
                   {"Bin/Tolmir2.exe": b"MZ", "Data/a.dat": b"2", "Data/maps/town.map": b"m"})
        for folder in ("Saves/slot1", "Logs", "Data/cache"):
            os.makedirs(self.path("new", *folder.split("/")))
        for folder in ("Shared", "Old/empty"):
            os.makedirs(self.path("old", *folder.split("/")))
        os.makedirs(self.path("new", "Shared"))  # in both: nothing to say
        rc, out, err = self.build("patch")
        self.assertEqual(rc, 0, err)
        warned = sorted(line.split(": ")[2] for line in out.splitlines()
                        if line.startswith("warning: NEW:") and "an empty folder" in line)
        self.assertEqual(warned, ["Data/cache/", "Logs/", "Saves/", "Saves/slot1/"])
        self.assertIn("cannot create in OLD (a patch creates only the folders that hold its files)", out)

        rc, out, err = self.verify()
        self.assertEqual(rc, 1, out + err)
        listed = sorted(line for line in out.splitlines() if line.startswith(("not created:", "left behind:")))
        self.assertEqual([line.split(" (")[0] for line in listed], [
            "left behind: Old/", "left behind: Old/empty/", "not created: Data/cache/",
            "not created: Logs/", "not created: Saves/", "not created: Saves/slot1/"])
        self.assertIn("NOT identical: 0 differences, 2 left behind, 4 not created", out)
        rc, out, err = self.verify("patch", "--allow-left-behind")
        self.assertEqual(rc, 0, out + err)
        self.assertIn("not created: Saves/slot1/", out)
        self.assertIn("identical but for 2 left behind, 4 not created, accepted with --allow-left-behind", out)
        # The JSON verdict is the text's: accepted is identical, and each
        # count says what it counts.
        rc, out, err = self.verify("patch", "--allow-left-behind", "--json")
        self.assertEqual(rc, 0, out + err)
        result = [json.loads(line) for line in out.splitlines()][-1]
        self.assertEqual((result["event"], result["identical"], result["leftBehind"], result["notCreated"],
                          result["code"]), ("result", True, 2, 4, 0))
        rc, out, err = self.verify("patch", "--json")
        result = [json.loads(line) for line in out.splitlines()][-1]
        self.assertEqual((rc, result["identical"], result["code"]), (1, False, 1))

    def test_names_that_differ_only_in_case_are_one_file(self):
        """Windows opens a.pak for a record named A.PAK: a case-only rename is
        diffed in place, under NEW's name, and nothing is left behind; the
        file keeps its old name on disk."""
        archive = noise(300000, 1)
        changed = bytearray(archive)
        changed[1000] ^= 1
        cases = [
            # name, old name, new name
            ("file", "Data/a.pak", "Data/A.PAK"),
            ("folder", "Data/x.pak", "DATA/x.pak"),
            ("beyond ASCII", "Карта/é.pak", "КАРТА/É.pak"),
        ]
        for name, old_name, new_name in cases:
            with self.subTest(name):
                for tree in ("old", "new", "patch", "work"):
                    shutil.rmtree(self.path(tree), ignore_errors=True)
                self.trees({"Bin/Tolmir2.exe": b"MZ", old_name: archive},
                           {"Bin/Tolmir2.exe": b"MZ", new_name: bytes(changed)})
                rc, out, err = self.build("patch", "--small-file-limit", "1000")
                self.assertEqual(rc, 0, err)
                self.assertIn("files: 0 whole, 1 in place, 1 unchanged, 0 left behind", out)
                self.assertIn("in another case: patched as the same", out)
                with open(patch_files(self.path("patch"))[0], "rb") as f:
                    self.assertEqual([(k, n, o) for k, n, o, _ in parse_records(f.read())], [(0, new_name, 1000)])
                rc, out, err = self.verify("patch", "--work", native_path(self.path("work")))
                self.assertEqual(rc, 0, out + err)
                self.assertIn(f"case: {old_name} is {new_name} in NEW", out)
                self.assertEqual(read_tree(self.path("work"))[old_name], bytes(changed))

    def test_the_game_files_are_found_in_any_case(self):
        """The installer's Bin/Tolmir2.exe and Bin/game.ini, as Windows finds
        them in an old tree that spells them otherwise."""
        write_tree(self.path("old"), {"bin/TOLMIR2.EXE": b"MZ", "bin/GAME.INI": ini("1.0.0.5"), "a.dat": b"1"})
        write_tree(self.path("new"), {"Bin/Tolmir2.exe": b"MZ", "Bin/game.ini": ini(TARGET), "a.dat": b"2"})
        rc, out, err = self.build("patch")
        self.assertEqual(rc, 0, err)
        self.assertIn(f"config: target {TARGET}, rule exact, base 1.0.0.5", out)
        self.assertIn("0 left behind (Bin/game.ini left out)", out)
        rc, out, err = self.verify("patch", "--work", native_path(self.path("work")))
        self.assertEqual(rc, 0, out + err)
        self.assertIn("installed version 1.0.0.5: the installer goes on without a question", out)
        self.assertIn("case: bin/GAME.INI is Bin/game.ini in NEW", out)
        self.assertEqual(read_tree(self.path("work"))["bin/GAME.INI"], ini(TARGET))

    def test_verify_refuses_a_work_folder_inside_its_inputs(self):
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Data/a.dat": b"1"}, {"Bin/Tolmir2.exe": b"MZ", "Data/a.dat": b"2"})
        self.assertEqual(self.build("patch")[0], 0)
        cases = [
            # name, --work, the input named
            ("inside OLD", "old/work", "OLD"),
            ("OLD itself, through a detour", "new/../old", "OLD"),
            ("deep inside NEW", "new/Data/work/copy", "NEW"),
            ("inside the patch folder", "patch/work", "PATCH_DIR"),
        ]
        for name, work, label in cases:
            with self.subTest(name):
                rc, out, err = self.verify("patch", "--work", native_path(self.path(*work.split("/"))))
                self.assertEqual(rc, 64, out + err)
                self.assertIn(f"the work folder lies inside {label}", err)
                self.assertFalse(os.path.exists(self.path(*work.split("/"))) and work != "new/../old")
        self.assertEqual(read_tree(self.path("old")).keys(), {"Bin/Tolmir2.exe", "Bin/game.ini", "Data/a.dat"})

    @unittest.skipIf(os.name != "posix", "POSIX signals")
    def test_verify_removes_its_copy_when_stopped(self):
        """A real verify stopped by SIGINT or SIGTERM while it works: the
        temporary copy (in TMPDIR) is gone afterwards and the exit code says
        it was interrupted. The process is frozen with SIGSTOP as soon as
        its copy appears, so the signal reaches it mid-verify."""
        if ARGS.emulator:
            self.skipTest("Wine does not pass POSIX signals on as such")
        files = {f"Data/f{i:03}.pak": bytes([i]) * (1 << 20) for i in range(96)}
        self.trees({"Bin/Tolmir2.exe": b"MZ", **files},
                   {"Bin/Tolmir2.exe": b"MZ", **files, "Data/new.dat": b"n"})
        self.assertEqual(self.build("patch")[0], 0)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                tmp = self.path(f"tmp-{sig.name}")
                os.makedirs(tmp)
                process = subprocess.Popen(
                    [ARGS.qpatch, "verify", self.path("old"), self.path("new"), self.path("patch")],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=dict(os.environ, TMPDIR=tmp))
                while process.poll() is None and not any(files for _, _, files in os.walk(tmp)):
                    pass
                process.send_signal(signal.SIGSTOP)
                self.assertIsNone(process.poll(), "verify ended before it could be stopped")
                process.send_signal(sig)
                process.send_signal(signal.SIGCONT)
                out, err = process.communicate(timeout=600)
                self.assertEqual(process.returncode, 4, (out + err).decode())
                self.assertIn(b"interrupted", err)
                self.assertEqual(os.listdir(tmp), [])

    @unittest.skipIf(os.name != "posix", "POSIX resource limits")
    def test_a_failed_copy_names_the_work_copy(self):
        """A work copy that cannot be written (here: a file size limit, as a
        full disk would) is reported as such, not as a fault of OLD."""
        if ARGS.emulator:
            self.skipTest("the limit would reach the Wine server")
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Data/big.pak": noise(300000, 1)},
                   {"Bin/Tolmir2.exe": b"MZ", "Data/big.pak": noise(300000, 2)})
        self.assertEqual(self.build("patch")[0], 0)

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        done = subprocess.run([ARGS.qpatch, "verify", self.path("old"), self.path("new"), self.path("patch"),
                               "--work", self.path("work")], capture_output=True, preexec_fn=limit, timeout=600)
        err = done.stderr.decode()
        self.assertEqual(done.returncode, 2, err)
        self.assertIn("work copy: " + self.path("work", "Data", "big.pak") + ": cannot be written (", err)
        self.assertNotIn("OLD", err)


def record_spans(blob):
    """(kind, name, where the data starts, its length) of each record."""
    spans, at = [], 0
    while at < len(blob):
        kind, units = struct.unpack_from("<BH", blob, at)
        name = blob[at + 3:at + 3 + 2 * units].decode("utf-16-le")
        at += 3 + 2 * units
        (size,) = struct.unpack_from("<Q", blob, at)
        at += 8 + (8 if kind == 0 else 0)
        spans.append((kind, name, at, size))
        at += size
    return spans


def spoil_compressed(blob):
    """blob with the first LZMA byte of the last block of its first image
    changed: a range coder's first byte is always 0, so the block no longer
    decodes, while every size of the layout still fits."""
    kind, _, start, _ = next(r for r in record_spans(blob) if r[0] != 0)
    size, block_size = struct.unpack_from("<QI", blob, start)
    count = -(-size // block_size)
    table = struct.unpack_from(f"<{count}I", blob, start + 12)
    at = start + 12 + 4 * count + sum(table[:-1]) + 5
    return blob[:at] + bytes([blob[at] ^ 0x40]) + blob[at + 1:]


def spoil_in_place(blob):
    _, _, start, _ = next(r for r in record_spans(blob) if r[0] == 0)
    return blob[:start] + bytes([blob[start] ^ 0x01]) + blob[start + 1:]


def digests_of(files):
    return "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n"
                   for name in sorted(files) if name != "SHA256SUMS").encode()


# One row per fault: what is done to the patch folder qpatch build wrote,
# what becomes of its SHA256SUMS ("keep" the build's, "rewrite" it for the
# changed files, so that only the fault itself tells, or "drop" it, as in a
# folder made by hand), and whether the installer would install it. Every
# command must agree: build (for the folder it wrote), pack, inspect,
# verify, and from an installer packed with --no-check, inspect, verify,
# unpack and pack again (unless only the digests tell, the fifth field).
VERDICT_ROWS = [
    ("as built", lambda f: f, "keep", True),
    ("a flipped byte in compressed data",
     lambda f: {**f, "payload-1601.bin": spoil_compressed(f["payload-1601.bin"])}, "keep", False),
    ("a flipped byte in compressed data, no SHA256SUMS",
     lambda f: {**f, "payload-1601.bin": spoil_compressed(f["payload-1601.bin"])}, "drop", False),
    # Raw bytes: only the folder's digests tell, so an installer packed from
    # it with --no-check carries the change as its patch.
    ("a flipped byte in in-place data",
     lambda f: {**f, "payload-1601.bin": spoil_in_place(f["payload-1601.bin"])}, "keep", False, True),
    ("a cut payload", lambda f: {**f, "payload-1601.bin": f["payload-1601.bin"][:-1]}, "rewrite", False),
    ("a gap", lambda f: {**f, "payload-1603.bin": f["payload-1601.bin"]}, "rewrite", False),
    ("an empty later payload", lambda f: {**f, "payload-1602.bin": b""}, "rewrite", False),
    ("an empty config.txt", lambda f: {**f, "config.txt": b""}, "rewrite", False),
    ("a byte-order mark", lambda f: {**f, "config.txt": b"\xef\xbb\xbf" + f["config.txt"]}, "rewrite", False),
    ("rule none", lambda f: {**f, "config.txt": patchfmt_config("1.0.1.0", "1.0.0.0", "")}, "rewrite", False),
    ("a target below the base",
     lambda f: {**f, "config.txt": patchfmt_config("1.0.0.0", "1.0.1.0", "=")}, "rewrite", False),
    # 1 GiB claimed by an image of a few kilobytes: more than its bytes can
    # decode to, so no reader allocates the block.
    ("a huge block size", lambda f: {**f, "payload-1601.bin": claiming(
        whole_record("Data/new.dat", noise(3000, 11), 1 << 30), "Data/new.dat", 1 << 30)}, "rewrite", False),
    ("a name too long for any game folder",
     lambda f: {**f, "payload-1601.bin": whole_record("Data/" + "x" * 300, b"x")}, "rewrite", False),
    ("a trailing dot that Windows drops",
     lambda f: {**f, "payload-1601.bin": whole_record("Data/new.dat.", b"x")}, "rewrite", False),
]

def patchfmt_config(target, base, operator):
    return f"{target} {operator} {base}\r\nd\r\n".replace("  ", " ").encode()


def claiming(record, name, size):
    """A whole-file record whose image header claims size bytes, its table and blocks kept."""
    at = 3 + 2 * len(name) + 8
    return record[:at] + struct.pack("<Q", size) + record[at + 8:]


def whole_record(name, data, block_size=524288):
    """A whole-file record of data, encoded here (raw LZMA1, as the installer reads it)."""
    dict_size = max(4096, min(block_size, len(data)))
    blocks = []
    for at in range(0, len(data), block_size):
        raw = lzma.compress(data[at:at + block_size], format=lzma.FORMAT_RAW, filters=[
            {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": 3, "lp": 0, "pb": 2}])
        blocks.append(struct.pack("<BI", 0x5D, dict_size) + raw)
    image = (struct.pack("<QI", len(data), block_size) + b"".join(struct.pack("<I", len(b)) for b in blocks)
             + b"".join(blocks))
    units = name.encode("utf-16-le")
    return b"\x01" + struct.pack("<H", len(units) // 2) + units + struct.pack("<Q", len(image)) + image


class Verdicts(TreeTestCase):
    def setUp(self):
        super().setUp()
        archive = noise(300000, 1)
        changed = bytearray(archive)
        changed[1000:1010] = b"0123456789"
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Data/pack.pak": archive},
                   {"Bin/Tolmir2.exe": b"MZ", "Data/pack.pak": bytes(changed), "Data/new.dat": noise(700000, 2)})
        rc, out, err = self.build("built", "--small-file-limit", "100000")
        self.assertEqual(rc, 0, err)  # build's own check passed what it wrote
        self.built = read_tree(self.path("built"))
        self.assertEqual(self.built["SHA256SUMS"], digests_of(self.built))

    def check_row(self, name, change, digests, installs, digests_alone=False):
        files = change(dict(self.built))
        if digests == "rewrite":
            files["SHA256SUMS"] = digests_of(files)
        elif digests == "drop":
            files.pop("SHA256SUMS")
        case = self.path(name.replace(" ", "-"))
        write_tree(case, files)
        readable = "payload-1603.bin" not in files or "payload-1602.bin" in files
        refused = 2 if readable else 1

        def expect(code, what, *command):
            rc, out, err = run(*command)
            self.assertEqual(rc, code, f"{what}: {out}{err}")
            return out + err

        expect(0 if installs else refused, "inspect", "inspect", native_path(case))
        expect(0 if installs else 2, "verify", "verify", native_path(self.path("old")), native_path(self.path("new")),
               native_path(case))
        if not ARGS.stub:
            return
        stub = ("--stub", native_path(ARGS.stub))
        out_exe = self.path(name.replace(" ", "-") + ".exe")
        expect(0 if installs else refused, "pack", "pack", native_path(case), "-o", native_path(out_exe), *stub)
        self.assertEqual(os.path.exists(out_exe), installs)
        if not readable or digests_alone:
            return
        expect(0, "pack --no-check", "pack", native_path(case), "-o", native_path(out_exe), "--no-check", *stub)
        expect(0 if installs else 2, "inspect the installer", "inspect", native_path(out_exe))
        expect(0 if installs else 2, "verify the installer", "verify", native_path(self.path("old")),
               native_path(self.path("new")), native_path(out_exe))
        back = case + "-unpacked"
        told = expect(0, "unpack", "unpack", native_path(out_exe), "-o", native_path(back))
        self.assertEqual("warning:" in told, not installs, told)
        self.assertIn(f"  payload-1601.bin ({len(files['payload-1601.bin'])} bytes)", told)
        self.assertEqual(os.path.exists(os.path.join(back, "SHA256SUMS")), installs)
        expect(0 if installs else 2, "pack what unpack wrote", "pack", native_path(back), "-o",
               native_path(out_exe + "-again.exe"), *stub)

    def test_every_command_gives_the_row_verdict(self):
        for name, *row in VERDICT_ROWS:
            with self.subTest(name):
                self.check_row(name, *row)

    def test_a_matching_checksum_vouches_for_the_blocks(self):
        # pack stamps only what it judged whole; inspect then trusts the
        # blocks, and --decode, verify and an unstamped or changed image
        # have them all decoded.
        case = self.path("spoiled")
        files = dict(self.built)
        files["payload-1601.bin"] = spoil_compressed(files["payload-1601.bin"])
        write_tree(case, files)
        checked, unchecked = self.path("checked.exe"), self.path("unchecked.exe")
        stub_args = ("--stub", native_path(stub()))
        rc, out, err = run("pack", native_path(self.path("built")), "-o", native_path(checked), *stub_args)
        self.assertEqual(rc, 0, out + err)
        rc, out, err = run("pack", native_path(case), "-o", native_path(unchecked), "--no-check", *stub_args)
        self.assertEqual(rc, 0, out + err)
        with open(checked, "rb") as f:
            image = f.read()
        self.assertEqual(stamped(image), image)  # the sum here is pack's
        with open(unchecked, "rb") as f:
            spoiled = f.read()
        restamped = self.path("restamped.exe")
        with open(restamped, "wb") as f:
            f.write(stamped(spoiled))
        changed = bytearray(stamped(spoiled))
        changed[-1] ^= 0x01  # changed after stamping
        with open(self.path("changed.exe"), "wb") as f:
            f.write(changed)
        # installer, --decode, exit code, checksum state, damage reported
        rows = [
            (checked, False, 0, "matches", False),
            (checked, True, 0, "matches", False),
            (unchecked, False, 2, "unstamped", True),
            (restamped, False, 0, "matches", False),
            (restamped, True, 2, "matches", True),
            (self.path("changed.exe"), False, 2, "mismatch", True),
        ]
        for path, decode, code, state, damaged in rows:
            with self.subTest(os.path.basename(path), decode=decode):
                rc, out, err = run("inspect", "--json", *(["--decode"] if decode else []), native_path(path))
                self.assertEqual(rc, code, out + err)
                report = json.loads(out)
                self.assertEqual(report["checksum"]["state"], state)
                self.assertEqual(report["payloads"][0]["damage"] is not None, damaged, out)
                self.assertEqual(report["payloads"][0]["sha256"],
                                 hashlib.sha256(files["payload-1601.bin"] if path != checked
                                                else self.built["payload-1601.bin"]).hexdigest())
        rc, out, err = run("verify", native_path(self.path("old")), native_path(self.path("new")),
                           native_path(restamped))
        self.assertEqual(rc, 2, out + err)


def stamped(image):
    """image with its PE checksum field set to the sum of the rest, as the
    loader's check computes it: 16-bit words added with end-around carry,
    plus the length."""
    image = bytearray(image)
    field = struct.unpack_from("<I", image, 0x3C)[0] + 4 + 20 + 64
    image[field:field + 4] = bytes(4)
    padded = bytes(image) + bytes(len(image) % 2)
    total = sum(struct.unpack(f"<{len(padded) // 2}H", padded))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    struct.pack_into("<I", image, field, (total + len(image)) & 0xFFFFFFFF)
    return bytes(image)


HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")


def stub():
    """The Windows build's stub, or natively the smallest stub pack takes
    (a fuzz seed): what is packed, not how the installer runs, is tested."""
    return ARGS.stub or os.path.join(HERE, "..", "..", "fuzz", "corpus", "pe_stub", "good-empty-tree")


def as_nobody():
    """The command prefix that runs qpatch without root's right to read
    every file, or None when it cannot be dropped."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if shutil.which("setpriv") else None


class Outputs(TreeTestCase):
    """Where outputs may land, what an interrupted pack or unpack leaves,
    hard links, and what the messages say."""

    def pack(self, folder, out, *extra):
        return run("pack", native_path(self.path(folder)), "-o", native_path(self.path(out)),
                   "--stub", native_path(stub()), *extra)

    def big_patch(self, folder, megabytes):
        """A patch folder of in-place records written here, so that pack and
        unpack have hundreds of MB to copy."""
        sys.path.insert(0, SCRIPTS)
        import patchfmt  # scripts/patchfmt.py, the test suite's record writer
        os.makedirs(self.path(folder))
        with open(self.path(folder, "config.txt"), "wb") as f:
            f.write(patchfmt.config_text(TARGET, "1.0.0.0", "ok"))
        with open(self.path(folder, "payload-1601.bin"), "wb") as f:
            for i in range(megabytes // 32):
                f.write(patchfmt.in_place_record(f"Data/p{i:02}.pak", 0, os.urandom(32 << 20)))

    def test_outputs_never_replace_a_game_file(self):
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Data/x": b"old data"}, {"Bin/Tolmir2.exe": b"MZ2", "Data/x": b"new"})
        before = read_tree(self.path("old")), read_tree(self.path("new"))
        cases = [
            # name, arguments after the trees, text in stderr
            ("--installer inside NEW", ("--installer", "new/Bin/Tolmir2.exe"), "lies inside NEW"),
            ("--installer inside OLD", ("--installer", "old/Data/x"), "lies inside OLD"),
            ("--installer inside OLD, a new name", ("--installer", "old/Update/i.exe"), "lies inside OLD"),
            ("--installer onto a file that is no installer", ("--installer", "notes.txt"),
             "exists and is not an installer made by qpatch pack"),
        ]
        # -o inside a tree is refused as --installer inside one is, by the same code.
        for name, out, text in [("-o inside NEW", "new/Update/patch", "the patch folder lies inside NEW"),
                                ("-o inside OLD", "old/patch", "the patch folder lies inside OLD")]:
            with self.subTest(name):
                rc, _, err = self.build(out)
                self.assertEqual(rc, 64, err)
                self.assertIn(text, err)
                self.assertEqual((read_tree(self.path("old")), read_tree(self.path("new"))), before)
        with open(self.path("notes.txt"), "wb") as f:
            f.write(b"release notes")
        for name, extra, text in cases:
            with self.subTest(name):
                args = [a if a.startswith("--") else native_path(self.path(*a.split("/"))) for a in extra]
                rc, out, err = self.build("patch", *args, "--stub", native_path(stub()))
                self.assertEqual(rc, 64, out + err)
                self.assertIn(text, err)
                self.assertEqual((read_tree(self.path("old")), read_tree(self.path("new"))), before)
                self.assertFalse(os.path.exists(self.path("patch")))
                self.assertFalse(os.path.exists(self.path("old", "Update")))
        with open(self.path("notes.txt"), "rb") as f:
            self.assertEqual(f.read(), b"release notes")

        # pack has no trees: a file that is not an installer is never replaced
        # without --force; an installer is.
        self.assertEqual(self.build("patch")[0], 0)
        rc, out, err = self.pack("patch", "old/Data/x")
        self.assertEqual(rc, 64, out + err)
        self.assertIn("exists and is not an installer made by qpatch pack", err)
        self.assertIn("--force", err)
        self.assertEqual(read_tree(self.path("old")), before[0])
        self.assertEqual(self.pack("patch", "notes.txt", "--force")[0], 0)
        self.assertEqual(run("inspect", native_path(self.path("notes.txt")))[0], 0)
        self.assertEqual(self.pack("patch", "notes.txt")[0], 0)  # now an installer
        rc, out, err = self.build("patch2", "--installer", native_path(self.path("notes.txt")),
                                  "--stub", native_path(stub()))
        self.assertEqual(rc, 0, out + err)
        # A stub is no installer: it carries no patch.
        shutil.copy(stub(), self.path("stub-copy.exe"))
        rc, out, err = self.pack("patch", "stub-copy.exe")
        self.assertEqual(rc, 64, out + err)
        self.assertIn("carries no patch", err)

    def test_a_second_writer_of_an_output_is_refused_by_name(self):
        """Two builds into one folder: the second is refused at once, and the
        first finishes with its printed digests those of the folder."""
        self.trees({"Bin/Tolmir2.exe": b"MZ"},
                   {"Bin/Tolmir2.exe": b"MZ", **{f"Data/p{i:02}.pak": os.urandom(600000) for i in range(40)}})
        folder = self.path("patch")
        command = ([ARGS.emulator] if ARGS.emulator else []) + [
            ARGS.qpatch, "build", native_path(self.path("old")), native_path(self.path("new")),
            "-o", native_path(folder), "--target", TARGET, "--description", "ok", "-j", "1", "--level", "9"]
        first = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Once the first writes payload bytes, it holds the folder.
        while payload_bytes_below(folder) == 0 and first.poll() is None:
            time.sleep(0.01)
        self.assertIsNone(first.poll(), "the first build ended before the second could start")
        rc, out, err = self.build("patch", "--force")
        self.assertEqual(rc, 64, out + err)
        self.assertIn(f"another qpatch is writing {native_path(folder)}", err)
        rc, out, err = run("unpack", native_path(self.path("no.exe")), "-o", native_path(folder))
        self.assertEqual(rc, 64, out + err)
        self.assertIn(f"another qpatch is writing {native_path(folder)}", err)
        out, err = (b.decode() for b in first.communicate(timeout=600))
        self.assertEqual(first.returncode, 0, err)
        printed = dict((name, digest) for digest, name in
                       (line.split("  ", 1) for line in out.replace("\r\n", "\n").splitlines()
                        if len(line) > 66 and line[64:66] == "  "))
        files = top_files(folder)
        self.assertEqual(sorted(printed), sorted(n for n in files if n != "SHA256SUMS"))
        for name, digest in printed.items():
            self.assertEqual(hashlib.sha256(files[name]).hexdigest(), digest, name)
        self.assertFalse(os.path.exists(folder + ".lock"), "released once the build ends")
        if not ARGS.emulator:  # a Linux process id means nothing to Wine
            # pack -o and build --installer refuse an installer being written,
            # here one whose lock file names a running process.
            with open(self.path("out.exe.lock"), "w") as f:
                f.write(f"{os.getpid()}\n")
            rc, out, err = self.pack("patch", "out.exe")
            self.assertEqual(rc, 64, out + err)
            self.assertIn(f"another qpatch is writing {self.path('out.exe')}", err)
            rc, out, err = self.build("patch2", "--installer", self.path("out.exe"), "--stub", stub())
            self.assertEqual(rc, 64, out + err)
            self.assertIn(f"another qpatch is writing {self.path('out.exe')}", err)
            self.assertFalse(os.path.exists(self.path("patch2")), "refused before it builds")
            self.assertFalse(os.path.exists(self.path("out.exe")))
            # A lock whose owner has ended is taken over.
            with open(self.path("out.exe.lock"), "w") as f:
                f.write("4194303999\n")
            self.assertEqual(self.pack("patch", "out.exe")[0], 0)
            self.assertFalse(os.path.exists(self.path("out.exe.lock")))

    @unittest.skipIf(os.name != "posix", "POSIX signals")
    def test_an_interrupted_pack_or_unpack_leaves_its_output_as_it_was(self):
        """A real pack and unpack of a 256 MB patch, frozen (SIGSTOP) once its
        temporary output appears, then sent SIGINT or SIGTERM: OUT is what it
        was (absent, or the earlier file or folder byte for byte) and nothing
        temporary is left. Should the command have passed the point of no
        return before it froze, it finishes whole; that run is tried again."""
        if ARGS.emulator:
            self.skipTest("Wine does not pass POSIX signals on as such")
        self.big_patch("big", 256)
        self.trees({"Bin/Tolmir2.exe": b"MZ"}, {"Bin/Tolmir2.exe": b"MZ", "Data/a.dat": b"small"})
        self.assertEqual(self.build("small")[0], 0)
        self.assertEqual(self.pack("small", "small.exe")[0], 0)
        self.assertEqual(self.pack("big", "big.exe")[0], 0)

        def interrupted(command, appeared, sig):
            """Runs command until appeared() holds, then stops it with sig;
            the exit code and stderr, or None when it ended first."""
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
            while process.poll() is None and not appeared():
                pass
            process.send_signal(signal.SIGSTOP)
            caught = process.poll() is None and appeared()
            if caught:
                process.send_signal(sig)
            process.send_signal(signal.SIGCONT)
            err = process.communicate(timeout=600)[1].decode()
            return (process.returncode, err) if caught else None

        def part_exists(out):
            return lambda: os.path.exists(out + ".part")

        def staged(folder):
            staging = os.path.join(folder, ".qpatch-partial")
            return lambda: os.path.isdir(staging) and any(
                os.path.getsize(os.path.join(staging, n)) > 0 for n in os.listdir(staging))

        cases = [
            # name, command, the output, its earlier content (None: absent), the temporary's test
            ("pack", ["pack", self.path("big"), "-o", self.path("out.exe"), "--stub", stub()],
             self.path("out.exe"), None, part_exists(self.path("out.exe"))),
            ("pack over an installer", ["pack", self.path("big"), "-o", self.path("small.exe"), "--stub", stub()],
             self.path("small.exe"), "file", part_exists(self.path("small.exe"))),
            ("unpack", ["unpack", self.path("big.exe"), "-o", self.path("made", "for", "it")],
             self.path("made"), None, staged(self.path("made", "for", "it"))),
            ("unpack over a patch", ["unpack", self.path("big.exe"), "-o", self.path("small"), "--force"],
             self.path("small"), "folder", staged(self.path("small"))),
        ]
        for name, command, out, earlier, appeared in cases:
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(name, signal=sig.name):
                    before = None
                    if earlier == "folder":
                        before = read_tree(out)
                    elif earlier == "file":
                        with open(out, "rb") as f:
                            before = f.read()
                    for attempt in range(20):
                        result = interrupted([ARGS.qpatch] + command, appeared, sig)
                        if result is not None:
                            break
                        # Finished whole: put the earlier output back and try again.
                        if earlier is None:
                            shutil.rmtree(out) if os.path.isdir(out) else os.remove(out)
                        elif earlier == "folder":
                            shutil.rmtree(out)
                            self.assertEqual(self.build("small")[0], 0)
                        else:
                            self.assertEqual(self.pack("small", "small.exe")[0], 0)
                    self.assertIsNotNone(result, "never caught while it wrote")
                    rc, err = result
                    self.assertEqual(rc, 3, err)
                    self.assertIn("interrupted", err)
                    self.assertIn("left as it was", err)
                    if earlier is None:
                        self.assertFalse(os.path.exists(out))
                    elif earlier == "folder":
                        self.assertEqual(read_tree(out), before)
                    else:
                        with open(out, "rb") as f:
                            self.assertEqual(f.read(), before)
                    self.assertFalse(any(n.endswith(".part") for n in os.listdir(self.dir)))
                    self.assertFalse(os.path.exists(os.path.join(command[3], ".qpatch-partial")))

    def test_hard_links_in_old(self):
        """Two names of one file in OLD: a write through one changes both.
        Build refuses one that would be patched in place, naming both; verify
        copies the links as they are, so it sees what apply does to a copy
        that keeps them (cp -a)."""
        if ARGS.emulator:
            self.skipTest("Wine shows hard links as separate files")
        archive = noise(300000, 1)
        changed = bytearray(archive)
        changed[1000] ^= 1
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Data/a.pak": archive},
                   {"Bin/Tolmir2.exe": b"MZ", "Data/a.pak": bytes(changed), "Data/b.pak": archive})
        os.link(self.path("old", "Data", "a.pak"), self.path("old", "Data", "b.pak"))
        rc, out, err = self.build("patch", "--small-file-limit", "1000")
        self.assertEqual(rc, 1, out + err)
        self.assertIn("Data/a.pak and Data/b.pak are one file (hard links)", err)
        self.assertFalse(is_patch_folder(self.path("patch")))

        # A file that shrank goes whole and is truncated through both names
        # alike: build cannot tell, verify does.
        small = {"Bin/Tolmir2.exe": b"MZ", "Data/a.dat": b"one!", "Data/b.dat": b"one!"}
        for tree in ("old", "new", "patch"):
            shutil.rmtree(self.path(tree), ignore_errors=True)
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Data/a.dat": b"one!"}, {**small, "Data/a.dat": b"two"})
        os.link(self.path("old", "Data", "a.dat"), self.path("old", "Data", "b.dat"))
        self.assertEqual(self.build("patch")[0], 0)
        rc, out, err = self.verify("patch", "--work", native_path(self.path("work")))
        self.assertEqual(rc, 1, out + err)
        self.assertIn("differs: Data/b.dat", out)
        self.assertEqual(os.stat(self.path("work", "Data", "a.dat")).st_ino,
                         os.stat(self.path("work", "Data", "b.dat")).st_ino)
        subprocess.run(["cp", "-a", self.path("old"), self.path("copy")], check=True)
        rc, out, err = run("apply", self.path("copy"), *patch_files(self.path("patch")))
        self.assertEqual(rc, 0, err)
        self.assertEqual(read_tree(self.path("copy"))["Data/b.dat"], b"two")
        self.assertEqual(read_tree(self.path("work"))["Data/b.dat"], b"two")

    def test_messages_say_what_and_where(self):
        self.trees({"Bin/Tolmir2.exe": b"MZ", "Data/a.pak": noise(3000, 1)},
                   {"Bin/Tolmir2.exe": b"MZ", "Data/a.pak": noise(3000, 2),
                    "Bin/game.ini": ini(TARGET, b"[VIDEO]\r\nWIDTH=800\r\n")})
        with self.subTest("game.ini settings the patch does not carry"):
            rc, out, err = self.build("patch")
            self.assertEqual(rc, 0, err)
            self.assertIn("warning: NEW's Bin/game.ini: it changes VIDEO/WIDTH beside VERSION", out)
            rc, out, err = self.build("patch2", "--include-game-ini")
            self.assertNotIn("warning: NEW's Bin/game.ini", out)
        with self.subTest("a --work that is not empty is a usage error, told first"):
            os.makedirs(self.path("work"))
            with open(self.path("work", "x"), "wb") as f:
                f.write(b"x")
            for extra in ((), ("--json",)):
                rc, out, err = self.verify("patch", "--work", native_path(self.path("work")), *extra)
                self.assertEqual(rc, 64, out + err)
                self.assertIn("must be empty or missing", err)
                self.assertNotIn("config", out)
        with self.subTest("help texts"):
            for command, usage in (("build", "OLD... NEW\n"), ("verify", "OLD... NEW PATCH\n")):
                rc, out, err = run(command, "--help")
                self.assertIn(f"Usage: qpatch {command} [OPTIONS] {usage}", out)
            rc, out, err = run("build", "--help")
            self.assertNotIn("none", out.split("--rule")[1].split("--base")[0])
            self.assertIn("[1 - 1024]", out)
            self.assertIn("Exit codes: 0 listed", run("list", "--help")[1])
        with self.subTest("pack with no stub beside qpatch says to pass --stub"):
            if ARGS.emulator:
                self.skipTest("the Windows build has its stub beside it")
            rc, out, err = run("pack", native_path(self.path("patch")), "-o", native_path(self.path("i.exe")))
            self.assertEqual(rc, 1, out + err)
            self.assertIn("pass --stub", err)
        prefix = as_nobody()
        if ARGS.emulator or prefix is None:
            return
        with self.subTest("unreadable files name their side and the reason"):
            os.chmod(self.dir, 0o777)
            for tree in ("old", "new", "patch"):
                subprocess.run(["chmod", "-R", "a+rwX", self.path(tree)], check=True)
            for side, tree, command in (("OLD", "old", "build"), ("NEW", "new", "build"), ("NEW", "new", "verify")):
                path = self.path(tree, "Data", "a.pak")
                os.chmod(path, 0)
                try:
                    args = ([self.path("old"), self.path("new"), "-o", self.path("p-" + tree), "--target", TARGET,
                             "--description", "ok", "--small-file-limit", "100"] if command == "build" else
                            [self.path("old"), self.path("new"), self.path("patch")])
                    done = subprocess.run(prefix + [ARGS.qpatch, command, *args], capture_output=True, text=True)
                finally:
                    os.chmod(path, 0o644)
                self.assertNotEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"{side}: {path}: cannot be ", done.stderr)
                self.assertIn("(Permission denied)", done.stderr)

def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--qpatch", required=True)
    parser.add_argument("--gate-table", required=True)
    parser.add_argument("--emulator")
    parser.add_argument("--stub")
    ARGS, rest = parser.parse_known_args()
    configure(ARGS.qpatch, ARGS.emulator)
    unittest.main(argv=[os.sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
