#!/usr/bin/python3
"""qpatch release end to end: the native qpatch with the Windows build's
stub and UI driver, the proof under Wine with an Xvfb of its own, on the
demo's trees and a second old tree derived from them.

  release_test.py --qpatch PROGRAM --windows-build DIR --cache DIR [unittest args]

--windows-build is the windows preset's build folder (the stub, the driver
and the test's driver double); without them every test is skipped (exit
77). --cache is the cache folder the Wine prefix is kept in, shared by the
runs of one build folder.
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
import zlib

ARGS = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARGET = "1.0.1.0"
NAME = f"Tolmir2-{TARGET}-update.exe"
STEPS = ["build", "verify", "pack", "sign", "check", "prove", "write"]
MARKER = "QPATCH_RELEASE_TEST"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read_png(path):
    """(width, height) of a PNG whose chunks' CRCs hold and whose image
    data inflates to exactly its rows; raises otherwise."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    at, chunks = 8, []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC in {kind}"
        chunks.append((kind, body))
        at += 12 + length
    assert [k for k, _ in chunks][0] == b"IHDR" and chunks[-1][0] == b"IEND"
    width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    assert (depth, colour) == (8, 2), "not 8-bit RGB"
    pixels = zlib.decompress(b"".join(b for k, b in chunks if k == b"IDAT"))
    assert len(pixels) == height * (1 + 3 * width), "image data of the wrong size"
    return width, height


