#!/usr/bin/python3
"""The patch report page as a browser shows it: qpatch report and build
--report write pages that headless Chromium opens, and the DOM is read back
against qpatch inspect --json (rows, bytes, runs, summary), the page makes
no network request (no external URL in it, none in Chromium's net log),
and damaged patches show their problems with inspect's exit codes.

  report_page_test.py --qpatch PROGRAM --scripts DIR --bench-apply PROGRAM
                      --out DIR [--emulator WINE_RUN] [--stub STUB.exe]

--out is a folder under the build folder: the pages, Chromium's profiles and
the screenshots stay there.
"""
import argparse
import hashlib
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

from qpatch_runner import configure, native_path, run

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))


class Dom(html.parser.HTMLParser):
    """The parts of a page the tests read: the summary's attributes, the
    rows of table#files, each svg.runs with its rects, the problem and
    warning lines, and every URL-bearing attribute."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.summary = None
        self.rows = []
        self.strips = {}
        self.lines = []  # (class, text) of li.problem and li.warning
        self.hints = []
        self.trees = []  # tr of #old-trees with data-version
        self.urls = []
        self._table = self._tbody = False
        self._strip = None
        self._li = None
        self._hint = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for key in ("src", "href", "xlink:href", "action", "data", "poster"):
            if key in a:
                self.urls.append(a[key])
        if tag == "section" and a.get("id") == "summary":
            self.summary = a
        elif tag == "table" and a.get("id") == "files":
            self._table = True
        elif tag == "tbody" and self._table:
            self._tbody = True
        elif tag == "tr" and self._tbody:
            self.rows.append(a)
        elif tag == "td" and self._tbody and "data-other-bytes" in a:
            self.rows[-1]["other-bytes"] = int(a["data-other-bytes"])
        elif tag == "tr" and "data-version" in a:
            self.trees.append(a)
        elif tag == "svg" and "runs" in a.get("class", "").split():
            self._strip = a["data-name"]
            self.strips[self._strip] = []
        elif tag == "rect" and self._strip is not None:
            self.strips[self._strip].append((int(a["data-offset"]), int(a["data-length"])))
        elif tag == "li" and a.get("class") in ("problem", "warning"):
            self._li = [a["class"], ""]
        elif tag == "p" and a.get("class") == "hint":
            self._hint = ""

    def handle_endtag(self, tag):
        if tag == "table":
            self._table = self._tbody = False
        elif tag == "svg":
            self._strip = None
        elif tag == "li" and self._li is not None:
            self.lines.append(tuple(self._li))
            self._li = None
        elif tag == "p" and self._hint is not None:
            self.hints.append(self._hint)
            self._hint = None

    def handle_data(self, data):
        if self._li is not None:
            self._li[1] += data
        if self._hint is not None:
            self._hint += data


def chromium(page, name, *extra):
    """Opens page in headless Chromium with a fresh profile under --out;
    returns the DOM after its script ran and the page's own requests to
    anything but file: from the net log (the browser's own background
    requests carry no file:// isolation key, the page's do)."""
    profile = os.path.join(ARGS.out, "chromium-" + name)
    shutil.rmtree(profile, ignore_errors=True)
    netlog = os.path.join(ARGS.out, name + "-netlog.json")
    command = ["chromium", "--headless", "--disable-gpu", "--user-data-dir=" + profile,
               "--no-first-run", "--disable-background-networking", "--disable-component-update",
               "--host-resolver-rules=MAP * ~NOTFOUND", "--log-net-log=" + netlog,
               "--net-log-capture-mode=Everything", "--virtual-time-budget=5000", *extra]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    done = subprocess.run(command + ["--dump-dom", "file://" + os.path.abspath(page)],
                          capture_output=True, timeout=300, check=True)
    shutil.rmtree(profile, ignore_errors=True)
    with open(netlog, encoding="utf-8") as f:
        log = json.load(f)
    types = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    requests = []
    for event in log["events"]:
        params = event.get("params", {})
        if types.get(event["type"]) != "URL_REQUEST_START_JOB" or "url" not in params:
            continue
        if params.get("network_isolation_key", "").startswith("file://") and \
                not params["url"].startswith("file:"):
            requests.append(params["url"])
    return done.stdout.decode("utf-8"), requests


def screenshot(page, name):
    path = os.path.join(ARGS.out, name + ".png")
    profile = os.path.join(ARGS.out, "chromium-shot-" + name)
    shutil.rmtree(profile, ignore_errors=True)
    command = ["chromium", "--headless", "--disable-gpu", "--user-data-dir=" + profile, "--no-first-run",
               "--disable-background-networking", "--hide-scrollbars", "--window-size=1200,1800",
               "--screenshot=" + path, "file://" + os.path.abspath(page)]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    subprocess.run(command, capture_output=True, timeout=300, check=True)
    shutil.rmtree(profile, ignore_errors=True)
    return path


def inspect(path):
    rc, out, err = run("inspect", native_path(path), "--json")
    return rc, json.loads(out)


def report(path, page):
    return run("report", native_path(path), "-o", native_path(page))


def write_digests(folder):
    lines = ""
    for name in sorted(os.listdir(folder)):
        if name != "SHA256SUMS":
            with open(os.path.join(folder, name), "rb") as f:
                lines += hashlib.sha256(f.read()).hexdigest() + "  " + name + "\n"
    with open(os.path.join(folder, "SHA256SUMS"), "w", encoding="utf-8") as f:
        f.write(lines)


class ReportPage(unittest.TestCase):
    def path(self, *names):
        return os.path.join(ARGS.out, *names)

    def check_page_against_inspect(self, page, facts, name):
        """The DOM Chromium builds from page agrees with inspect --json facts."""
        with open(page, encoding="utf-8") as f:
            source = f.read()
        dom_text, requests = chromium(page, name)
        dom = Dom(dom_text)
        payload_bytes = sum(p["size"] for p in facts["payloads"])
        self.assertEqual(facts["install"]["payload_bytes"], payload_bytes)
        self.assertEqual(dom.summary["data-payload-bytes"], str(payload_bytes))
        self.assertEqual(dom.summary["data-install-bytes"], str(facts["install"]["install_bytes"]))
        self.assertEqual(dom.summary["data-records"], str(facts["install"]["records"]))
        # One row per file, largest first, as inspect lists them.
        rows = [(r["data-name"], r["data-kind"], int(r["data-bytes"]),
                 None if r["data-new-size"] == "" else int(r["data-new-size"]), int(r["data-records"]))
                for r in dom.rows]
        files = [(f["name"], f["kind"], f["bytes"], f["new_size"], f["records"]) for f in facts["files"]]
        self.assertEqual(rows, files)
        self.assertEqual(sum(r[2] for r in rows), payload_bytes)
        self.assertEqual(sorted((r[2] for r in rows), reverse=True), [r[2] for r in rows])
        # A strip per file in place, a rect per record.
        in_place = {f["name"]: [tuple(run) for run in f["runs"]] for f in facts["files"] if f["runs"]}
        self.assertEqual(dom.strips, in_place)
        self.assertEqual(sum(len(v) for v in dom.strips.values()),
                         sum(f["records"] for f in facts["files"] if f["kind"] == "in-place"))
        # Nothing from the network: no external URL in the page, no request.
        self.assertEqual([u for u in dom.urls if not u.startswith("#")], [])
        self.assertIsNone(re.search(r"(?i)(https?:|ftp:)?//[a-z0-9.-]+\.[a-z]{2,}/|@import|url\(", source))
        self.assertEqual(requests, [])
        return dom

    def test_the_detector_sees_a_page_that_loads_from_the_network(self):
        page = self.path("external.html")
        with open(page, "w", encoding="utf-8") as f:
            f.write('<!DOCTYPE html><img src="http://example.invalid/a.png">'
                    '<link rel="stylesheet" href="https://example.invalid/b.css">')
        _, requests = chromium(page, "external")
        self.assertEqual(sorted(requests), ["http://example.invalid/a.png", "https://example.invalid/b.css"])

    def test_demo_patch_page(self):
        trees = self.path("demo-trees")
        shutil.rmtree(trees, ignore_errors=True)
        self.addCleanup(shutil.rmtree, trees, True)  # 150 MB
        subprocess.run([sys.executable, os.path.join(ARGS.scripts, "make-demo-trees"), trees],
                       check=True, capture_output=True)
        patch = self.path("demo-patch")
        build_page = self.path("demo-build.html")
        rc, out, err = run("build", native_path(os.path.join(trees, "1.0.0.0")),
                           native_path(os.path.join(trees, "1.0.1.0")), "-o", native_path(patch),
                           "--target", "1.0.1.0", "--description-file",
                           native_path(os.path.join(trees, "description.txt")), "--force",
                           "--report", native_path(build_page), "--json")
        self.assertEqual(rc, 0, err)
        summary = [json.loads(line) for line in out.splitlines() if '"summary"' in line][0]
        rc, facts = inspect(patch)
        self.assertEqual(rc, 0)
        page = self.path("demo-report.html")
        rc, out, err = report(patch, page)
        self.assertEqual((rc, out), (0, ""), err)
        dom = self.check_page_against_inspect(page, facts, "demo")
        self.assertEqual(dom.lines, [])
        # Without script the page reads the same: its file already holds
        # what the browser shows.
        with open(page, encoding="utf-8") as f:
            still = Dom(f.read())
        self.assertEqual((still.rows, still.strips, still.summary), (dom.rows, dom.strips, dom.summary))
        screenshot(page, "demo-report")
        # build's page is the same page, with what only build knows.
        dom = self.check_page_against_inspect(build_page, facts, "demo-build")
        with open(build_page, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual([(t["data-version"], int(t["data-missing"]), int(t["data-longer"]), int(t["data-changed"]),
                           int(t["data-same"]), int(t["data-left-behind"])) for t in dom.trees],
                         [(t["version"], t["missing"], t["longer"], t["changed"], t["same"], t["leftBehind"])
                          for t in summary["trees"]])
        self.assertEqual(len(dom.trees), 1)
        # Each file sent whole after a comparison shows what in place would
        # have cost, as build's summary says.
        sent_whole = {f["name"]: f["inPlaceBytes"] for f in summary["inPlace"] if f["sentWhole"]}
        self.assertTrue(sent_whole)
        self.assertEqual({r["data-name"]: r["other-bytes"] for r in dom.rows if r["data-name"] in sent_whole},
                         sent_whole)
        screenshot(build_page, "demo-build")

    def test_real_shaped_patch_page(self):
        # The payload is 70 MB: made afresh each run and removed after it;
        # the pages and screenshots stay.
        work = self.path("bench-work")
        patch = self.path("real-patch")
        for folder in (work, patch):
            shutil.rmtree(folder, ignore_errors=True)
            self.addCleanup(shutil.rmtree, folder, True)
        os.makedirs(work)
        command = ([ARGS.emulator] if ARGS.emulator else []) + [
            ARGS.bench_apply, "--real", "--payload-only", "--work", native_path(work)]
        subprocess.run(command, check=True, capture_output=True, timeout=600)
        blob = [n for n in os.listdir(work) if re.fullmatch(r"payload-real-v\d+\.bin", n)]
        self.assertEqual(len(blob), 1)
        os.makedirs(patch)
        shutil.copy(os.path.join(work, blob[0]), os.path.join(patch, "payload-1601.bin"))
        with open(os.path.join(patch, "config.txt"), "wb") as f:
            f.write("1.0.1.0 = 1.0.0.0\r\nA point release\r\n".encode())
        write_digests(patch)
        rc, facts = inspect(patch)
        self.assertEqual(rc, 0)
        kinds = [f["kind"] for f in facts["files"]]
        self.assertEqual(kinds.count("whole"), 25)
        self.assertEqual(sum(f["records"] for f in facts["files"] if f["kind"] == "in-place"), 1324)
        page = self.path("real-report.html")
        rc, out, err = report(patch, page)
        self.assertEqual(rc, 0, err)
        self.check_page_against_inspect(page, facts, "real")
        screenshot(page, "real-report")

    def test_damaged_patches_show_their_problems_with_inspects_exit_codes(self):
        trees = self.path("damage-trees")
        shutil.rmtree(trees, ignore_errors=True)
        self.addCleanup(shutil.rmtree, trees, True)  # 150 MB
        subprocess.run([sys.executable, os.path.join(ARGS.scripts, "make-demo-trees"), trees],
                       check=True, capture_output=True)
        patch = self.path("damage-patch")
        rc, out, err = run("build", native_path(os.path.join(trees, "1.0.0.0")),
                           native_path(os.path.join(trees, "1.0.1.0")), "-o", native_path(patch),
                           "--target", "1.0.1.0", "--description", "x", "--force")
        self.assertEqual(rc, 0, err)
        installer = self.path("damage.exe")
        stub = ARGS.stub or os.path.join(HERE, "..", "..", "fuzz", "corpus", "pe_stub", "good-empty-tree")
        rc, out, err = run("pack", native_path(patch), "-o", native_path(installer), "--stub",
                           native_path(stub), "--force")
        self.assertEqual(rc, 0, err)
        with open(installer, "rb") as f:
            image = bytearray(f.read())
        with open(os.path.join(patch, "payload-1601.bin"), "rb") as f:
            payload = f.read()
        at = image.find(payload[:4096])
        self.assertGreater(at, 0)
        # Bytes changed after packing: the image checksum no longer matches,
        # and a block of the first whole file no longer decodes.
        for offset in (1000, 1001, 1002, len(payload) // 2):
            image[at + offset] ^= 0x55
        damaged = self.path("damaged.exe")
        with open(damaged, "wb") as f:
            f.write(image)
        # A folder the judge refuses: its configuration opens with a
        # byte-order mark, and SHA256SUMS no longer matches it.
        refused = self.path("refused-patch")
        shutil.rmtree(refused, ignore_errors=True)
        shutil.copytree(patch, refused)
        with open(os.path.join(refused, "config.txt"), "r+b") as f:
            text = f.read()
            f.seek(0)
            f.write(b"\xef\xbb\xbf" + text)
        cases = [
            ("damaged installer", damaged, 2),
            ("folder the judge refuses", refused, 2),
            ("no patch at all", self.path("no-such-patch"), 1),
        ]
        for label, path, code in cases:
            with self.subTest(label):
                inspect_rc, out, _ = run("inspect", native_path(path), "--json")
                self.assertEqual(inspect_rc, code)
                facts = json.loads(out)
                page = self.path(re.sub(r"\W+", "-", label) + ".html")
                rc, out, err = report(path, page)
                self.assertEqual(rc, inspect_rc, err)
                dom, _ = chromium(page, re.sub(r"\W+", "-", label))
                lines = Dom(dom).lines
                expected = [("problem", "problem: " + p) for p in facts.get("problems", [facts.get("error")])]
                expected += [("warning", "warning: " + w) for w in facts.get("warnings", [])]
                self.assertEqual(sorted(lines), sorted(expected))
                self.assertTrue(expected)
                if "files" in facts:
                    rows = Dom(dom).rows
                    self.assertEqual(sum(int(r["data-bytes"]) for r in rows),
                                     sum(p["size"] for p in facts["payloads"]))
        screenshot(self.path("damaged-installer.html"), "damaged-installer")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--qpatch", required=True)
    parser.add_argument("--scripts", required=True)
    parser.add_argument("--bench-apply", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--emulator")
    parser.add_argument("--stub")
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.out, exist_ok=True)
    configure(ARGS.qpatch, ARGS.emulator)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
