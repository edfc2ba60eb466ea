#!/usr/bin/python3
"""qpatch.exe release under Wine, with --prove none: the Windows build's
release folder, staged and renamed into place on Windows file semantics,
and --force replacing it. (The proof under Wine is tested with the native
qpatch, tests/tools/release_test.py.)

  release_windows_test.py --emulator WINE_RUN --qpatch QPATCH.exe --stub STUB.exe
                          --old DIR --new DIR --description FILE --work DIR
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys


def z(path):
    return "Z:" + os.path.abspath(path)


def main():
    p = argparse.ArgumentParser()
    for name in ("emulator", "qpatch", "stub", "old", "new", "description", "work"):
        p.add_argument("--" + name, required=True)
    a = p.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    out = os.path.join(a.work, "release")
    name = "Tolmir2-1.0.1.0-update.exe"
    for extra in ([], ["--force"]):
        done = subprocess.run([a.emulator, a.qpatch, "release", z(a.old), z(a.new), "-o", z(out), "--target",
                               "1.0.1.0", "--description-file", z(a.description), "--stub", z(a.stub), "--prove",
                               "none", *extra], capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"qpatch release {extra}: exit {done.returncode}\n{done.stdout}{done.stderr}")
        if "NOT INSTALLED" not in done.stdout:
            sys.exit("the summary does not say that the installer was not installed:\n" + done.stdout)
    if sorted(os.listdir(a.work)) != ["release"]:
        sys.exit(f"left beside the release: {sorted(os.listdir(a.work))}")
    with open(os.path.join(out, "release.json")) as f:
        j = json.load(f)
    with open(os.path.join(out, name), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    if j["installer"]["sha256"] != digest or [o["proof"] for o in j["olds"]] != ["skipped"]:
        sys.exit("release.json does not agree with the release:\n" + json.dumps(j, indent=2))
    if not os.path.isfile(os.path.join(out, "report.html")):
        sys.exit("no report.html in the release")
    with open(os.path.join(out, "SHA256SUMS")) as f:
        if f.read() != f"{digest}  {name}\n":
            sys.exit("SHA256SUMS does not hold the installer's line")
    shutil.rmtree(a.work)


if __name__ == "__main__":
    main()
