#!/usr/bin/python3
"""qpatch pack: what it writes, and what it refuses.

  pack_test.py --qpatch QPATCH [--emulator WINE_RUN] --stub STUB.exe
               --built INSTALLER.exe --patch-dir DIR --sample DIR --work DIR

INSTALLER.exe is the installer that the build packed from DIR. A packed
installer must carry DIR's files and the stub's other resources byte for
byte, with its image checksum stamped; packing must be repeatable, and stubs
it cannot rewrite are refused (a signed one among them); unpacking must give
the patch folder back byte for byte, also from an installer signed after
packing.
"""
import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

import pefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sign_installer  # noqa: E402

RES_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "res")
sys.path.insert(0, RES_TESTS)
from check_resources import QPATCH, read_resources  # noqa: E402

ARGS = None
CHECK = os.path.join(RES_TESTS, "check_resources.py")


def qpatch_out(*args):
    """rc, stdout, stderr of qpatch with args."""
    command = ([ARGS.emulator] if ARGS.emulator else []) + [ARGS.qpatch] + list(args)
    done = subprocess.run(command, capture_output=True, timeout=300)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def qpatch(*args):
    rc, _, err = qpatch_out(*args)
    return rc, err


def pack(patch_dir, out, stub, *extra):
    return qpatch("pack", patch_dir, "-o", out, "--stub", stub, *extra)


def unpack(installer, patch_dir, *extra):
    return qpatch("unpack", installer, "-o", patch_dir, *extra)


def folder(path):
    """{name: bytes} of every file in path."""
    out = {}
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            out[name] = f.read()
    return out


def patch_files(path):
    """folder(path) without the digest file."""
    return {name: data for name, data in folder(path).items() if name != "SHA256SUMS"}


def resources(path):
    """{(type, id, language): bytes} of every resource."""
    return {(r.type, r.id, r.lang): r.data for r in read_resources(pefile.PE(path))}