def marked_processes(marker):
    """Processes whose environment carries this run's marker: everything a
    release started inherits it."""
    found = []
    needle = f"{MARKER}={marker}".encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    with open(f"/proc/{pid}/cmdline", "rb") as c:
                        found.append((int(pid), c.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            continue
    return found


class Fixture:
    """The trees, the certificate and the environment, made once."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="qpatch-release-test-")
        trees = os.path.join(self.work, "trees")
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make-demo-trees"), trees], check=True,
                       stdout=subprocess.DEVNULL)
        self.old1 = os.path.join(trees, "1.0.0.0")
        self.new = os.path.join(trees, TARGET)
        self.description = os.path.join(trees, "description.txt")
        # A second installed version: 1.0.0.5, whose game exe differs.
        self.old2 = os.path.join(self.work, "1.0.0.5")
        shutil.copytree(self.old1, self.old2)
        ini = os.path.join(self.old2, "Bin", "game.ini")
        with open(ini, "rb") as f:
            text = f.read()
        with open(ini, "wb") as f:
            f.write(text.replace(b"VERSION=1.0.0.0", b"VERSION=1.0.0.5"))
        with open(os.path.join(self.old2, "Bin", "Tolmir2.exe"), "ab") as f:
            f.write(b"1.0.0.5 build")
        self.make_certificates()
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)  # the proof starts an Xvfb of its own
        self.env["XDG_CACHE_HOME"] = ARGS.cache

    def make_certificates(self):
        """A CA and a code-signing certificate it issued, whose key has a
        password kept in a file."""
        d = os.path.join(self.work, "signing")
        os.makedirs(d)
        self.ca, ca_key = os.path.join(d, "ca.pem"), os.path.join(d, "ca-key.pem")
        self.cert, self.key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        self.pass_file = os.path.join(d, "pass.txt")
        with open(self.pass_file, "w") as f:
            f.write("tolmir secret\n")
        ext = os.path.join(d, "ext.cnf")
        with open(ext, "w") as f:
            f.write("extendedKeyUsage=codeSigning\nbasicConstraints=CA:FALSE\n")
        steps = [
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
             "/CN=Tolmir Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca_key, "-out", self.ca],
            ["openssl", "genrsa", "-aes256", "-passout", f"file:{self.pass_file}", "-out", self.key, "2048"],
            ["openssl", "req", "-new", "-key", self.key, "-passin", f"file:{self.pass_file}", "-subj",
             "/CN=Tolmir 2 Test Publisher", "-out", os.path.join(d, "cert.csr")],
            ["openssl", "x509", "-req", "-in", os.path.join(d, "cert.csr"), "-CA", self.ca, "-CAkey", ca_key,
             "-CAcreateserial", "-days", "30", "-extfile", ext, "-out", self.cert],
        ]
        for step in steps:
            subprocess.run(step, check=True, capture_output=True)

    def args(self, out, *extra, olds=None, driver=None):
        olds = olds or [self.old1, self.old2]
        w = ARGS.windows_build
        return [ARGS.qpatch, "release", *olds, self.new, "-o", out, "--target", TARGET, "--description-file",
                self.description, "--stub", os.path.join(w, "installer", "qpatch-stub.exe"), "--driver",
                driver or os.path.join(w, "installer", "qpatch-uidriver.exe"), "-j", "4", *extra]

    def run(self, out, *extra, **kw):
        marker = uuid.uuid4().hex
        env = dict(self.env, **{MARKER: marker})
        done = subprocess.run(self.args(out, *extra, **kw), env=env, capture_output=True, text=True)
        return done, marker


FIXTURE = None


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global FIXTURE
        if FIXTURE is None:
            FIXTURE = Fixture()
        cls.f = FIXTURE

    def scratch(self):
        d = tempfile.mkdtemp(dir=self.f.work, prefix="case-")
        return d

    def assertNothingBeside(self, folder, *allowed):
        """Nothing but the allowed names in folder: no staging, work or lock
        files of a release."""
        self.assertEqual(sorted(os.listdir(folder)), sorted(allowed))

    def assertNoProcessesLeft(self, marker):
        self.assertEqual(marked_processes(marker), [])

    def test_signed_release_proven_on_two_olds(self):
        d = self.scratch()
        out = os.path.join(d, "release")
        done, marker = self.f.run(out, "--sign-cert", self.f.cert, "--sign-key", self.f.key, "--sign-pass-file",
                                  self.f.pass_file, "--sign-ca", self.f.ca, "--json")
        self.assertEqual(done.returncode, 0, done.stderr + done.stdout)
        events = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual([e["step"] for e in events if e["event"] == "step"], STEPS)
        self.assertEqual([e["step"] for e in events if e["event"] == "done"], STEPS)
        self.assertNothingBeside(d, "release")
        self.assertNoProcessesLeft(marker)

        files = []
        for base, _, names in os.walk(out):
            files += [os.path.relpath(os.path.join(base, n), out) for n in names]
        shots = [f"proof/{v}/{s}.png" for v in ("1.0.0.0", "1.0.0.5") for s in ("dialog", "result")]
        self.assertEqual(sorted(files), sorted(["patch/config.txt", "patch/payload-1601.bin", "patch/SHA256SUMS",
                                                NAME, "SHA256SUMS", "release.json", "report.html", *shots]))
        for shot in shots:
            width, height = read_png(os.path.join(out, shot))
            self.assertGreater(width * height, 0, shot)

        exe = os.path.join(out, NAME)
        with open(os.path.join(out, "SHA256SUMS")) as f:
            self.assertEqual(f.read(), f"{sha256(exe)}  {NAME}\n")
        subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=os.path.join(out, "patch"), check=True)
        with open(os.path.join(out, "release.json"), "rb") as f:
            raw = f.read()
        self.assertNotIn(d.encode(), raw)
        self.assertNotIn(self.f.work.encode(), raw)
        j = json.loads(raw)
        self.assertEqual(list(j)[:6], ["schema", "qpatch", "target", "rule", "base", "level"])
        self.assertEqual((j["schema"], j["target"], j["rule"], j["base"]), (1, TARGET, "at-most", "1.0.0.5"))
        self.assertEqual(j["installer"], {"file": NAME, "size": os.path.getsize(exe), "sha256": sha256(exe),
                                          "signed": True})
        self.assertEqual([p["file"] for p in j["payloads"]], ["patch/payload-1601.bin"])
        for p in j["payloads"]:
            path = os.path.join(out, p["file"])
            self.assertEqual((p["size"], p["sha256"]), (os.path.getsize(path), sha256(path)))
            self.assertGreater(p["records"], 0)
        self.assertEqual([(o["version"], o["verify"], o["proof"]) for o in j["olds"]],
                         [("1.0.0.0", "identical", "installed"), ("1.0.0.5", "identical", "installed")])
        for o in j["olds"]:
            self.assertGreater(o["bytesWritten"], 0)
            self.assertGreater(o["freeSpaceNeeded"], 0)

        # The signature, by osslsigncode against the CA; the shipped file
        # installs NEW on both OLD by qpatch verify.
        check = subprocess.run(["osslsigncode", "verify", "-CAfile", self.f.ca, "-in", exe], capture_output=True,
                               text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        verify = subprocess.run([ARGS.qpatch, "verify", self.f.old1, self.f.old2, self.f.new, exe],
                                capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

    def test_failed_proof_exits_nonzero_and_leaves_no_release(self):
        d = self.scratch()
        out = os.path.join(d, "release")
        double = os.path.join(ARGS.windows_build, "tests", "e2e", "driver_double.exe")
        done, marker = self.f.run(out, olds=[self.f.old1], driver=double)
        self.assertEqual(done.returncode, 5, done.stderr + done.stdout)
        self.assertFalse(os.path.exists(out))
        kept = os.path.join(d, "release.proof-failed")
        self.assertNothingBeside(d, "release.proof-failed")
        self.assertIn("not its success text", done.stderr)
        self.assertIn(os.path.join(kept, "1.0.0.0", "game"), done.stderr)
        self.assertIn('"event":"box"', done.stdout)  # the driver's events are printed
        self.assertTrue(os.path.isfile(os.path.join(kept, "1.0.0.0", "game", "Bin", "game.ini")))
        self.assertTrue(os.path.isfile(os.path.join(kept, "1.0.0.0", "driver.jsonl")))
        self.assertNoProcessesLeft(marker)

    def test_unsigned_releases_are_byte_identical(self):
        d = self.scratch()
        outs = [os.path.join(d, "a"), os.path.join(d, "b")]
        for out in outs:
            done, _ = self.f.run(out, "--prove", "none")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("NOT INSTALLED", done.stdout)
        for name in (NAME, "release.json", "SHA256SUMS"):
            with open(os.path.join(outs[0], name), "rb") as a, open(os.path.join(outs[1], name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        with open(os.path.join(outs[0], "release.json")) as f:
            j = json.load(f)
        self.assertEqual([o["proof"] for o in j["olds"]], ["skipped", "skipped"])
        self.assertFalse(j["installer"]["signed"])
        self.assertFalse(os.path.exists(os.path.join(outs[0], "proof")))

    def test_existing_release_is_kept_until_a_new_one_is_complete(self):
        d = self.scratch()
        out = os.path.join(d, "release")
        done, _ = self.f.run(out, "--prove", "none", olds=[self.f.old1])
        self.assertEqual(done.returncode, 0, done.stderr)
        before = sha256(os.path.join(out, "release.json"))
        done, _ = self.f.run(out, "--prove", "none", olds=[self.f.old1])
        self.assertEqual(done.returncode, 7, done.stderr)
        self.assertIn("--force", done.stderr)
        double = os.path.join(ARGS.windows_build, "tests", "e2e", "driver_double.exe")
        done, _ = self.f.run(out, "--force", olds=[self.f.old1], driver=double)
        self.assertEqual(done.returncode, 5, done.stderr)
        self.assertEqual(sha256(os.path.join(out, "release.json")), before)
        shutil.rmtree(os.path.join(d, "release.proof-failed"))
        done, _ = self.f.run(out, "--force", olds=[self.f.old1])
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "release.json")) as f:
            self.assertEqual(json.load(f)["olds"][0]["proof"], "installed")
        self.assertNothingBeside(d, "release")

    def test_lock_turns_away_a_second_release_and_a_stale_one_is_taken_over(self):
        d = self.scratch()
        lock = os.path.join(d, "release.lock")
        # A live owner (this test), then one that no longer runs.
        for owner, code in ((os.getpid(), 7), (2 ** 22 + 12345, 0)):
            with self.subTest(owner=owner):
                with open(lock, "w") as f:
                    f.write(f"{owner}\n")
                done, _ = self.f.run(os.path.join(d, "release"), "--prove", "none", "--force",
                                     olds=[self.f.old1])
                self.assertEqual(done.returncode, code, done.stderr)
                if code:
                    self.assertIn(f"process {owner}", done.stderr)
                    os.remove(lock)
        self.assertNothingBeside(d, "release")

    def test_missing_xvfb_says_what_to_install(self):
        d = self.scratch()
        env = dict(self.f.env, PATH="/nonexistent")
        done = subprocess.run(self.f.args(os.path.join(d, "release")), env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 6, done.stderr)
        self.assertIn("xvfb", done.stderr)
        self.assertIn("--prove none", done.stderr)
        self.assertNothingBeside(d)

    def interrupt_when(self, ready):
        """Starts a release, sends SIGINT once ready(event, marker) holds
        for an event or a look at the processes, and checks that nothing is
        left behind."""
        d = self.scratch()
        out = os.path.join(d, "release")
        marker = uuid.uuid4().hex
        env = dict(self.f.env, **{MARKER: marker})
        with subprocess.Popen(self.f.args(out, "--json"), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) as proc:
            try:
                for line in proc.stdout:
                    if ready(json.loads(line), marker):
                        break
                else:
                    self.fail("the release ended before the step: " + proc.stderr.read())
                proc.send_signal(signal.SIGINT)
                proc.stdout.read()
                code = proc.wait(timeout=120)
                errors = proc.stderr.read()
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        self.assertEqual(code, 8, errors)
        self.assertNothingBeside(d)
        self.assertNoProcessesLeft(marker)

    def test_interrupt_during_build_leaves_nothing(self):
        self.interrupt_when(lambda e, _: e["event"] == "progress" and e["step"] == "build")

    def test_interrupt_during_proof_leaves_nothing(self):
        def driver_running(event, marker):
            if not (event["event"] == "step" and event["step"] == "prove"):
                return False
            for _ in range(2000):
                if any("qpatch-uidriver" in cmd for _, cmd in marked_processes(marker)):
                    return True
                time.sleep(0.01)
            return False
        self.interrupt_when(driver_running)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--qpatch", required=True)
    p.add_argument("--windows-build", required=True)
    p.add_argument("--cache", required=True)
    ARGS, rest = p.parse_known_args()
    needed = [os.path.join(ARGS.windows_build, "installer", "qpatch-stub.exe"),
              os.path.join(ARGS.windows_build, "installer", "qpatch-uidriver.exe"),
              os.path.join(ARGS.windows_build, "tests", "e2e", "driver_double.exe")]
    missing = [n for n in needed if not os.path.exists(n)]
    if missing:
        print("skipped: the windows preset's build is needed first: " + ", ".join(missing))
        sys.exit(77)
    os.makedirs(ARGS.cache, exist_ok=True)
    try:
        unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
    finally:
        if FIXTURE is not None:
            shutil.rmtree(FIXTURE.work, ignore_errors=True)


if __name__ == "__main__":
    main()
