#!/usr/bin/python3
"""Runs the built qpatch program on payloads made by scripts/patchfmt.py (an
encoder independent of the C++ code) and checks its files, output and exit
codes.

  cli_test.py --qpatch PROGRAM --scripts SCRIPTS_DIR [--emulator WINE_RUN]

With --emulator the program is a Windows build: it is run through the
emulator, and every path handed to it is a Windows path (Wine shows the
root of the Linux file system as drive Z:).
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from qpatch_runner import configure, native_path, read_tree, run

ARGS = None
patchfmt = None


class Cli(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="qpatch-cli-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def game(self, files=None):
        root = os.path.join(self.dir, "game")
        os.makedirs(root, exist_ok=True)
        for name, data in (files or {}).items():
            self.file(os.path.join("game", name), data)
        return root

    def apply(self, root, *payloads, extra=()):
        return run("apply", *extra, native_path(root), *(native_path(p) for p in payloads))

    def test_sample_game_becomes_the_expected_tree(self):
        subprocess.run([sys.executable, os.path.join(ARGS.scripts, "make-sample-patch"), self.dir],
                       check=True)
        game = os.path.join(self.dir, "game")
        ini = read_tree(game)["Bin/game.ini"]
        rc, out, err = self.apply(game, os.path.join(self.dir, "patch", "payload-1601.bin"))
        self.assertEqual((rc, out, err), (0, "", ""))
        after = read_tree(game)
        self.assertEqual(after.pop("Bin/game.ini"), ini)
        self.assertEqual(after, read_tree(os.path.join(self.dir, "expected")))

    def test_list_shows_every_record(self):
        big = bytes(range(256)) * 2500  # 640,000 bytes: two 512 KiB blocks
        image = patchfmt.block_image(big)
        payload = self.file("p.bin", patchfmt.whole_file_record("Bin/big.dat", big)
                            + patchfmt.in_place_record("Data/数据.pak", 1 << 33, b"xyz")
                            + patchfmt.whole_file_record("empty.dat", b""))
        rc, out, err = run("list", native_path(payload))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out.splitlines(), [
            f"0\twhole\tBin/big.dat\t{len(image)}\tdecoded=640000\tblocks=2",
            f"1\tin-place\tData/数据.pak\t3\toffset={1 << 33}",
            "2\twhole\tempty.dat\t12\tdecoded=0\tblocks=0",
        ])
        rc, out, err = run("list", "--json", native_path(payload))
        self.assertEqual((rc, err), (0, ""))
        p = native_path(payload)
        self.assertEqual([json.loads(line) for line in out.splitlines()], [
            {"payload": p, "index": 0, "kind": "whole", "name": "Bin/big.dat",
             "stored": len(image), "decoded": 640000, "blocks": 2},
            {"payload": p, "index": 1, "kind": "in-place", "name": "Data/数据.pak",
             "stored": 3, "offset": 1 << 33},
            {"payload": p, "index": 2, "kind": "whole", "name": "empty.dat",
             "stored": 12, "decoded": 0, "blocks": 0},
        ])

    def test_list_stops_at_a_malformed_record(self):
        good = patchfmt.in_place_record("a.dat", 1, b"ab")
        cut = patchfmt.whole_file_record("b.dat", b"hello")[:-3]
        payload = self.file("p.bin", good + good + cut)
        for extra in ((), ("--json",)):
            rc, out, err = run("list", *extra, native_path(payload))
            self.assertEqual(rc, 2)
            self.assertEqual(len(out.splitlines()), 2 + len(extra))
            self.assertIn(f'record 2 (whole "b.dat") at byte {2 * len(good)}', err)
            self.assertIn("APPLY_CORRUPT", err)
        # With --json every line of stdout is JSON, the error too.
        rc, out, err = run("list", "--json", native_path(payload))
        error = json.loads(out.splitlines()[-1])
        self.assertEqual((error["payload"], error["code"]), (native_path(payload), 2))
        self.assertIn(f'record 2 (whole "b.dat") at byte {2 * len(good)}', error["error"])
        rc, out, err = run("list", "--json", native_path(os.path.join(self.dir, "missing.bin")))
        self.assertEqual((rc, json.loads(out)["code"]), (1, 1))

    def test_inspect_reads_a_patch_folder(self):
        config = patchfmt.config_text("1.0.1.0", "1.0.0.0", "第一行\r\nline two", "<=")
        good = (patchfmt.whole_file_record("Bin/a.dat", b"abc" * 100)
                + patchfmt.in_place_record("Data/p.pak", 7, b"xy"))
        cut = patchfmt.in_place_record("Data/p.pak", 1, b"abcdef")[:-2]
        cases = [
            # name, files, exit code, payload (id, records) pairs, text in the output
            ("whole", {"config.txt": config, "payload-1601.bin": good},
             0, [(1601, 2)], "whole"),
            ("an empty later payload", {"config.txt": config, "payload-1601.bin": good, "payload-1602.bin": b""},
             2, [(1601, 2), (1602, 0)], "problem: payload-1602.bin: no record"),
            ("a payload cut short", {"config.txt": config, "payload-1601.bin": good + cut},
             2, [(1601, 2)], f'record 2 (in-place "Data/p.pak", offset 1) at byte {len(good)}'),
            ("no configuration", {"payload-1601.bin": good}, 1, None, "config.txt"),
            ("no first payload", {"config.txt": config, "payload-1602.bin": good}, 1, None,
             "payload-1601.bin is missing"),
            ("a gap", {"config.txt": config, "payload-1601.bin": good, "payload-1603.bin": good},
             1, None, "without gaps"),
        ]
        for name, files, code, payloads, message in cases:
            with self.subTest(name):
                folder = os.path.join(self.dir, name)
                patchfmt.write_tree(folder, files)
                rc, out, err = run("inspect", native_path(folder))
                self.assertEqual(rc, code, out + err)
                self.assertIn(message, out + err)
                rc, out, err = run("inspect", "--json", native_path(folder))
                self.assertEqual(rc, code, out + err)
                if payloads is None:
                    # Unreadable: one object, with the error.
                    report = json.loads(out)
                    self.assertEqual(report["code"], 1)
                    self.assertIn(message, report["error"])
                    continue
                report = json.loads(out)
                self.assertEqual([(p["id"], p["records"]) for p in report["payloads"]], payloads)
                self.assertEqual(report["whole"], code == 0)
                self.assertEqual({k: report["config"][k] for k in ("target", "rule", "base", "description")},
                                 {"target": "1.0.1.0", "rule": "at-most", "base": "1.0.0.0",
                                  "description": "第一行\r\nline two\r\n"})
                for part in [report["config"]] + report["payloads"]:
                    self.assertEqual(part["sha256"], hashlib.sha256(files[part["name"]]).hexdigest())
                    self.assertEqual(part["size"], len(files[part["name"]]))

        rc, out, err = run("inspect", native_path(os.path.join(self.dir, "whole")))
        lines = out.splitlines()
        self.assertEqual(lines[1:5], ["config: target 1.0.1.0, rule at-most, base 1.0.0.0",
                                      "description:", "  第一行", "  line two"])
        self.assertIn(f"payload 1601: {len(good)} bytes, 2 records", lines)
        self.assertIn(f"{hashlib.sha256(good).hexdigest()}  payload-1601.bin", lines)
        self.assertEqual(run("inspect")[0], 64)
        self.assertEqual(run("inspect", native_path(os.path.join(self.dir, "missing.exe")))[0], 1)

    def test_payloads_apply_in_order_and_stop_at_the_first_failure(self):
        root = self.game()
        first = self.file("1.bin", patchfmt.whole_file_record("Data/new.pak", b"0123456789"))
        second = self.file("2.bin", patchfmt.in_place_record("Data/new.pak", 8, b"ABCD"))
        rc, out, err = self.apply(root, first, second, extra=("--verbose",))
        self.assertEqual(rc, 0, err)
        self.assertEqual(read_tree(root), {"Data/new.pak": b"01234567ABCD"})
        self.assertIn("1 records applied", err)

        broken = self.file("3.bin", patchfmt.in_place_record("Data/new.pak", 0, b"zz")[:-1])
        fourth = self.file("4.bin", patchfmt.whole_file_record("later.dat", b"x"))
        rc, out, err = self.apply(root, first, broken, fourth)
        self.assertEqual(rc, 2)
        self.assertEqual(read_tree(root), {"Data/new.pak": b"0123456789"})
        self.assertIn(native_path(broken), err)
        self.assertIn('record 0 (in-place "Data/new.pak", offset 0) at byte 0', err)

    # -j sets the threads that decode whole files ahead of the writes; any
    # number of them leaves the same files, and a block that does not decode
    # stops the apply at the same record with the same code.
    def test_every_thread_count_leaves_the_same_tree(self):
        data = bytes(range(256)) * 300
        good = patchfmt.whole_file_record("Data/a.dat", data, block_size=4096)
        # The last block's table entry claims one byte more than the image
        # holds: the pieces before it are written, then the apply stops.
        damaged = bytearray(patchfmt.whole_file_record("Data/b.dat", data, block_size=4096))
        last = 1 + 2 + 2 * len("Data/b.dat") + 8 + 12 + 4 * (len(data) // 4096)
        damaged[last:last + 4] = (int.from_bytes(damaged[last:last + 4], "little") + 1).to_bytes(4, "little")
        blob = good + patchfmt.in_place_record("Data/a.dat", 5, b"xyz") + bytes(damaged)
        payload = self.file("j.bin", blob)
        seen = []
        for jobs in ("1", "2", "8"):
            with self.subTest(jobs=jobs):
                root = os.path.join(self.dir, "game-j" + jobs)
                os.makedirs(root)
                rc, out, err = self.apply(root, payload, extra=("-j", jobs))
                self.assertEqual(rc, 2, err)
                self.assertIn('record 2 (whole "Data/b.dat")', err)
                seen.append(read_tree(root))
        self.assertEqual(seen[0]["Data/a.dat"], data[:5] + b"xyz" + data[8:])
        self.assertEqual(seen[0]["Data/b.dat"], data[:len(data) // 4096 * 4096])
        self.assertEqual(seen[1], seen[0])
        self.assertEqual(seen[2], seen[0])
        self.assertEqual(run("apply", "-j", "0", native_path(self.game()), native_path(payload))[0], 64)

    # A file far smaller than its block size costs what it holds: the apply
    # stays far below the claimed 1 GiB block, with decoders or not. The
    # peak is the child's own resident set, as the kernel counts it, beyond
    # what the same program holds to print its help (its code and tables;
    # a sanitizer build's runtime alone comes to some 60 MiB).
    def test_a_small_file_in_huge_blocks_applies_in_little_memory(self):
        if ARGS.emulator:
            self.skipTest("the resident set of the program itself, natively")

        def peak_kib(args):
            child = subprocess.Popen([ARGS.qpatch, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = os.waitstatus_to_exitcode(status)
            return child.returncode, usage.ru_maxrss  # Linux counts KiB

        rc, footprint = peak_kib(["--help"])
        self.assertEqual(rc, 0)
        data = bytes(range(100))
        payload = self.file("huge-blocks.bin",
                            patchfmt.whole_file_record("small.dat", data, block_size=1 << 30))
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                root = os.path.join(self.dir, "game-" + jobs)
                os.makedirs(root)
                rc, peak = peak_kib(["apply", "-j", jobs, root, payload])
                self.assertEqual(rc, 0)
                self.assertEqual(read_tree(root), {"small.dat": data})
                self.assertLess(peak - footprint, 64 * 1024, "peak resident KiB beyond the program's own")

    def test_failures_give_their_exit_code_and_name_the_record(self):
        prefix = patchfmt.whole_file_record("ok.dat", b"fine")
        cases = [
            ("unsafe name", patchfmt.whole_file_record("../outside.dat", b"x"), 2,
             'record 1 (whole "../outside.dat")', "leaves the game folder"),
            ("bad image", b"\x01" + patchfmt._name("bad.dat") + (5).to_bytes(8, "little") + b"12345",
             2, 'record 1 (whole "bad.dat")', "cannot be read"),
            ("folder in the way", patchfmt.whole_file_record("folder", b"x"), 3,
             'record 1 (whole "folder")', "cannot be created"),
        ]
        for name, record, code, where, what in cases:
            with self.subTest(name):
                root = self.game()
                os.makedirs(os.path.join(root, "folder"), exist_ok=True)
                payload = self.file("p.bin", prefix + record)
                rc, out, err = self.apply(root, payload)
                self.assertEqual(rc, code, err)
                self.assertIn(f"{where} at byte {len(prefix)}", err)
                self.assertIn(what, err)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "outside.dat")))

    # What the installer refuses before its first write is refused here the
    # same way: exit code, the box it would show, the record and the file,
    # and the game folder left byte for byte as it was (the whole-file
    # record ahead of the fault is not written either).
    def test_what_the_installer_refuses_before_writing_is_refused_untouched(self):
        prefix = patchfmt.whole_file_record("ok.dat", b"fine" * 1000)
        cases = [
            ("in place past the end", patchfmt.in_place_record("Data/a.pak", 9000, b"xyz"), 6,
             "IDS_NEED_BASE_VERSION", 'record 1 (in-place "Data/a.pak", offset 9000)', "past the end of Data/a.pak (8000 bytes)"),
            ("in-place target missing", patchfmt.in_place_record("Data/missing.pak", 77, b"x"), 3,
             "IDS_FOLDER_NOT_WRITABLE", 'record 1 (in-place "Data/missing.pak", offset 77)',
             "changes Data/missing.pak, which is not there"),
            ("read-only target", patchfmt.in_place_record("Data/a.pak", 10, b"xyz"), 3,
             "IDS_FOLDER_NOT_WRITABLE", "Data/a.pak cannot be opened for writing", ""),
            ("read-only game.ini", patchfmt.in_place_record("Data/a.pak", 10, b"xyz"), 3,
             "IDS_FOLDER_NOT_WRITABLE", "Bin/game.ini cannot be opened for writing", ""),
        ]
        for name, record, code, box, where, what in cases:
            with self.subTest(name):
                root = self.game({"Data/a.pak": b"a" * 8000, "Bin/game.ini": b"[Game]\r\nVERSION=1.0.0.0\r\n"})
                if name.startswith("read-only"):
                    locked = os.path.join(root, "Data/a.pak" if "target" in name else "Bin/game.ini")
                    os.chmod(locked, 0o444)
                    try:
                        os.close(os.open(locked, os.O_WRONLY))
                        os.chmod(locked, 0o644)
                        shutil.rmtree(root)
                        continue  # the system lets this user write a read-only file (root)
                    except PermissionError:
                        pass
                before = read_tree(root)
                payload = self.file("p.bin", prefix + record)
                rc, out, err = self.apply(root, payload)
                for folder, _, names in os.walk(root):
                    for n in names:
                        os.chmod(os.path.join(folder, n), 0o644)
                self.assertEqual(rc, code, err)
                self.assertIn("the installer would refuse before its first write", err)
                self.assertIn(native_path(root), err)
                self.assertIn(box, err)
                self.assertIn(where, err)
                self.assertIn(what, err)
                self.assertEqual(read_tree(root), before)
                shutil.rmtree(root)

    # A payload inside the game root that its own records would write: in
    # place (the bytes being applied would change under the applier) or
    # whole (the file would be cut to 0 bytes while it is read). Reached by
    # its own name, through a hard link and through a folder link.
    def test_a_record_that_targets_a_payload_is_refused_before_anything_is_touched(self):
        cases = [("own name", "p.bin"), ("hard link", "Data/link.bin")]
        if not ARGS.emulator:
            cases.append(("folder link", "here/p.bin"))
        for i, (name, target) in enumerate(cases):
            with self.subTest(name):
                root = os.path.join(self.dir, f"game{i}")
                self.file(f"game{i}/a.pak", b"a" * 100)
                blob = (patchfmt.in_place_record("a.pak", 0, b"changed")
                        + patchfmt.in_place_record(target, 0, b"\0" * 8)
                        + patchfmt.whole_file_record(target, b"new contents"))
                payload = self.file(f"game{i}/p.bin", blob)
                if name == "hard link":
                    os.makedirs(os.path.join(root, "Data"))
                    os.link(payload, os.path.join(root, target))
                if name == "folder link":
                    os.symlink(".", os.path.join(root, "here"))
                before = read_tree(root)
                rc, out, err = self.apply(root, payload)
                self.assertEqual(rc, 3, err)
                self.assertIn(f'record 1 (in-place "{target}", offset 0) at byte', err)
                self.assertIn("is a payload being applied", err)
                self.assertEqual(read_tree(root), before)

    # The payload maps itself while its second record rewrites it whole: as
    # typed in the game folder, "qpatch apply . p.bin" ended in SIGBUS and
    # left p.bin at 0 bytes. Refused now, with both files as they were.
    def test_a_payload_that_rewrites_itself_as_typed_in_the_game_folder(self):
        root = self.game({"a.pak": b"a" * 100})
        blob = (patchfmt.in_place_record("a.pak", 0, b"changed")
                + patchfmt.whole_file_record("p.bin", bytes(range(256)) * 64))
        self.file("game/p.bin", blob)
        rc, out, err = run("apply", ".", "p.bin", cwd=root)
        self.assertNotIn(rc, (-signal.SIGBUS, 128 + signal.SIGBUS), err)
        self.assertEqual((rc, out), (3, ""), err)
        self.assertIn('record 1 (whole "p.bin"', err)
        self.assertIn("is a payload being applied, p.bin", err)
        self.assertEqual(read_tree(root), {"a.pak": b"a" * 100, "p.bin": blob})

    def test_unreadable_payloads_exit_1_before_anything_is_applied(self):
        root = self.game()
        good = self.file("good.bin", patchfmt.whole_file_record("a.dat", b"a"))
        huge = os.path.join(self.dir, "huge.bin")
        with open(huge, "wb") as f:
            f.truncate(1 << 32)  # sparse: 4 GiB, one byte too many
        # What a publisher may give by mistake is named as what it is.
        installer = self.file("update.exe", b"MZ\x90\x00" + bytes(60) + b"PE\x00\x00" + bytes(200))
        config = self.file("config.txt", patchfmt.config_text("1.0.1.0", "1.0.0.0", "d"))
        for bad, message in ((os.path.join(self.dir, "missing.bin"), "cannot open"),
                             (huge, "4 GiB - 1"),
                             (installer, "cannot be read as a payload: an executable image"),
                             (config, "cannot be read as a payload: a patch configuration (config.txt)")):
            rc, out, err = self.apply(root, good, bad)
            self.assertEqual(rc, 1)
            self.assertIn(native_path(bad), err)
            self.assertIn(message, err)
            self.assertEqual(read_tree(root), {})
            if bad != huge:
                rc, out, err = run("list", native_path(bad))
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
        rc, out, err = run("list", native_path(huge))
        self.assertEqual(rc, 1)
        # unpack takes an installer's file, and says so when given a folder.
        rc, out, err = run("unpack", native_path(self.dir), "-o", native_path(os.path.join(self.dir, "out")))
        self.assertEqual(rc, 1)
        self.assertIn("is a folder", err)

    def test_apply_json_lines(self):
        root = self.game()
        first = self.file("1.bin", patchfmt.whole_file_record("a.dat", b"a")
                          + patchfmt.whole_file_record("b.dat", b"b"))
        broken = self.file("2.bin", patchfmt.in_place_record("a.dat", 0, b"zz")[:-1])
        rc, out, err = self.apply(root, first, extra=("--json",))
        self.assertEqual(rc, 0, err)
        self.assertEqual([json.loads(line) for line in out.splitlines()], [
            {"event": "applied", "payload": native_path(first), "records": 2},
            {"event": "done", "code": 0}])
        rc, out, err = self.apply(root, first, broken, extra=("--json",))
        self.assertEqual(rc, 2)
        events = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([e["event"] for e in events], ["applied", "error"])
        self.assertEqual((events[1]["payload"], events[1]["result"], events[1]["code"]),
                         (native_path(broken), "APPLY_CORRUPT", 2))
        self.assertIn('record 0 (in-place "a.dat", offset 0) at byte 0', events[1]["message"])

    def test_usage_errors_exit_64_and_say_what_is_wrong(self):
        cases = [
            # arguments, text in stderr
            ((), "subcommand is required"),
            (("apply",), "GAME_ROOT"),
            (("apply", "root-only"), "PAYLOAD"),
            (("list",), "PAYLOAD"),
            (("frobnicate",), "unknown command frobnicate (the commands are apply, list, build"),
            (("--bogus",), "unknown option --bogus"),
            (("list", "--bogus", "x.bin"), "unknown option --bogus for list"),
            # Required arguments are missing too: the unknown option is what is wrong.
            (("build", "--bogus"), "unknown option --bogus for build"),
            (("verify", "--jsn", "o", "n", "p"), "unknown option --jsn for verify"),
            (("apply", "-x", "root", "p.bin"), "unknown option -x for apply"),
        ]
        for args, text in cases:
            with self.subTest(args):
                rc, out, err = run(*args)
                self.assertEqual(rc, 64, err)
                self.assertIn(text, err)
        rc, out, err = run("--version")
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(out, r"^qpatch \d+\.\d+")
        rc, out, err = run("--help")
        self.assertEqual(rc, 0)
        self.assertIn("apply", out)
        self.assertIn("list", out)

    def test_names_beyond_ascii_in_arguments(self):
        root = os.path.join(self.dir, "游戏 ü")
        os.makedirs(root)
        payload = self.file("补丁.bin", patchfmt.whole_file_record("说明/文件.txt", "内容".encode()))
        rc, out, err = self.apply(root, payload)
        self.assertEqual(rc, 0, err)
        self.assertEqual(read_tree(root), {"说明/文件.txt": "内容".encode()})

    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_a_full_disk_exits_4(self):
        payload = self.file("p.bin", patchfmt.in_place_record("full", 0, b"x" * 5000))
        rc, out, err = self.apply("/dev/", payload)
        self.assertEqual(rc, 4, err)
        self.assertIn('record 0 (in-place "full", offset 0) at byte 0: a write', err)

    # The target is a FIFO, so the program cannot write more than the pipe
    # holds before this test reads: Ctrl-C arrives mid-record for certain.
    @unittest.skipIf(os.name != "posix", "POSIX signals")
    def test_ctrl_c_cancels_after_the_current_write_and_exits_5(self):
        if ARGS.emulator:
            self.skipTest("SIGINT does not reach a Windows console program under Wine")
        root = self.game()
        os.mkfifo(os.path.join(root, "pipe"))
        data = bytes(range(256)) * 4096  # 1 MiB
        payload = self.file("p.bin", patchfmt.whole_file_record("pipe", data)
                            + patchfmt.whole_file_record("after.dat", b"x"))
        process = subprocess.Popen([ARGS.qpatch, "apply", root, payload],
                                   stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(os.path.join(root, "pipe"), "rb") as pipe:
            first = pipe.read(4096)
            process.send_signal(signal.SIGINT)
            rest = pipe.read()
        err = process.communicate(timeout=60)[1].decode()
        self.assertEqual(process.returncode, 5, err)
        self.assertEqual(first + rest, data[:len(first) + len(rest)])
        self.assertLess(len(first) + len(rest), len(data))
        self.assertEqual(len(rest) % 4096, 0)
        self.assertIn('record 0 (whole "pipe") at byte 0: cancelled (APPLY_CANCELLED)', err)
        self.assertFalse(os.path.exists(os.path.join(root, "after.dat")))


def main():
    global ARGS, patchfmt
    parser = argparse.ArgumentParser()
    parser.add_argument("--qpatch", required=True)
    parser.add_argument("--scripts", required=True)
    parser.add_argument("--emulator")
    ARGS, rest = parser.parse_known_args()
    configure(ARGS.qpatch, ARGS.emulator)
    sys.path.insert(0, ARGS.scripts)
    import patchfmt as module
    patchfmt = module
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