class Pack(unittest.TestCase):
    def out(self, name):
        return os.path.join(ARGS.work, name)

    def assertUnpacked(self, back, patch_dir):
        """back holds patch_dir's patch files byte for byte, and SHA256SUMS
        of them that sha256sum -c takes."""
        self.assertEqual(patch_files(back), patch_files(patch_dir))
        files = patch_files(back)
        with open(os.path.join(back, "SHA256SUMS"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(sorted(lines), sorted(f"{hashlib.sha256(data).hexdigest()}  {name}"
                                               for name, data in files.items()))
        done = subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=back, capture_output=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def assertCarries(self, installer, patch_dir):
        """installer holds the whole inventory, with patch_dir's files as its
        QPATCH resources."""
        emulator = ["--emulator", ARGS.emulator] if ARGS.emulator else []
        check = subprocess.run(["/usr/bin/python3", CHECK, "--qpatch", ARGS.qpatch, *emulator,
                                "--patch-dir", patch_dir, installer],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_packed_installer_keeps_the_stub_and_adds_the_patch(self):
        packed = self.out("packed.exe")
        rc, err = pack(ARGS.patch_dir, packed, ARGS.stub)
        self.assertEqual(rc, 0, err)
        self.assertCarries(packed, ARGS.patch_dir)
        interface = {k: v for k, v in resources(packed).items() if k[0] != QPATCH}
        self.assertEqual(interface, resources(ARGS.stub))
        self.assertTrue(sign_installer.checksum_matches(packed))
        # What the build packed is what a publisher gets from the same stub.
        with open(packed, "rb") as a, open(ARGS.built, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_inspect_reads_the_patch_an_installer_carries(self):
        def inspect(path):
            rc, out, err = qpatch_out("inspect", "--json", path)
            return rc, (json.loads(out) if out.strip() else None), err

        def pack_folder(name, files):
            folder = self.out(name)
            shutil.rmtree(folder, ignore_errors=True)
            shutil.copytree(ARGS.patch_dir, folder)
            for file_name, data in files.items():
                with open(os.path.join(folder, file_name), "wb") as f:
                    f.write(data)
            installer = self.out(name + ".exe")
            # The check would refuse these: an installer that is not whole is the point.
            rc, err = pack(folder, installer, ARGS.stub, "--no-check")
            self.assertEqual(rc, 0, err)
            return folder, installer

        # Whole: the installer reads as its folder does.
        rc, report, err = inspect(ARGS.built)
        self.assertEqual((rc, report["kind"], report["whole"]), (0, "installer", True), err)
        checksum = pefile.PE(ARGS.built, fast_load=True).OPTIONAL_HEADER.CheckSum
        self.assertEqual(report["checksum"], {"state": "matches", "stored": checksum, "computed": checksum})
        self.assertEqual((report["signed"], report["certificate_bytes"]), (False, 0))
        rc, folder_report, err = inspect(ARGS.patch_dir)
        self.assertEqual(rc, 0, err)
        self.assertEqual((folder_report["checksum"], folder_report["signed"]), (None, None))
        for key in ("config", "payloads"):
            self.assertEqual(report[key], folder_report[key])

        # One byte changed anywhere after packing, the records still whole
        # (a byte of the description): the checksum alone tells. Never
        # stamped: nothing to tell by, and the installer does not check.
        with open(ARGS.built, "rb") as f:
            built = f.read()
        description = built.find("升级".encode("utf-8"))
        self.assertGreater(description, 0)
        checksum_at = pefile.PE(ARGS.built, fast_load=True).OPTIONAL_HEADER.get_file_offset() + 64
        for name, at, value, rc_want, state in [
                ("changed", description, built[description] ^ 0x01, 2, "mismatch"),
                ("unstamped", checksum_at, 0, 0, "unstamped")]:
            with self.subTest(name):
                changed = bytearray(built)
                if name == "unstamped":
                    changed[at:at + 4] = bytes(4)
                else:
                    changed[at] = value
                path = self.out(name + ".exe")
                with open(path, "wb") as f:
                    f.write(changed)
                rc, report, err = inspect(path)
                self.assertEqual((rc, report["checksum"]["state"]), (rc_want, state), err)
                self.assertEqual(report["whole"], rc_want == 0)
                self.assertEqual(report["payloads"], folder_report["payloads"])
        rc, text, err = qpatch_out("inspect", self.out("changed.exe"))
        self.assertEqual(rc, 2, err)
        self.assertIn("image checksum: DOES NOT MATCH", text)
        self.assertIn("signed: no", text)

        # A payload cut inside a record: the records before it are counted.
        with open(os.path.join(ARGS.patch_dir, "payload-1601.bin"), "rb") as f:
            payload = f.read()
        _, cut = pack_folder("cut", {"payload-1601.bin": payload[:-1]})
        rc, report, err = inspect(cut)
        self.assertEqual((rc, report["whole"]), (2, False), err)
        self.assertIn("APPLY_CORRUPT", report["payloads"][0]["damage"])
        self.assertEqual(report["payloads"][0]["records"], folder_report["payloads"][0]["records"] - 1)

        # A payload the installer never reaches (after a gap) is a problem.
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import make_variants
        _, gap = pack_folder("gap", {"payload-1602.bin": b"", "payload-1603.bin": b""})
        make_variants.finish("two-and-gap", gap)
        rc, report, err = inspect(gap)
        self.assertEqual(rc, 2, err)
        self.assertEqual([p["id"] for p in report["payloads"]], [1601, 1602])
        self.assertEqual(report["problems"], ['the installer: "QPATCH" 1604: never read by the installer',
                                              "payload-1602.bin: no record: the installer would change nothing "
                                              "and still record the new version"])

        # The stub carries no patch at all; a file that is no executable.
        self.assertEqual(inspect(ARGS.stub)[0], 1)
        self.assertEqual(inspect(os.path.join(ARGS.patch_dir, "config.txt"))[0], 1)

    def fresh(self, name):
        path = self.out(name)
        shutil.rmtree(path, ignore_errors=True)
        return path

    def test_unpack_gives_back_the_patch_folder_byte_for_byte(self):
        # The sample's folder, and one of three payloads (copies will do:
        # pack walks a payload's records but applies none).
        three = self.fresh("three")
        shutil.copytree(ARGS.patch_dir, three)
        for extra in ("payload-1602.bin", "payload-1603.bin"):
            shutil.copy(os.path.join(three, "payload-1601.bin"), os.path.join(three, extra))
        with open(os.path.join(three, "payload-1603.bin"), "ab") as f:
            # 21 bytes more, an empty in-place record: the payloads' lengths
            # differ in parity, so a resource starts on padding.
            f.write(b"\x00" + struct.pack("<H", 1) + "a".encode("utf-16-le") + struct.pack("<QQ", 0, 0))
        for patch_dir in (ARGS.patch_dir, three):
            with self.subTest(patch_dir):
                installer, back = self.out("unpack.exe"), self.fresh("unpacked")
                self.assertEqual(pack(patch_dir, installer, ARGS.stub)[0], 0)
                rc, err = unpack(installer, back)
                self.assertEqual(rc, 0, err)
                self.assertUnpacked(back, patch_dir)

    def test_unpack_keeps_a_folder_with_files_unless_forced(self):
        installer, back = self.out("force.exe"), self.fresh("force")
        self.assertEqual(pack(ARGS.patch_dir, installer, ARGS.stub)[0], 0)
        os.makedirs(back)
        with open(os.path.join(back, "payload-1602.bin"), "wb") as f:
            f.write(b"left from a larger patch")
        rc, err = unpack(installer, back)
        self.assertEqual(rc, 1)
        self.assertIn("--force", err)
        rc, err = unpack(installer, back, "--force")
        self.assertEqual(rc, 0, err)
        self.assertUnpacked(back, ARGS.patch_dir)

    def test_unpack_refuses_an_exe_without_a_patch(self):
        rc, err = unpack(ARGS.stub, self.fresh("from-stub"))
        self.assertEqual(rc, 1)
        self.assertIn("carries no patch", err)
        self.assertFalse(os.path.exists(self.out("from-stub")))

    def test_signed_after_packing_verifies_keeps_its_checksum_and_unpacks(self):
        packed, signed = self.out("to-sign.exe"), self.out("signed.exe")
        self.assertEqual(pack(ARGS.patch_dir, packed, ARGS.stub)[0], 0)
        cert = sign_installer.sign(packed, signed, ARGS.work)
        rc, output = sign_installer.verify(signed, cert)
        self.assertEqual(rc, 0, output)
        self.assertTrue(sign_installer.checksum_matches(signed))
        self.assertEqual(resources(signed), resources(packed))
        rc, text, err = qpatch_out("inspect", signed)
        self.assertEqual(rc, 0, err)
        self.assertIn("image checksum: matches", text)
        self.assertIn("signed: yes", text)
        rc, report, err = qpatch_out("inspect", "--json", signed)
        report = json.loads(report)
        self.assertEqual((report["whole"], report["signed"], report["checksum"]["state"]),
                         (True, True, "matches"))
        self.assertGreater(report["certificate_bytes"], 0)
        back = self.fresh("from-signed")
        rc, err = unpack(signed, back)
        self.assertEqual(rc, 0, err)
        self.assertUnpacked(back, ARGS.patch_dir)
        # A signed stub: the signature would not survive the rewrite.
        rc, err = pack(ARGS.patch_dir, self.out("onto-signed.exe"), signed)
        self.assertEqual(rc, 1)
        self.assertIn("sign the installer after packing", err)
        self.assertFalse(os.path.exists(self.out("onto-signed.exe")))

    def test_build_packs_the_patch_it_built_in_one_step(self):
        patch_dir, installer = self.out("built"), self.out("built.exe")
        shutil.rmtree(patch_dir, ignore_errors=True)
        rc, out, err = qpatch_out("build", os.path.join(ARGS.sample, "game"), os.path.join(ARGS.sample, "expected"),
                                  "-o", patch_dir, "--target", "1.0.1.0", "--description", "built and packed",
                                  "--installer", installer, "--stub", ARGS.stub)
        self.assertEqual(rc, 0, err)
        self.assertCarries(installer, patch_dir)
        self.assertPrintsInstaller(out.replace("\r\n", "\n"), installer)

    def assertPrintsInstaller(self, out, installer):
        """out names installer with its size, and its SHA-256 as sha256sum -c reads it."""
        with open(installer, "rb") as f:
            data = f.read()
        self.assertIn(f"installer: {installer} ({len(data)} bytes)\n", out)
        self.assertIn(f"{hashlib.sha256(data).hexdigest()}  {os.path.basename(installer)}\n", out)

    def test_pack_prints_the_installer_and_its_exit_codes(self):
        installer = self.out("printed.exe")
        rc, out, err = qpatch_out("pack", ARGS.patch_dir, "-o", installer, "--stub", ARGS.stub)
        self.assertEqual(rc, 0, err)
        self.assertPrintsInstaller(out.replace("\r\n", "\n"), installer)
        rc, out, err = qpatch_out("pack", "--help")
        self.assertEqual(rc, 0, err)
        self.assertIn("Exit codes: 0 written; 1 ", out)
        self.assertIn("2 the installer could not install", out)

    def test_pack_refuses_what_the_installer_could_not_install_from(self):
        with open(os.path.join(ARGS.patch_dir, "config.txt"), "rb") as f:
            config = f.read()
        with open(os.path.join(ARGS.patch_dir, "payload-1601.bin"), "rb") as f:
            payload = f.read()
        name = "Data/spoiled.bin".encode("utf-16-le")
        image = struct.pack("<QI", 1000, 512) + struct.pack("<II", 40, 4) + b"\x5d" * 44
        short_block = b"\x01" + struct.pack("<H", len(name) // 2) + name + struct.pack("<Q", len(image)) + image
        cases = [
            # name, files replaced, text in stderr
            ("empty configuration", {"config.txt": b""}, "config.txt: empty"),
            ("byte-order mark", {"config.txt": b"\xef\xbb\xbf" + config}, "byte-order mark"),
            ("UTF-16", {"config.txt": config.decode("utf-8").encode("utf-16")}, "UTF-16"),
            ("no rule", {"config.txt": b"1.0.1.0 1.0.0.0\r\nx\r\n"},
             "the installer would go on over no installed version (over 1.0.0.0 it refuses: the configuration has no rule)"),
            ("exact at the target", {"config.txt": b"1.0.1.0 = 1.0.1.0\r\nx\r\n"}, "over no installed version"),
            ("empty payload", {"payload-1601.bin": b""}, "payload-1601.bin: no record"),
            ("garbage payload", {"payload-1601.bin": b"\x01\xff\xffgarbage"}, "APPLY_CORRUPT"),
            ("payload cut short", {"payload-1601.bin": payload[:-1]}, "APPLY_CORRUPT"),
            ("a block shorter than its properties", {"payload-1601.bin": short_block},
             'record 0 (whole "Data/spoiled.bin") at byte 0: a block of its image is shorter than the '
             "block's properties (block 1)"),
            ("an empty second payload", {"payload-1602.bin": b""}, "payload-1602.bin: no record"),
        ]
        for name, files, message in cases:
            with self.subTest(name):
                folder = self.out("refused")
                shutil.rmtree(folder, ignore_errors=True)
                shutil.copytree(ARGS.patch_dir, folder)
                for file_name, data in files.items():
                    with open(os.path.join(folder, file_name), "wb") as f:
                        f.write(data)
                installer = self.out("refused.exe")
                if os.path.exists(installer):
                    os.remove(installer)
                rc, err = pack(folder, installer, ARGS.stub)
                self.assertEqual(rc, 2, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(installer))
                # --no-check packs it anyway, and still tells why.
                rc, err = pack(folder, installer, ARGS.stub, "--no-check")
                self.assertEqual(rc, 0, err)
                self.assertIn("warning: ", err)
                self.assertIn(message, err)
                self.assertTrue(os.path.exists(installer))

    def test_pack_refuses_an_output_that_would_overwrite_its_inputs(self):
        folder = self.out("inputs")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(ARGS.patch_dir, folder)
        stub = self.out("stub-copy.exe")
        shutil.copy(ARGS.stub, stub)
        before = {n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)}
        os.makedirs(self.out("a-folder"), exist_ok=True)
        cases = [
            # name, OUT, text in stderr
            ("a payload", os.path.join(folder, "payload-1601.bin"), "lies inside the patch folder"),
            ("config.txt", os.path.join(folder, "config.txt"), "lies inside the patch folder"),
            ("a new file in the patch folder", os.path.join(folder, "setup.exe"), "lies inside the patch folder"),
            ("the stub", stub, "is the stub"),
            ("a folder", self.out("a-folder"), "is a folder"),
            ("no name", "", "the installer's name is empty"),
        ]
        for name, out, message in cases:
            with self.subTest(name):
                rc, err = pack(folder, out, stub)
                self.assertEqual(rc, 64, err)
                self.assertIn(message, err)
                self.assertNotIn("Success", err)
        self.assertEqual({n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)}, before)
        with open(stub, "rb") as a, open(ARGS.stub, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_packing_twice_gives_the_same_bytes_and_replaces_old_patches(self):
        first, second, again = self.out("first.exe"), self.out("second.exe"), self.out("again.exe")
        self.assertEqual(pack(ARGS.patch_dir, first, ARGS.stub)[0], 0)
        self.assertEqual(pack(ARGS.patch_dir, second, ARGS.stub)[0], 0)
        # A packed installer as the stub: its patch is replaced, not doubled.
        self.assertEqual(pack(ARGS.patch_dir, again, first)[0], 0)
        with open(first, "rb") as a, open(second, "rb") as b, open(again, "rb") as c:
            data = a.read()
            self.assertEqual(data, b.read())
            self.assertEqual(data, c.read())

    def test_stubs_that_cannot_be_rewritten_are_refused(self):
        with open(ARGS.stub, "rb") as f:
            stub = f.read()
        pe_offset = struct.unpack_from("<I", stub, 0x3C)[0]
        pe32 = bytearray(stub)
        struct.pack_into("<H", pe32, pe_offset + 24, 0x10B)
        no_signature = bytearray(stub)
        no_signature[pe_offset:pe_offset + 4] = b"XX\0\0"
        cases = {
            "truncated header": (stub[:0x100], "header is cut short"),
            "cut inside the sections": (stub[:len(stub) // 2], "cut short"),
            "foreign file": (b"\x7fELF" + bytes(4096), "not a Windows executable"),
            "PE32 instead of PE32+": (bytes(pe32), "PE32+"),
            "no PE signature": (bytes(no_signature), "PE header"),
            "data after the last section": (stub + b"overlay", "after its last section"),
        }
        for name, (data, message) in cases.items():
            with self.subTest(name):
                bad, out = self.out("bad-stub.exe"), self.out("from-bad.exe")
                with open(bad, "wb") as f:
                    f.write(data)
                rc, err = pack(ARGS.patch_dir, out, bad)
                self.assertEqual(rc, 1)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))

    def test_patch_folders_must_be_complete(self):
        gap = self.out("gap")
        shutil.rmtree(gap, ignore_errors=True)
        shutil.copytree(ARGS.patch_dir, gap)
        shutil.copy(os.path.join(gap, "payload-1601.bin"), os.path.join(gap, "payload-1603.bin"))
        rc, err = pack(gap, self.out("gap.exe"), ARGS.stub)
        self.assertEqual(rc, 1)
        self.assertIn("without gaps", err)
        os.remove(os.path.join(gap, "config.txt"))
        rc, err = pack(gap, self.out("gap.exe"), ARGS.stub)
        self.assertEqual(rc, 1)
        self.assertIn("config.txt", err)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    for name in ("--qpatch", "--stub", "--built", "--patch-dir", "--sample", "--work"):
        p.add_argument(name, required=True)
    p.add_argument("--emulator")
    ARGS, rest = p.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
